// The simulated machine's state, shared by the framework stand-ins. Internal to
// src/platform.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace simmac {

struct Machine {
  std::mutex mutex;

  std::string os_version;
  std::string cpu_brand;

  bool permission_granted = true;
  int64_t grant_delay_ms = -1;
  bool window_list_unavailable = false;
  std::vector<std::string> window_owners;
  int prompts = 0;
  int64_t first_prompt_ms = -1;
  std::vector<int64_t> query_times;

  bool power_registration_fails = false;
  IOServiceInterestCallback power_callback = nullptr;
  void* power_refcon = nullptr;
  CFRunLoopRef power_loop = nullptr;
  std::vector<intptr_t> power_acks;

  // Under `mutex`.
  bool permission_now(int64_t now_ms) const;
};

Machine& machine();

// The capture-stream part of reset_to_default (screencapturekit.cpp): no held answers or
// completions (those waiting are released), no forced failures, no stream records.
void reset_capture_streams_to_default();

}  // namespace simmac
