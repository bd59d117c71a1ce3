/*
 * Keeps one atomic count that the main thread clears and the watchdog thread advances, so it holds
 * the number of checks since the last clear.
 */
#include "system/watchdog.h"

#include "kalvoscope_main.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

namespace {
// Checks since the main thread's last progress report (see watchdog.h).
std::atomic<int32_t> watchdog_timeout{0};
constexpr int32_t kMaxChecksWithoutProgress = 3;
}  // namespace

void feed_watchdog() { watchdog_timeout.store(0); }

void watchdog_progress() { watchdog_timeout.store(0); }

int32_t watchdog_count() { return watchdog_timeout.load(); }

bool watchdog_check() {
  // fetch_add returns the old value, so + 1 gives this check's own count: 1 to 3 return false, 4
  // barks.
  if (watchdog_timeout.fetch_add(1) + 1 <= kMaxChecksWithoutProgress) return false;
  LOG_ERROR("watchdog: Wang! Wang! Wang!");
  exit_program();
  watchdog_timeout.store(0);
  return true;
}

void watchdog_run(const std::atomic<bool>& stop) {
  watchdog_timeout.store(0);
  while (!stop.load()) {
    osfree_msleep(1000);
    watchdog_check();
  }
}

void watchdog_thread() {
  static const std::atomic<bool> never{false};
  watchdog_run(never);
}
