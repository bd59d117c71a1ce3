// Control interface of the simulated Mac: tests and the demo drive the one simulated
// machine through these calls, in-process. Nothing of the service calls them.
//
// All calls are thread-safe.
#pragma once

#include <cstdint>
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

}  // namespace simmac
