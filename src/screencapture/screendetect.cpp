#include "screencapture/screendetect.h"

#include <CoreGraphics/CoreGraphics.h>
#include <CoreVideo/CoreVideo.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/statistic/statistic.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"
#include "screencapture/NSCVappkit.h"
#include "system/watchdog.h"
#include "usbdetector/usbdetect.h"

using Screen_Capture::ScreenMonitor;
using Screen_Capture::truncate_to_int32;
using Screen_Capture::UsbMonitor;

namespace {

// Screens smaller than this in either direction, in pixels or in points, are not captured.
constexpr int32_t kMinScreenSide = 32;
// The pause after a display rebuild before capture starts again, ms.
constexpr int32_t kAfterRebuildMs = 200;

uint8_t clone_index(uint8_t code) { return code & 3; }
uint8_t clone_group_size(uint8_t code) { return ((code >> 2) & 3) + 1; }
bool clone_code_valid(uint8_t code) { return (code & 0x0F) + (code >> 4) == 15; }

int32_t size_to_int32(size_t value) {
  return value > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                         : static_cast<int32_t>(value);
}

// A display list (active or online): the count first, then the ids. Empty when the system
// gives none.
template <typename List>
std::vector<CGDirectDisplayID> read_display_list(List list) {
  uint32_t count = 0;
  if (list(0, nullptr, &count) != kCGErrorSuccess || count == 0) return {};
  std::vector<CGDirectDisplayID> ids(count);
  uint32_t written = 0;
  if (list(count, ids.data(), &written) != kCGErrorSuccess) return {};
  // A display that left between the two calls makes the second list shorter.
  ids.resize(std::min(written, count));
  return ids;
}

}  // namespace

// --- decisions ----------------------------------------------------------------------------

bool compareOneMonitor(const ScreenMonitor& a, const ScreenMonitor& b) {
  return a.id != b.id || a.pixel_width != b.pixel_width || a.pixel_height != b.pixel_height ||
         a.offset_x != b.offset_x || a.offset_y != b.offset_y || a.rect_width != b.rect_width ||
         a.rect_height != b.rect_height || !(a.refresh == b.refresh);
}

int compareZTMonitors(const std::vector<ScreenMonitor>& fresh, const std::vector<ScreenMonitor>& current) {
  if (fresh.size() != current.size()) return 1;
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (compareOneMonitor(fresh[i], current[i])) return 1;
    const std::vector<UsbMonitor>& a = fresh[i].usb_monitors;
    const std::vector<UsbMonitor>& b = current[i].usb_monitors;
    if (a.size() != b.size()) return 1;
    for (size_t j = 0; j < a.size(); ++j)
      if (a[j].id != b[j].id) return 1;
  }
  return 2;
}

bool CheckCopySupport(const std::vector<display_info_t>& infos) {
  const size_t n = infos.size();
  if (n < 2) return false;
  uint32_t indices = 0;
  for (const display_info_t& info : infos) {
    if (!clone_code_valid(info.clone_code) || clone_group_size(info.clone_code) != n) return false;
    indices |= 1u << clone_index(info.clone_code);
  }
  return indices == (1u << n) - 1;
}

CloneDecision decide_clone(const std::vector<UsbMonitor>& list, const std::vector<display_info_t>& infos) {
  auto index_of = [&](uint32_t id) -> int32_t {
    for (const display_info_t& info : infos)
      if (info.display_id == id) return clone_index(info.clone_code);
    return 0;
  };
  const int32_t n = static_cast<int32_t>(infos.size());
  const int32_t ia = index_of(list[0].id);
  const int32_t ib = index_of(list[1].id);
  // b follows a in the group, also across the end of the ring (a the last index, b 0).
  if (ib == ia + 1 || ib + n == ia + 1) return {1, static_cast<uint8_t>(1u << ib)};
  return {0, static_cast<uint8_t>(1u << ia)};
}

// --- ScreenDetector -----------------------------------------------------------------------

ScreenDetector::ScreenDetector() : m_screen_capture(std::make_unique<DirectXImpl>()) {}

ScreenDetector::~ScreenDetector() {
  if (!m_cur_monitors.empty()) {
    LOG_INFO("m_screen_capture->stop_capture");
    m_screen_capture->stop_capture();
    m_cur_monitors.clear();
  }
  m_screen_capture.reset();
}

void ScreenDetector::stop_all_capture() {
  m_screen_capture->stop_capture();
  m_cur_monitors.clear();
}

void ScreenDetector::pause() {
  if (m_cur_monitors.empty()) return;
  m_screen_capture->stop_capture();
  LOG_INFO("m_screen_capture->stop_capture");
  m_cur_monitors.clear();
}

int ScreenDetector::GetActiveMonitorsCount() {
  uint32_t count = 0;
  if (CGGetActiveDisplayList(0, nullptr, &count) != kCGErrorSuccess) return 0;
  return static_cast<int>(std::min<uint32_t>(count, std::numeric_limits<int>::max()));
}

void ScreenDetector::execute() {
  // A departure deletes its adapter object at once, and a capture thread of a screen that
  // the adapter shows may still be handing it a frame. Capture therefore stops first; the
  // comparison below then starts it again for the screens that remain.
  bool stopped_for_departure = false;
  handle_usb_events([&] {
    if (!m_cur_monitors.empty()) {
      LOG_INFO("adapter departing, stop capture");
      stop_all_capture();
      stopped_for_departure = true;
    }
  });

  DisplayManager* manager = DisplayManager::getInstance();
  bool stopped_for_add = false;
  if (manager) {
    if (manager->display_tobe_add()) {
      // The rebuild removes every virtual display and replaces the adapters' frame
      // buffers: nothing may be captured meanwhile.
      if (!m_cur_monitors.empty()) {
        stop_all_capture();
        stopped_for_add = true;
      }
      m_display_infos = manager->get_displays(true);
    } else {
      m_display_infos = manager->get_displays(false);
    }
  } else {
    m_display_infos.clear();
  }

  // A pass whose departure stopped capture is a change pass even when nothing is left to
  // capture (the poll then compares two empty lists).
  if (poll_screen_state() != 1 && !stopped_for_departure) return;

  LOG_INFO("screen changed detect");
  stop_all_capture();
  if (!m_new_monitors.empty()) {
    m_cur_monitors = m_new_monitors;
    dump_monitors();
    m_copy_supported = CheckCopySupport();
    bool mask_sent = false;
    if (m_copy_supported) {
      for (ScreenMonitor& screen : m_new_monitors) {
        if (screen.usb_monitors.size() < 2) continue;
        // The adapters of one clone group copy the picture between themselves in
        // hardware: one of them needs no frames of its own.
        const CloneDecision decision = decide_clone(screen.usb_monitors, m_display_infos);
        screen.usb_monitors.erase(screen.usb_monitors.begin() + static_cast<ptrdiff_t>(decision.removed));
        if (manager) manager->EnableScreenCopy(decision.mask);
        m_copy_enabled = true;
        mask_sent = true;
        break;
      }
    }
    if (m_copy_enabled && !mask_sent) {
      m_copy_enabled = false;
      if (manager) manager->EnableScreenCopy(0);
    }
    if (stopped_for_add) osfree_msleep(kAfterRebuildMs);
    // The pause and the rebuild before it are deliberate waits of this pass; so is capture
    // start, which prepares every adapter of every screen and reports each screen it starts.
    watchdog_progress();
    m_screen_capture->start_capture(m_new_monitors);
  }
  if (ZTStatistic* statistic = ZTStatistic::GetInstance()) statistic->stat_inc(SCREEN_CHANGED);
}

int ScreenDetector::poll_screen_state() {
  if (m_display_infos.empty()) {
    m_new_monitors.clear();
  } else {
    m_new_monitors = GetMonitors();
    size_t total = 0;
    for (const ScreenMonitor& screen : m_new_monitors) total += screen.usb_monitors.size();
    if (total != m_display_infos.size()) {
      // An adapter display that is not active yet, or one mirroring a screen that is not
      // captured: nothing is captured until both agree.
      LOG_WARN("display count %d is different with monitor count %d", static_cast<int64_t>(m_display_infos.size()),
               static_cast<int64_t>(total));
      m_new_monitors.clear();
    }
  }
  return compareZTMonitors(m_new_monitors, m_cur_monitors);
}

std::vector<ScreenMonitor> ScreenDetector::GetMonitors() {
  std::vector<ScreenMonitor> screens;
  bool mode_missing = false;
  for (CGDirectDisplayID id : read_display_list(CGGetActiveDisplayList)) {
    if (CGDisplayMirrorsDisplay(id) != kCGNullDirectDisplay) continue;  // shown through its master
    ScreenMonitor screen;
    screen.id = id;

    CGDisplayModeRef mode = CGDisplayCopyDisplayMode(id);
    if (mode == nullptr) {
      mode_missing = true;
      if (CFArrayRef modes = CGDisplayCopyAllDisplayModes(id, nullptr)) {
        if (CFArrayGetCount(modes) > 0)
          mode = CGDisplayModeRetain(static_cast<CGDisplayModeRef>(CFArrayGetValueAtIndex(modes, 0)));
        CFRelease(modes);
      }
    }
    if (isZentrikScreen(id)) screen.usb_monitors.push_back(UsbMonitor{id, nullptr});

    const CGRect bounds = CGDisplayBounds(id);  // points
    if (mode != nullptr) {
      screen.refresh = CGDisplayModeGetRefreshRate(mode);
      screen.pixel_width = size_to_int32(CGDisplayModeGetPixelWidth(mode));
      screen.pixel_height = size_to_int32(CGDisplayModeGetPixelHeight(mode));
      CGDisplayModeRelease(mode);
    } else {
      // No mode at all: one pixel per point, and the display link's rate when it knows one.
      screen.pixel_width = truncate_to_int32(bounds.size.width);
      screen.pixel_height = truncate_to_int32(bounds.size.height);
      screen.refresh = 60.0;
      CVDisplayLinkRef link = nullptr;
      if (CVDisplayLinkCreateWithCGDisplay(id, &link) == kCVReturnSuccess) {
        const CVTime period = CVDisplayLinkGetNominalOutputVideoRefreshPeriod(link);
        if (period.timeValue != 0)
          screen.refresh = static_cast<double>(period.timeScale) / static_cast<double>(period.timeValue);
        CVDisplayLinkRelease(link);
      }
    }
    screen.rect_width = truncate_to_int32(bounds.size.width);
    screen.rect_height = truncate_to_int32(bounds.size.height);
    if (screen.pixel_width < kMinScreenSide || screen.pixel_height < kMinScreenSide ||
        screen.rect_width < kMinScreenSide || screen.rect_height < kMinScreenSide) {
      LOG_INFO("Illeagle resolution pixel(%d x %d), rect (%d x %d), ignore it", screen.pixel_width,
               screen.pixel_height, screen.rect_width, screen.rect_height);
      continue;
    }
    screen.offset_x = truncate_to_int32(bounds.origin.x);
    screen.offset_y = truncate_to_int32(bounds.origin.y);
    GetZTSonMonitors(id, screen.usb_monitors);
    if (!screen.usb_monitors.empty()) screens.push_back(std::move(screen));
  }
  if (mode_missing != m_display_mode_null) {
    m_display_mode_null = mode_missing;
    LOG_WARN("display mode null state change to %d!", mode_missing ? 1 : 0);
  }
  return screens;
}

void ScreenDetector::GetZTSonMonitors(uint32_t id, std::vector<UsbMonitor>& list) {
  for (CGDirectDisplayID online : read_display_list(CGGetOnlineDisplayList))
    if (CGDisplayMirrorsDisplay(online) == id && isZentrikScreen(online)) list.push_back(UsbMonitor{online, nullptr});
}

bool ScreenDetector::isZentrikScreen(uint32_t id) const {
  if (id == 0) return false;
  return std::any_of(m_display_infos.begin(), m_display_infos.end(),
                     [id](const display_info_t& info) { return info.display_id == id; });
}

void ScreenDetector::dump_monitors() {
  LOG_INFO("**** dump monitor count %d", static_cast<int64_t>(m_cur_monitors.size()));
  for (const ScreenMonitor& screen : m_cur_monitors) dump_one_monitor(screen);
}

void ScreenDetector::dump_one_monitor(const ScreenMonitor& monitor) {
  LOG_INFO("Screen id %d, offset(%d,%d), rect(%dx%d), pixel(%dx%d), refresh %f, count %d", monitor.id,
           monitor.offset_x, monitor.offset_y, monitor.rect_width, monitor.rect_height, monitor.pixel_width,
           monitor.pixel_height, monitor.refresh, static_cast<int64_t>(monitor.usb_monitors.size()));
  for (const UsbMonitor& usb : monitor.usb_monitors) LOG_INFO("---USB Display id %d", usb.id);
}
