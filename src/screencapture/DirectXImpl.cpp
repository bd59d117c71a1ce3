#include "screencapture/DirectXImpl.h"

#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"
#include "screencapture/sck_multi_single.h"
#include "system/watchdog.h"

DirectXImpl::~DirectXImpl() {
  if (!m_threads.empty()) stop_capture();
}

int DirectXImpl::start_capture(const std::vector<Screen_Capture::ScreenMonitor>& monitors) {
  LOG_INFO("DirectXImpl start_capture");
  for (const Screen_Capture::ScreenMonitor& monitor : monitors) {
    std::unique_ptr<DirectXThread> thread = Thread::create<DirectXThread>(monitor);
    thread->init();
    m_threads.push_back(std::move(thread));
    // Each screen's start (binding and reprogramming its adapters) is one round of a wait
    // the pass makes on purpose: a start of several screens may hold the main thread for
    // longer than the watchdog allows one call.
    watchdog_progress();
  }
  return 0;
}

int DirectXImpl::stop_capture() {
  // Every stream at once, before the threads go one by one; a thread's destructor still
  // stops its own stream, which covers a restart its worker made in between.
  if (isUsingScreenCaptureKit()) stopAllMultiDisplayCaptures();
  if (m_threads.empty()) return 0;
  for (std::unique_ptr<DirectXThread>& thread : m_threads) thread.reset();
  m_threads.clear();
  LOG_INFO("DirectXImpl stop_captured");
  return 0;
}
