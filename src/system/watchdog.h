// The watchdog: counts its 1 s checks since the main loop's last completed pass and asks
// the service to end once that count exceeds 3 (about 4 s without a pass).
#pragma once

#include <cstdint>

// Body of the watchdog thread; never returns.
void watchdog_thread();
// Main thread, after every pass of the state loop.
void feed_watchdog();
// One check of the watchdog: advances the counter and barks (logs, calls exit_program,
// resets the counter) when it exceeds 3. Returns true when it barked.
bool watchdog_check();
int32_t watchdog_count();
