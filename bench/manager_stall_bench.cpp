// How long the manager app's main run loop can stall while the supervisor ticks: a
// supervisor whose bundle holds no service runs "/usr/bin/pgrep" at every tick (the
// liveness test it waits for on the timer's queue), ticking every 20 ms instead of 2 s so
// that 100 ticks take seconds. Meanwhile the main run loop serves a heartbeat due every
// millisecond; a beat's lateness is how long the main thread could not serve it. Reports
// the longest and the 99th-percentile lateness over the 100 ticks (goal: longest < 5 ms),
// beside the same heartbeat without a supervisor (the anchor).
//
// Only "/usr/bin/pgrep" runs on the machine's process table (it reads, it signals
// nothing); the switch stays on, so no "/usr/bin/pkill" runs.
#include <sys/stat.h>
#include <stdlib.h>

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "manager/HelperMonitor.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Lives for the process: its last queued beat may run after the measurement ended.
struct Heartbeat {
  std::vector<double> lateness_ms;  // main thread only
  bool stopped = false;
  void arm() {
    if (stopped) return;
    const auto due = Clock::now() + std::chrono::milliseconds(1);
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_MSEC), dispatch_get_main_queue(), [this, due] {
      lateness_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      arm();
    });
  }
};

int count_lines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void report(const char* what, std::vector<double> lateness, int ticks) {
  std::sort(lateness.begin(), lateness.end());
  const double longest = lateness.empty() ? 0 : lateness.back();
  const double p99 = lateness.empty() ? 0 : lateness[lateness.size() * 99 / 100];
  std::printf("%-32s ticks %3d  beats %5zu  longest stall %6.3f ms  p99 %6.3f ms\n", what, ticks, lateness.size(),
              longest, p99);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/kalvo-stall.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  fs::create_directories(dir + "/home");
  fs::create_directories(dir + "/bundle");
  setenv("HOME", (dir + "/home").c_str(), 1);
  // Counts the ticks' liveness tests, then is the real tool.
  const std::string pgrep = dir + "/pgrep";
  std::ofstream(pgrep) << "#!/bin/sh\necho run >> \"$0-runs\"\nexec /usr/bin/pgrep \"$@\"\n";
  chmod(pgrep.c_str(), 0755);
  constexpr int kTicks = 100;

  {  // The anchor: the heartbeat alone for as long as the ticks took.
    Heartbeat& beat = *new Heartbeat();
    beat.arm();
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
    beat.stopped = true;
    report("heartbeat alone (2 s)", beat.lateness_ms, 0);
  }

  auto bundle = NSBundle::bundleWithPath(dir + "/bundle");
  Heartbeat& beat = *new Heartbeat();
  beat.arm();
  HelperMonitor::Environment environment;
  environment.bundle = bundle.get();
  environment.pgrepPath = pgrep;
  environment.pollInterval = 0.02;
  auto monitor = HelperMonitor::create(environment);
  while (count_lines(pgrep + "-runs") < kTicks) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
  report("100 ticks with /usr/bin/pgrep", beat.lateness_ms, count_lines(pgrep + "-runs"));
  monitor.reset();
  std::error_code error;
  fs::remove_all(dir, error);
  std::fflush(stdout);
  std::_Exit(0);  // pool threads and the queued heartbeat go with the process
}
