// The screen detector of a running job: decides which of the Mac's screens are captured,
// for which adapter displays, and restarts capture whenever that changes.
//
// Main thread only; no lock. A pass can block the main thread: the display rebuild (2 s or
// more once a display is created), the 200 ms pause after it, and stopping capture (until
// every capture thread has left its loop).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/devdrv/displaymanage.h"
#include "screencapture/DirectXImpl.h"
#include "screencapture/screen_records.h"

// --- decisions, as plain functions ----------------------------------------------------------
//
// The clone code of an adapter is one byte: bits 0-1 its index in its clone group, bits 2-3
// the group size - 1, and the high nibble 15 - the low nibble when the byte is valid.

// True when the two records differ in display id, pixel size, offset, point size or
// refresh (exact comparison; NaN always differs). Adapter entries are not compared.
bool compareOneMonitor(const Screen_Capture::ScreenMonitor& a, const Screen_Capture::ScreenMonitor& b);
// 1 when the lists differ (length, a record, the length of an adapter list or an adapter
// entry's display id at the same position), 2 when they are the same.
int compareZTMonitors(const std::vector<Screen_Capture::ScreenMonitor>& fresh,
                      const std::vector<Screen_Capture::ScreenMonitor>& current);
// True when the running adapters form one complete, valid clone group of 2 to 4: every
// clone byte valid, every group size equal to the number of adapters, and the indices 0 to
// n - 1 each once.
bool CheckCopySupport(const std::vector<display_info_t>& infos);

// The clone decision for a screen shown by at least two adapter displays: which entry of
// its list stops being captured and the clone mask that names that adapter's group index.
struct CloneDecision {
  size_t removed = 0;  // index into the screen's adapter list: 0 or 1
  uint8_t mask = 0;    // 1 << the removed adapter's group index
};
// Looks only at the first two entries, a and b, of `list` (at least two entries); their
// group indices come from `infos` by display id (0 for an id without an entry). b is
// removed when it follows a in the group's ring order, else a.
CloneDecision decide_clone(const std::vector<Screen_Capture::UsbMonitor>& list,
                           const std::vector<display_info_t>& infos);

// --- the detector -------------------------------------------------------------------------

class ScreenDetector {
 public:
  // Nothing captured, a new capture controller.
  ScreenDetector();
  // Stops capture when it runs, then releases the controller.
  ~ScreenDetector();
  ScreenDetector(const ScreenDetector&) = delete;
  ScreenDetector& operator=(const ScreenDetector&) = delete;

  // One work pass: the hot-plug events, the display rebuild, the poll of the screens and,
  // when they changed, the restart of capture.
  void execute();
  // Screen-error recovery: stops capture when it runs; the next pass starts it again.
  void pause();
  // The number of active displays.
  int GetActiveMonitorsCount();

  // What the detector holds (for the service's log and for tests).
  const std::vector<Screen_Capture::ScreenMonitor>& current_monitors() const { return m_cur_monitors; }
  const std::vector<Screen_Capture::ScreenMonitor>& new_monitors() const { return m_new_monitors; }
  const std::vector<display_info_t>& display_infos() const { return m_display_infos; }
  const DirectXImpl& capture() const { return *m_screen_capture; }
  bool copy_enabled() const { return m_copy_enabled; }

 private:
  // 1 the screens changed since capture last started, 2 the same.
  int poll_screen_state();
  // The active screens that are adapter displays or are mirrored by one.
  std::vector<Screen_Capture::ScreenMonitor> GetMonitors();
  // Appends the online adapter displays that mirror `id`, in online-list order.
  void GetZTSonMonitors(uint32_t id, std::vector<Screen_Capture::UsbMonitor>& list);
  // True when `id` is the virtual display of a running adapter.
  bool isZentrikScreen(uint32_t id) const;
  bool CheckCopySupport() const { return ::CheckCopySupport(m_display_infos); }
  void dump_monitors();
  void dump_one_monitor(const Screen_Capture::ScreenMonitor& monitor);
  // Stops every capture thread and forgets what was captured.
  void stop_all_capture();

  std::unique_ptr<DirectXImpl> m_screen_capture;
  std::vector<Screen_Capture::ScreenMonitor> m_cur_monitors;  // as captured; empty: idle
  std::vector<Screen_Capture::ScreenMonitor> m_new_monitors;  // as the latest poll found them
  std::vector<display_info_t> m_display_infos;                // running adapters with a display
  bool m_copy_supported = false;
  bool m_copy_enabled = false;      // a non-zero clone mask was the last one sent
  bool m_display_mode_null = false;  // the latest poll met a display without a current mode
};
