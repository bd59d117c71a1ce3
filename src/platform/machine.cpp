/*
 * Owns the one simulated Machine, created with the default scenario on first use, and lets callers
 * change and read it under its mutex. Getters return copies, so a result stays valid after the
 * lock is gone.
 */
#include "machine.h"

#include <chrono>

#include "displays.h"
#include "simmac/simmac.h"

namespace simmac {

namespace {
// Power callback and refcon are not touched, so a registration outlives a reset. After creation
// the caller must hold the mutex.
void apply_default(Machine& m) {
  m.os_version = "14.4.1";
  m.cpu_brand = "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz";
  m.permission_granted = true;
  m.grant_delay_ms = -1;
  m.window_list_unavailable = false;
  m.window_owners = {"Finder", "Dock", "Terminal"};
  m.prompts = 0;
  m.first_prompt_ms = -1;
  m.query_times.clear();
  m.power_registration_fails = false;
  m.power_acks.clear();
}
}  // namespace

Machine& machine() {
  // Leaked: stand-ins may be called by detached workers while the process exits.
  static Machine* m = [] {
    auto* created = new Machine();
    apply_default(*created);
    return created;
  }();
  return *m;
}

// With a delay of 500 and a first prompt at 2000, this is false at 2499 and true from 2500 on. A
// negative delay or no prompt yet means no grant.
bool Machine::permission_now(int64_t now_ms) const {
  if (permission_granted) return true;
  return grant_delay_ms >= 0 && first_prompt_ms >= 0 && now_ms >= first_prompt_ms + grant_delay_ms;
}

int64_t monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void reset_to_default() {
  {
    Machine& m = machine();
    std::lock_guard lock(m.mutex);
    apply_default(m);
  }
  // These resets run after the machine's mutex is released, since they take other locks that must
  // not be held together with it.
  reset_displays_to_default();
  reset_capture_streams_to_default();
}

void set_os_version(const std::string& text) {
  std::lock_guard lock(machine().mutex);
  machine().os_version = text;
}

void set_cpu_brand(const std::string& text) {
  std::lock_guard lock(machine().mutex);
  machine().cpu_brand = text;
}

void set_permission_granted(bool granted) {
  std::lock_guard lock(machine().mutex);
  machine().permission_granted = granted;
}

void grant_permission_after_prompt(int64_t delay_ms) {
  std::lock_guard lock(machine().mutex);
  // Clearing the grant is what makes the delay count. It runs from the first prompt, not from this
  // call.
  machine().permission_granted = false;
  machine().grant_delay_ms = delay_ms;
}

void set_window_list_unavailable(bool unavailable) {
  std::lock_guard lock(machine().mutex);
  machine().window_list_unavailable = unavailable;
}

void set_windows(const std::vector<std::string>& owners) {
  std::lock_guard lock(machine().mutex);
  machine().window_owners = owners;
}

int prompt_count() {
  std::lock_guard lock(machine().mutex);
  return machine().prompts;
}

std::vector<int64_t> window_list_query_times() {
  std::lock_guard lock(machine().mutex);
  return machine().query_times;
}

int64_t first_prompt_time() {
  std::lock_guard lock(machine().mutex);
  return machine().first_prompt_ms;
}

}  // namespace simmac
