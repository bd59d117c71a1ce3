// Control interface of the simulated Mac: tests and the demo drive the one simulated
// machine through these calls, in-process. Nothing of the service calls them.
//
// All calls are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simmac {

// Puts the machine into the default scenario: macOS 14, an x86_64 processor, screen
// recording allowed, a few named on-screen windows, no sleep.
void reset_to_default();

// --- system values -------------------------------------------------------------------
void set_os_version(const std::string& text);  // "kern.osproductversion"; "" = unreadable
void set_cpu_brand(const std::string& text);   // "machdep.cpu.brand_string"; "" = unreadable

// --- screen-recording permission -------------------------------------------------------
// Granted now, or never until a prompt happened and `delay_ms` passed after it
// (delay_ms < 0: never granted).
void set_permission_granted(bool granted);
void grant_permission_after_prompt(int64_t delay_ms);
// The window server gives no window list at all.
void set_window_list_unavailable(bool unavailable);
// Replaces the on-screen windows (owner names); none of them is ours, so their names are
// hidden until the permission is granted.
void set_windows(const std::vector<std::string>& owners);
int prompt_count();
// Milliseconds on the monotonic clock of every window-list query and of the first prompt.
std::vector<int64_t> window_list_query_times();
int64_t first_prompt_time();
int64_t monotonic_ms();

// --- power ------------------------------------------------------------------------------
// The next IORegisterForSystemPower fails.
void set_power_registration_fails(bool fails);
// True once a registration's source was added to a run loop.
bool power_registered();
// Delivers one power notification on the registered run loop; false when nobody listens.
bool post_power_message(uint32_t message_type, intptr_t argument);
// Arguments acknowledged with IOAllowPowerChange, in order.
std::vector<intptr_t> power_acknowledgements();

// --- displays ---------------------------------------------------------------------------
// The default scenario has one built-in display, id 1, 1440 x 900 points at 2880 x 1800
// pixels, 60 Hz. Virtual displays that the service creates (CGVirtualDisplay) join the list
// as extended screens to the right of the others, with their first mode current.
// Coordinates are the global display space in points, origin at the main display's top
// left, y growing downwards.

enum class DisplayKind { kBuiltIn, kVirtual };

struct DisplayMode {
  uint32_t width = 0;       // pixels
  uint32_t height = 0;      // pixels
  double refresh_hz = 0.0;
};

struct DisplayPoint {
  double x = 0.0;
  double y = 0.0;
};

struct DisplayBounds {
  double x = 0.0;  // points
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// What the service handed the system for one virtual display: the descriptor's data and
// the settings' hiDPI flag.
struct VirtualDisplayData {
  const void* queue = nullptr;  // the descriptor's dispatch queue, by identity
  std::string name;
  uint32_t serial = 0;
  uint32_t vendor_id = 0;
  uint32_t product_id = 0;
  double width_mm = 0.0;
  double height_mm = 0.0;
  uint32_t max_pixels_wide = 0;
  uint32_t max_pixels_high = 0;
  DisplayPoint white_point;
  DisplayPoint red_primary;
  DisplayPoint green_primary;
  DisplayPoint blue_primary;
  bool hidpi = false;
};

struct DisplayState {
  uint32_t id = 0;  // CoreGraphics display id; never 0 in the list
  DisplayKind kind = DisplayKind::kBuiltIn;
  DisplayBounds bounds;            // points
  std::vector<DisplayMode> modes;  // pixels
  size_t current_mode = 0;         // index into `modes`
  uint32_t mirror_of = 0;          // id of the display this one mirrors; 0 = none
  bool online = true;
  bool active = true;              // drawable; only online displays count as active
  std::optional<VirtualDisplayData> virtual_data;  // virtual displays only

  const DisplayMode* current() const {
    return current_mode < modes.size() ? &modes[current_mode] : nullptr;
  }
};

// The display list in its order (the first entry is the main display).
std::vector<DisplayState> display_list();
std::optional<DisplayState> find_display(uint32_t id);
// Adds a display as given (bounds included); id 0 takes a fresh id. Returns the id, or 0
// when the id is already in use.
uint32_t add_display(DisplayState display);
// False when there is no such display. Displays that mirrored it stop mirroring.
bool remove_display(uint32_t id);
// `mirror_of` 0 ends mirroring. False when either display is missing or id == mirror_of.
bool set_display_mirror(uint32_t id, uint32_t mirror_of);
bool set_display_online(uint32_t id, bool online);
bool set_display_active(uint32_t id, bool active);

// Makes the system refuse new virtual displays (until changed or reset_to_default):
// kAtInit: initWithDescriptor: gives none; kAtApplySettings: applySettings: answers NO.
enum class VirtualDisplayRefusal { kNone, kAtInit, kAtApplySettings };
void set_virtual_display_refusal(VirtualDisplayRefusal refusal);

// One CGVirtualDisplay creation attempt, in the order they happened.
struct VirtualDisplayRecord {
  uint32_t id = 0;                 // 0 when initWithDescriptor: gave none
  VirtualDisplayData data;         // hidpi and `modes` from the latest applySettings:
  std::vector<DisplayMode> modes;
  int settings_accepted = 0;       // applySettings: calls answered YES
  int settings_refused = 0;        // ... answered NO
  bool released = false;           // its last reference was released
};
// Every attempt since the start or the last reset_to_default.
std::vector<VirtualDisplayRecord> virtual_display_history();

}  // namespace simmac
