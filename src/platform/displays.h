// The simulated machine's displays, shared by the CoreGraphics stand-ins and the control
// interface. Internal to src/platform.
//
// The model has its own mutex; it is never taken together with Machine::mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "screen_state.h"
#include "simmac/simmac.h"

namespace simmac {

struct DisplayModel {
  DisplayModel() { screen.displays = &list; }
  DisplayModel(const DisplayModel&) = delete;
  DisplayModel& operator=(const DisplayModel&) = delete;

  std::mutex mutex;

  // Under `mutex`.
  std::vector<DisplayState> list;
  std::vector<VirtualDisplayRecord> history;
  VirtualDisplayRefusal refusal = VirtualDisplayRefusal::kNone;
  ScreenState screen;  // pictures, animation clock, cursor
  // From a will-sleep notification until has-powered-on: every display sleeps, so none is
  // active (drawable) while staying online; except those a test keeps awake, which stay
  // active until it lets them sleep too.
  bool asleep = false;
  std::vector<uint32_t> awake_in_sleep;

  // Under `mutex`. Ids are never reused within a process, not even across a reset, so a
  // CGVirtualDisplay object released late cannot take a newer display with it.
  uint32_t fresh_id();
  DisplayState* find(uint32_t id);
  VirtualDisplayRecord* record(uint32_t id);
  // Top left of a new extended screen: right of every active display, at the top.
  DisplayPoint next_extended_origin() const;
  void apply_default();
  // Removes a display from the list and ends mirroring of it; false when absent.
  bool erase(uint32_t id);

 private:
  uint32_t next_id_ = 1;
};

// The process's one model, in the default scenario on first use. Leaked, like the
// machine: detached workers may still ask for the display list while the process exits.
DisplayModel& display_model();
// The display part of reset_to_default: the built-in display alone, no history, no refusal.
void reset_displays_to_default();
// The displays sleep with the system, or wake with it.
void set_displays_asleep(bool asleep);

}  // namespace simmac
