#include "system/watchdog.h"

#include <atomic>

#include "kalvoscope_main.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

namespace {
std::atomic<int32_t> watchdog_timeout{0};
}  // namespace

void feed_watchdog() { watchdog_timeout.store(0); }

int32_t watchdog_count() { return watchdog_timeout.load(); }

bool watchdog_check() {
  // The main loop resets the counter after every pass, so it only grows while no pass
  // completes. A display rebuild holds one pass for about 2.1 s, which stays below the
  // limit.
  if (watchdog_timeout.fetch_add(1) + 1 <= 3) return false;
  LOG_ERROR("watchdog: Wang! Wang! Wang!");
  exit_program();
  watchdog_timeout.store(0);
  return true;
}

void watchdog_thread() {
  watchdog_timeout.store(0);
  for (;;) {
    osfree_msleep(1000);
    watchdog_check();
  }
}
