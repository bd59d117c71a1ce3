// The service's helper for the macOS application object, the main run loop and its
// virtual displays. Main thread only.
#pragma once

#include <CoreGraphics/CGVirtualDisplay.h>

#include <cstdint>
#include <map>
#include <memory>

// One offered mode of a virtual display.
struct DisplayModeParams {
  int32_t width;    // pixels
  int32_t height;   // pixels
  int32_t refresh;  // whole hertz
};

namespace display::test {

// The description of one virtual display to create.
struct DisplayParams {
  DisplayModeParams* modes;  // in the order of the adapter's timing list; `count` entries
  int32_t count;
  int32_t physical_width;    // centimetres
  int32_t physical_height;   // centimetres
  uint32_t serial;           // unique among the live displays
  const char* name;          // NUL-terminated UTF-8
  int32_t max_width;         // largest mode width, pixels
  int32_t max_height;        // largest mode height, pixels (not necessarily of the same mode)
  uint16_t vendor_id;
  uint16_t product_id;
  float white_x, white_y;    // CIE xy chromaticity
  float red_x, red_y;
  float blue_x, blue_y;
  float green_x, green_y;
};

// Creates a virtual display from `params`, named `name`. Null when the system refuses it
// (no display from the descriptor, or the settings not taken).
std::shared_ptr<CGVirtualDisplay> CreateVirtualDisplay(const DisplayParams& params, const char* name);

class VirtualDisplayMacUtil {
 public:
  VirtualDisplayMacUtil() = default;
  // Releases every display that is still alive.
  ~VirtualDisplayMacUtil();
  VirtualDisplayMacUtil(const VirtualDisplayMacUtil&) = delete;
  VirtualDisplayMacUtil& operator=(const VirtualDisplayMacUtil&) = delete;

  // The display calls below use g_display_map; callers hold g_display_lock.
  //
  // Creates a display and keeps it in g_display_map under its id; returns the id, 0 when
  // none was created.
  uint32_t AddDisplay(DisplayParams* params);
  // Releases the display `id`, which removes it from the system; an unknown id is ignored.
  void RemoveDisplay(uint32_t id);
  // Releases every display.
  void RemoveAllDisplays();

  // Creates the process's shared application object.
  static void startSharedApplication();
  // One pass of the calling thread's run loop in the default mode: handles what is
  // pending, waits for nothing.
  static void refreshLoop();
};

// The live virtual displays by display id, each entry the one strong reference that keeps
// its display alive. Under g_display_lock.
extern std::map<uint32_t, std::shared_ptr<CGVirtualDisplay>> g_display_map;

// The one instance; its destructor, at normal process exit, releases what is left.
extern VirtualDisplayMacUtil util;

}  // namespace display::test
