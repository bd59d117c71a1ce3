// The capture controller: turns a list of screen records into running capture threads,
// one per screen, and tears them down again. Owned by the screen detector; main thread
// only.
#pragma once

#include <memory>
#include <vector>

#include "screencapture/DirectXThread.h"
#include "screencapture/screen_records.h"

class DirectXImpl {
 public:
  DirectXImpl() = default;
  // Stops what still runs (the detector stops capture before it releases the controller).
  ~DirectXImpl();
  DirectXImpl(const DirectXImpl&) = delete;
  DirectXImpl& operator=(const DirectXImpl&) = delete;

  // One capture thread per record, in list order, each from its own copy of the record,
  // bound and started (`DirectXThread::init`). Blocks for each thread's set-up (the
  // adapters' StartDisplay and, with ScreenCaptureKit, one polled picture). Always 0.
  int start_capture(const std::vector<Screen_Capture::ScreenMonitor>& monitors);
  // Stops every ScreenCaptureKit capture (when the system uses it), then deletes every
  // capture thread in list order. Returns once no capture thread runs and no frame of
  // theirs can reach an adapter any more. Always 0.
  int stop_capture();

  // The running threads, in start order.
  const std::vector<std::unique_ptr<DirectXThread>>& threads() const { return m_threads; }

 private:
  std::vector<std::unique_ptr<DirectXThread>> m_threads;
};
