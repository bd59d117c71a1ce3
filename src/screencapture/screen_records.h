// The records that describe what is captured: one source screen and the adapter displays
// that show it. Plain values: copying copies the adapter list, moving takes it over. The
// detector keeps lists of them and every capture thread its own copy; all copies and
// assignments of the detector's records happen on the main thread.
#pragma once

#include <cstdint>
#include <vector>

class KalvoscopeDevice;

namespace Screen_Capture {

// The id of a record whose display is not known yet.
inline constexpr uint32_t kUnsetDisplayId = 0x7FFFFFFF;

// One adapter display that shows a screen.
struct UsbMonitor {
  uint32_t id = kUnsetDisplayId;  // virtual display id of the adapter display
  // The adapter bound to this entry when capture starts; none when no running adapter has
  // this display id, and such an entry gets no frames. Not owned: the device manager owns
  // the adapter, which outlives the capture thread that holds the entry.
  KalvoscopeDevice* device = nullptr;
};

// One source screen. Height comes before width in both size pairs.
struct ScreenMonitor {
  uint32_t id = kUnsetDisplayId;  // CoreGraphics display id of the screen
  int32_t rect_height = 0;        // points (the display's bounds, truncated)
  int32_t rect_width = 0;
  int32_t pixel_height = 0;       // pixels of the display mode
  int32_t pixel_width = 0;
  int32_t offset_x = 0;           // top left in the global display space, points
  int32_t offset_y = 0;
  double refresh = 60.0;          // Hz
  // First the screen itself when it is an adapter display, then the adapter displays that
  // mirror it.
  std::vector<UsbMonitor> usb_monitors;
};

}  // namespace Screen_Capture
