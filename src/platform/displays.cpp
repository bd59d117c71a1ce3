// The simulated machine's displays: the model, its control calls and the CoreGraphics
// display list.
#include "displays.h"

#include <CoreGraphics/CGDirectDisplay.h>

#include <algorithm>

namespace simmac {

namespace {

// Keeps one process-wide list of displays and answers both the control calls and the CoreGraphics
// list queries from it. The free functions fetch the model through display_model and hold its
// mutex for the whole operation, while the model's own methods take no lock and expect the caller
// to hold it. Queries hand out copies, so results stay valid after the lock is released. Removing
// a display also drops its picture and the mirroring that pointed at it.
DisplayState default_built_in() {
  DisplayState d;
  d.id = 1;
  d.kind = DisplayKind::kBuiltIn;
  d.bounds = {0.0, 0.0, 1440.0, 900.0};  // Retina: two pixels per point
  // Built-in panels report no refresh rate for their modes (0), as on a Mac.
  d.modes = {{2880, 1800, 0.0}};
  d.current_mode = 0;
  return d;
}

// An id also counts as taken while an unreleased virtual display record carries it, even if that
// display has left the list.
bool id_in_use(const DisplayModel& m, uint32_t id) {
  for (const DisplayState& d : m.list)
    if (d.id == id) return true;
  for (const VirtualDisplayRecord& r : m.history)
    if (r.id == id && !r.released) return true;
  return false;
}

}  // namespace

// Starts at the counter and steps over 0, which means "no display", and over ids in use. With the
// counter at 2 and ids 2 and 3 taken, it returns 4 and leaves the counter at 5.
uint32_t DisplayModel::fresh_id() {
  uint32_t id = next_id_;
  while (id == 0 || id_in_use(*this, id)) ++id;
  next_id_ = id + 1;
  return id;
}

// The pointer goes into the list's storage, so it must not be kept across an insertion, a removal
// or the end of the lock.
DisplayState* DisplayModel::find(uint32_t id) {
  for (DisplayState& d : list)
    if (d.id == id) return &d;
  return nullptr;
}

// Searches from the newest record back, so the latest one wins if an id occurs more than once.
VirtualDisplayRecord* DisplayModel::record(uint32_t id) {
  if (id == 0) return nullptr;
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->id == id) return &*it;
  return nullptr;
}

DisplayPoint DisplayModel::next_extended_origin() const {
  // Starting at 0 means displays lying wholly left of the origin do not pull the result negative.
  // With only the default display, 1440 points wide, the new origin is {1440, 0}.
  double right = 0.0;
  for (const DisplayState& d : list)
    if (d.online && d.active) right = std::max(right, d.bounds.x + d.bounds.width);
  return {right, 0.0};
}

void DisplayModel::apply_default() {
  // Assigning the contents keeps the vector object itself in place, so the pointer to it in
  // screen.displays stays valid.
  list = {default_built_in()};
  history.clear();
  refusal = VirtualDisplayRefusal::kNone;
  asleep = false;
  awake_in_sleep.clear();
  screen.apply_default();
  // Id 1 belongs to the built-in display, so fresh ids begin at 2. Taking the maximum keeps a
  // reset from moving the counter back.
  next_id_ = std::max<uint32_t>(next_id_, 2);
}

bool DisplayModel::erase(uint32_t id) {
  auto it = std::find_if(list.begin(), list.end(), [id](const DisplayState& d) { return d.id == id; });
  if (it == list.end()) return false;
  list.erase(it);
  // Dropping the surface keeps a display added later under the same id from inheriting old pixels.
  screen.forget(id);
  for (DisplayState& d : list)
    if (d.mirror_of == id) d.mirror_of = 0;
  return true;
}

DisplayModel& display_model() {
  // The initialiser of a local static runs once even if several threads arrive together, so the
  // defaults can be applied here without the mutex.
  static DisplayModel* m = [] {
    auto* created = new DisplayModel();
    created->apply_default();
    return created;
  }();
  return *m;
}

void reset_displays_to_default() {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  m.apply_default();
}

void set_displays_asleep(bool asleep) {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  m.asleep = asleep;
}

bool set_display_awake_in_sleep(uint32_t id, bool awake) {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  if (!m.find(id)) return false;
  // Removing the id first keeps it in the list at most once, however often this is called with
  // true.
  std::erase(m.awake_in_sleep, id);
  if (awake) m.awake_in_sleep.push_back(id);
  return true;
}

std::vector<DisplayState> display_list() {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  return m.list;
}

std::optional<DisplayState> find_display(uint32_t id) {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  if (const DisplayState* d = m.find(id)) return *d;
  return std::nullopt;
}

// Returns the id in use, or 0 when the image format is unsupported or the requested id is taken. A
// display passed with id 0 is given a fresh one; an explicit id does not advance the counter, so
// fresh_id steps over it while it is in use.
uint32_t add_display(DisplayState display) {
  if (!image_format_supported(display.image_format)) return 0;
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  if (display.id == 0) {
    display.id = m.fresh_id();
  } else if (id_in_use(m, display.id)) {
    return 0;
  }
  m.list.push_back(std::move(display));
  return m.list.back().id;
}

bool remove_display(uint32_t id) {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  return m.erase(id);
}

bool set_display_mirror(uint32_t id, uint32_t mirror_of) {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  DisplayState* d = m.find(id);
  // A target of 0 ends mirroring. Mirroring itself or an absent display is refused, while a loop
  // through several displays is left to mirror_master to detect.
  if (!d || id == mirror_of || (mirror_of != 0 && !m.find(mirror_of))) return false;
  d->mirror_of = mirror_of;
  return true;
}

bool set_display_online(uint32_t id, bool online) {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  DisplayState* d = m.find(id);
  if (!d) return false;
  d->online = online;
  return true;
}

bool set_display_active(uint32_t id, bool active) {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  DisplayState* d = m.find(id);
  if (!d) return false;
  d->active = active;
  return true;
}

void set_virtual_display_refusal(VirtualDisplayRefusal refusal) {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  m.refusal = refusal;
}

std::vector<VirtualDisplayRecord> virtual_display_history() {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  return m.history;
}

}  // namespace simmac

namespace {

// Walks the displays in list order and reports those that keep accepts. A null displays array asks
// only for the number, and max_displays is then ignored.
template <typename Keep>
CGError copy_display_list(uint32_t max_displays, CGDirectDisplayID* displays, uint32_t* count, Keep keep) {
  if (!count) return kCGErrorIllegalArgument;
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  uint32_t n = 0;
  for (const simmac::DisplayState& d : m.list) {
    if (!keep(m, d)) continue;
    if (displays) {
      // Stops before writing past the caller's array, so count is the number written: with three
      // matches and room for two, it is 2.
      if (n == max_displays) break;
      displays[n] = d.id;
    }
    ++n;
  }
  *count = n;
  return kCGErrorSuccess;
}

}  // namespace

CGError CGGetOnlineDisplayList(uint32_t max_displays, CGDirectDisplayID* displays, uint32_t* count) {
  return copy_display_list(max_displays, displays, count,
                           [](const simmac::DisplayModel&, const simmac::DisplayState& d) { return d.online; });
}

CGError CGGetActiveDisplayList(uint32_t max_displays, CGDirectDisplayID* displays, uint32_t* count) {
  // Sleeping displays stay online but are not drawable.
  return copy_display_list(max_displays, displays, count, [](const simmac::DisplayModel& m, const simmac::DisplayState& d) {
    // During sleep a display still has to be online and active itself; being on the awake list
    // only lifts the sleep condition.
    return d.online && d.active &&
           (!m.asleep || std::find(m.awake_in_sleep.begin(), m.awake_in_sleep.end(), d.id) != m.awake_in_sleep.end());
  });
}
