// Screen records and waiting shared by the capture thread's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "screencapture/screen_records.h"

namespace capture_test {

// Polls `condition` every 2 ms until it holds (true) or `timeout` has passed (false).
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The record of display `id`, w x h points at pw x ph pixels, shown (as far as the record
// says) by adapter display `usb_id`, which no adapter drives.
inline Screen_Capture::ScreenMonitor Screen(uint32_t id, int32_t w, int32_t h, int32_t pw, int32_t ph,
                                            uint32_t usb_id = 99) {
  Screen_Capture::ScreenMonitor s;
  s.id = id;
  s.rect_width = w;
  s.rect_height = h;
  s.pixel_width = pw;
  s.pixel_height = ph;
  s.usb_monitors.push_back(Screen_Capture::UsbMonitor{usb_id, nullptr});
  return s;
}

// The default built-in display: 1440 x 900 points at 2880 x 1800 pixels.
inline Screen_Capture::ScreenMonitor BuiltIn(uint32_t usb_id = 99) { return Screen(1, 1440, 900, 2880, 1800, usb_id); }

}  // namespace capture_test
