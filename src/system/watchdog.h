// The watchdog: ends the service when its main thread is stuck.
//
// The rule. A counter that the watchdog thread advances at each of its checks, one second
// apart, and that the main thread sets back to 0 whenever it makes progress:
// - `feed_watchdog` at the end of every pass of the state loop, in every state;
// - `watchdog_progress` inside a pass, at every round of a wait that the pass makes on
//   purpose: the display rebuild's pause after removals and each of its 100 ms settle
//   rounds (the settle restarts with every display that arrives, so a rebuild may hold a
//   pass for far longer than 4 s), the pause before capture restarts, and capture start
//   after each screen it starts.
// A check that finds the counter above 3 barks: it logs "watchdog: Wang! Wang! Wang!",
// calls `exit_program` (which acts only in the running state, at the end of the main
// thread's current pass) and sets the counter back to 0.
//
// So the count grows only while the main thread is inside one call that reports no
// progress. Such a call barks once it has lasted between 3 and 4 s (four checks after the
// last progress report); any wait whose rounds each report progress within 3 s never does.
//
// Threads: `feed_watchdog` and `watchdog_progress` run on the main thread (tests also call
// them from the thread that plays it); the checks run on the watchdog thread. The counter
// is atomic; no lock.
#pragma once

#include <atomic>
#include <cstdint>

// Body of the watchdog thread: sets the counter to 0, then checks once a second; never
// returns.
void watchdog_thread();
// The same loop, returning within about a second once `stop` is set (tests).
void watchdog_run(const std::atomic<bool>& stop);
// Main thread, at the end of every pass of the state loop.
void feed_watchdog();
// Main thread, inside a pass: one round of a deliberate wait has passed.
void watchdog_progress();
// One check: advances the counter and barks (logs, calls exit_program, sets the counter to
// 0) when it is then above 3. Returns true when it barked.
bool watchdog_check();
int32_t watchdog_count();
