// How long the manager app's main run loop can stall while the supervisor ticks: a
// supervisor whose bundle holds no service runs "/usr/bin/pgrep" at every tick (the
// liveness test it waits for on the timer's queue), ticking every 20 ms instead of 2 s so
// that 100 ticks take seconds. Meanwhile the main run loop serves a heartbeat due every
// millisecond; a beat's lateness is how long the main thread could not serve it.
//
// On a shared, loaded machine the heartbeat alone is late by milliseconds too (the
// scheduler, not the supervisor), so the figure with ticks means something only beside
// that anchor measured under the same load: the run alternates five slots of the heartbeat
// alone with five rounds of 20 ticks, each slot as long as the round before it (the first
// as long as 20 ticks are due to take), and reports the longest and the 99th-percentile
// lateness of both, their ratios, and the longest stall beyond the anchor's (goal: the
// longest stall with ticks < 5 ms, and no more than the anchor's).
//
// Only "/usr/bin/pgrep" runs on the machine's process table (it reads, it signals
// nothing); the switch stays on, so no "/usr/bin/pkill" runs: each round has a supervisor
// of its own, released at its end.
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
      if (stopped) return;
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

// Runs the main run loop with a heartbeat until `done` holds; returns the beats' lateness.
template <typename Done>
std::vector<double> beat_until(Done done) {
  Heartbeat& beat = *new Heartbeat();
  beat.arm();
  while (!done()) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
  beat.stopped = true;
  return beat.lateness_ms;
}

struct Stall {
  size_t beats = 0;
  double longest = 0, p99 = 0;  // ms
};
Stall stall_of(std::vector<double> lateness) {
  std::sort(lateness.begin(), lateness.end());
  Stall s;
  s.beats = lateness.size();
  if (!lateness.empty()) {
    s.longest = lateness.back();
    s.p99 = lateness[lateness.size() * 99 / 100];
  }
  return s;
}

void report(const char* what, const Stall& s, double seconds, int ticks) {
  std::printf("%-34s %5.2f s  ticks %3d  beats %5zu  longest stall %6.3f ms  p99 %6.3f ms\n", what, seconds, ticks,
              s.beats, s.longest, s.p99);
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
  constexpr int kRounds = 5, kTicksPerRound = 20;
  constexpr double kPollInterval = 0.02;  // s

  auto bundle = NSBundle::bundleWithPath(dir + "/bundle");
  std::vector<double> alone, ticking;
  std::chrono::duration<double> alone_time{0}, ticking_time{0};
  std::chrono::duration<double> slot{kTicksPerRound * kPollInterval};
  for (int round = 0; round < kRounds; ++round) {
    // The anchor: the heartbeat alone, as long as the last round of ticks took.
    const auto anchor_start = Clock::now();
    const auto anchor_end = anchor_start + std::chrono::duration_cast<Clock::duration>(slot);
    // It reads the count file as the rounds do, so that both do the same main-thread work.
    const auto a = beat_until([&] { return count_lines(pgrep + "-runs") >= 0 && Clock::now() >= anchor_end; });
    alone.insert(alone.end(), a.begin(), a.end());
    alone_time += Clock::now() - anchor_start;

    // A round of ticks with "/usr/bin/pgrep", from the supervisor's first tick (at its
    // construction) until it has run the tool kTicksPerRound times.
    const int target = count_lines(pgrep + "-runs") + kTicksPerRound;
    const auto round_start = Clock::now();
    HelperMonitor::Environment environment;
    environment.bundle = bundle.get();
    environment.pgrepPath = pgrep;
    environment.pollInterval = kPollInterval;
    auto monitor = HelperMonitor::create(environment);
    const auto t = beat_until([&] { return count_lines(pgrep + "-runs") >= target; });
    slot = Clock::now() - round_start;
    ticking.insert(ticking.end(), t.begin(), t.end());
    ticking_time += slot;
    // A tick under way holds the supervisor until it returns; the next slot starts after.
    std::weak_ptr<HelperMonitor> weak = monitor;
    monitor.reset();
    while (!weak.expired()) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.001, false);
  }

  const Stall a = stall_of(alone), t = stall_of(ticking);
  report("heartbeat alone (anchor)", a, alone_time.count(), 0);
  report("100 ticks with /usr/bin/pgrep", t, ticking_time.count(), count_lines(pgrep + "-runs"));
  std::printf("with ticks / alone: longest stall x%.2f, p99 x%.2f; longest beyond the anchor's %+.3f ms\n",
              a.longest > 0 ? t.longest / a.longest : 0.0, a.p99 > 0 ? t.p99 / a.p99 : 0.0, t.longest - a.longest);
  std::error_code error;
  fs::remove_all(dir, error);
  std::fflush(stdout);
  std::_Exit(0);  // pool threads and the queued heartbeat go with the process
}
