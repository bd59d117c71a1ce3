// The simulated window server of an app process: main-thread checks, screen geometry,
// global event monitors, the routing of clicks and events, and its control commands.
#include "simmac/window_server.h"

#include <dispatch/dispatch.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "simmac/across_processes.h"
#include "simmac/simmac.h"
#include "window_server_state.h"

namespace simmac::appkit {

// Models a menu bar, popovers and mouse clicks inside one process, so an app's interface can be
// driven through function calls or control-channel text commands. A click moves the cursor and
// then goes to the first match of a popover, a status item or, failing both, the global event
// monitors, which stand for another application being clicked. Status items and popovers belong to
// the main thread, and the calls that deliver to them get there through run_on_main. The monitors
// and the counters sit behind one mutex, which is not held while a monitor's handler runs.
bool on_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void require_main_thread(const char* what) {
  if (on_main_thread()) return;
  std::fprintf(stderr, "%s must be used from the main thread only\n", what);
  std::abort();
}

void run_on_main(const std::function<void()>& work) {
  // A dispatch_sync onto the main queue from the main thread would wait for itself forever, so
  // work already there runs directly. This also lets code inside one run_on_main call another
  // function that uses it.
  if (on_main_thread()) {
    work();
    return;
  }
  // The call blocks until the work is done, which is why callers may capture their local variables
  // by reference and read the results afterwards.
  dispatch_sync(dispatch_get_main_queue(), work);
}

NSSize main_screen_size() {
  const std::vector<DisplayState> displays = display_list();
  // Without a display the size is zero by zero, and the conversions below then merely negate y.
  if (displays.empty()) return NSSize{};
  return NSSize{displays.front().bounds.width, displays.front().bounds.height};
}

// Flips y about the main screen's height: at a height of 900, y 100 from the top becomes 800 from
// the bottom. The same formula undoes itself, so display_from_screen uses it too. Points below the
// main display come out negative.
NSPoint screen_from_display(double x, double y) { return NSPoint{x, main_screen_size().height - y}; }

void display_from_screen(NSPoint point, double* x, double* y) {
  *x = point.x;
  *y = main_screen_size().height - point.y;
}

std::vector<NSStatusItem*>& status_items() {
  static auto* items = new std::vector<NSStatusItem*>();  // main thread; lives for the process
  return *items;
}

std::vector<NSPopover*>& popovers() {
  static auto* list = new std::vector<NSPopover*>();
  return *list;
}

namespace {

std::mutex g_mutex;  // guards everything in this block
bool g_next_item_without_button = false;
std::vector<ActivationPolicyChange> g_policy_history;
int g_activations = 0;
int g_default_reopens = 0;

// A global monitor's registration; the token handed out is the entry itself.
struct GlobalMonitor : NSObject {
  NSEventMask mask = 0;
  std::function<void(NSEvent*)> handler;
};
// Each entry is shared with the token its caller holds and with any delivery in progress, so
// removing it here need not destroy it at once.
std::vector<std::shared_ptr<GlobalMonitor>> g_monitors;

}  // namespace

// Reading the flag also clears it under the same lock, so one request affects at most one status
// item.
bool take_next_item_without_button() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_next_item_without_button, false);
}

void deliver_to_global_monitors(NSEvent* event) {
  std::vector<std::shared_ptr<GlobalMonitor>> now;
  {
    std::lock_guard lock(g_mutex);
    // The loop runs over a copy, so handlers can add or remove monitors while it goes on. A
    // monitor added by a handler does not see the current event.
    now = g_monitors;
  }
  for (const auto& monitor : now) {
    // The event type is turned into its mask bit before the test: type 1, a left mouse-down, tests
    // the bit of value 2.
    if ((monitor->mask & NSEventMaskFromType(event->type())) == 0) continue;
    bool still_installed;
    {
      std::lock_guard lock(g_mutex);
      // The list is looked up again before each call, because an earlier handler may have removed
      // this monitor. If the first handler removes the second, the second is not called for this
      // event.
      still_installed = std::find(g_monitors.begin(), g_monitors.end(), monitor) != g_monitors.end();
    }
    // The mutex is not recursive, so the handler must run unlocked: it may itself call
    // addGlobalMonitorForEventsMatchingMask or removeMonitor.
    if (still_installed) monitor->handler(event);
  }
}

void record_activation_policy(NSApplicationActivationPolicy policy) {
  std::lock_guard lock(g_mutex);
  // Each call adds an entry with its time, even when the policy equals the previous one, so the
  // history counts calls and not differences.
  g_policy_history.push_back({policy, monotonic_ms()});
}
void record_activation() {
  std::lock_guard lock(g_mutex);
  ++g_activations;
}
void record_default_reopen_handling() {
  std::lock_guard lock(g_mutex);
  ++g_default_reopens;
}

}  // namespace simmac::appkit

// --- NSEvent ---------------------------------------------------------------------------------

std::shared_ptr<NSObject> NSEvent::addGlobalMonitorForEventsMatchingMask(NSEventMask mask,
                                                                         std::function<void(NSEvent*)> handler) {
  using namespace simmac::appkit;
  // Rejecting an empty handler here is what lets deliver_to_global_monitors call every stored
  // handler without checking it.
  if (mask == 0 || !handler) return nullptr;
  auto monitor = std::make_shared<GlobalMonitor>();
  monitor->mask = mask;
  monitor->handler = std::move(handler);
  std::lock_guard lock(g_mutex);
  g_monitors.push_back(monitor);
  return monitor;
}

void NSEvent::removeMonitor(const std::shared_ptr<NSObject>& eventMonitor) {
  using namespace simmac::appkit;
  if (!eventMonitor) return;
  std::lock_guard lock(g_mutex);
  // Entries are matched by address, so a token that was already removed, or some other object,
  // erases nothing.
  std::erase_if(g_monitors, [&](const auto& m) { return m.get() == eventMonitor.get(); });
}

NSPoint NSEvent::mouseLocation() {
  const simmac::DisplayPoint at = simmac::cursor_position();
  return simmac::appkit::screen_from_display(at.x, at.y);
}

// --- the control interface -------------------------------------------------------------------

namespace simmac {

using namespace appkit;

void set_next_status_item_without_button(bool without) {
  std::lock_guard lock(g_mutex);
  g_next_item_without_button = without;
}

std::vector<ActivationPolicyChange> activation_policy_history() {
  std::lock_guard lock(g_mutex);
  // Returns a copy made under the lock, which the caller may read while further changes are
  // recorded.
  return g_policy_history;
}
int activation_count() {
  std::lock_guard lock(g_mutex);
  return g_activations;
}
int default_reopen_handling_count() {
  std::lock_guard lock(g_mutex);
  return g_default_reopens;
}
size_t global_monitor_count() {
  std::lock_guard lock(g_mutex);
  return g_monitors.size();
}

std::vector<NSRect> status_item_frames() {
  std::vector<NSRect> frames;
  run_on_main([&] {
    // The layout is refreshed first, so the frames fit the items that exist at this moment.
    layout_status_items();
    for (NSStatusItem* item : status_items()) {
      // The item's place, whether or not it has a button.
      frames.push_back(NSStatusItemAccess::frame(item));
    }
  });
  return frames;
}

std::optional<NSRect> shown_popover_frame() {
  std::optional<NSRect> frame;
  run_on_main([&] {
    // The loop does not stop at the first match: with several popovers shown, the one made last
    // decides the result.
    for (NSPopover* popover : popovers())
      if (popover->isShown()) frame = popover->windowFrame();
  });
  return frame;
}

NSView* shown_popover_content_view() {
  // This traps off the main thread, where its neighbours hop to it, since it hands out a live view
  // and not a copied value.
  require_main_thread("shown_popover_content_view");
  NSView* view = nullptr;
  for (NSPopover* popover : popovers())
    if (popover->isShown()) view = popover->contentViewController() ? popover->contentViewController()->view() : nullptr;
  return view;
}

void move_mouse(NSPoint location) {
  double x, y;
  display_from_screen(location, &x, &y);
  set_cursor_position(x, y);
}

namespace {

// A mouse-down delivered to this application closes the transient popovers it falls
// outside of (their windows and their anchors' windows).
void close_transient_popovers_outside(NSPoint location) {
  // Walks a copy of the list, so the loop stays valid should closing a popover change the list
  // itself.
  const std::vector<NSPopover*> now = popovers();
  for (NSPopover* popover : now) {
    // Popovers with application-defined behaviour stay open whatever is clicked; closing them is
    // left to the application.
    if (!popover->isShown() || popover->behavior() == NSPopoverBehaviorApplicationDefined) continue;
    if (CGRectContainsPoint(popover->windowFrame(), location)) continue;
    if (NSWindow* anchor = popover->positioningWindow(); anchor && CGRectContainsPoint(anchor->frame(), location))
      continue;
    popover->performClose(nullptr);
  }
}

NSPopover* popover_at(NSPoint location) {
  const std::vector<NSPopover*>& list = popovers();
  // Searches from the newest popover back, so where two overlap the later one takes the click.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if ((*it)->isShown() && CGRectContainsPoint((*it)->windowFrame(), location)) return *it;
  return nullptr;
}

NSStatusItem* status_item_at(NSPoint location) {
  // Items are hit-tested by their frames, so these must be current before the search.
  layout_status_items();
  for (NSStatusItem* item : status_items())
    if (CGRectContainsPoint(NSStatusItemAccess::frame(item), location)) return item;
  return nullptr;
}

NSEventType down_type(MouseButton button) {
  switch (button) {
    case MouseButton::kLeft: return NSEventTypeLeftMouseDown;
    case MouseButton::kRight: return NSEventTypeRightMouseDown;
    case MouseButton::kOther: return NSEventTypeOtherMouseDown;
  }
  return NSEventTypeLeftMouseDown;
}

// Main thread: delivers one click at a screen point.
ClickTarget deliver_click(NSPoint location, MouseButton button) {
  // The cursor moves before anything is delivered, so a handler that asks for mouseLocation gets
  // the point of this click.
  move_mouse(location);
  // Popovers are tested before status items, so a popover covering an item receives the click.
  if (NSPopover* popover = popover_at(location)) {
    // The popover that was hit contains the point and therefore survives this call; other
    // transient ones may close.
    close_transient_popovers_outside(location);
    // Other buttons still close outside popovers and report kPopover, but the content view sees
    // nothing of them.
    if (button == MouseButton::kLeft) {
      // The view measures from its top left corner, y down. With a frame at (100, 500) sized 200
      // by 300, a click at (150, 750) reaches it as x 50 and y 500 + 300 - 750 = 50.
      const NSRect frame = popover->windowFrame();
      if (auto controller = popover->contentViewController())
        controller->view()->mouseDownAt(CGPoint{location.x - frame.origin.x, frame.origin.y + frame.size.height - location.y});
    }
    return ClickTarget::kPopover;
  }
  if (NSStatusItem* item = status_item_at(location)) {
    close_transient_popovers_outside(location);
    // A right click, or an item without a button, triggers no action but is still reported as
    // kStatusItem.
    if (button == MouseButton::kLeft && item->button()) item->button()->performClick();
    return ClickTarget::kStatusItem;
  }
  // Nothing of this application was hit. Transient popovers are not closed on this path; an
  // application that wants that has to react in a global monitor. The event lives on the stack, so
  // handlers may use its pointer only during the call.
  NSEvent down(down_type(button), location);
  deliver_to_global_monitors(&down);
  // Relies on each mouse-up type directly following its mouse-down type: 1 and 2 for left, 3 and 4
  // for right, 25 and 26 for other.
  NSEvent up(down_type(button) + 1, location);
  deliver_to_global_monitors(&up);
  return ClickTarget::kOtherApplication;
}

}  // namespace

ClickTarget click_at(NSPoint location, MouseButton button) {
  ClickTarget target = ClickTarget::kOtherApplication;
  run_on_main([&] { target = deliver_click(location, button); });
  return target;
}

bool click_status_item(size_t index) {
  bool clicked = false;
  run_on_main([&] {
    layout_status_items();
    // An index past the end or an item without a button leaves the result false, and no click is
    // sent.
    if (index >= status_items().size() || !status_items()[index]->button()) return;
    const NSRect frame = NSStatusItemAccess::frame(status_items()[index]);
    // Clicks the middle of the item: a frame at (1000, 876) sized 30 by 24 gives (1015, 888). The
    // click takes the ordinary route, so popovers are considered first here too.
    deliver_click(NSPoint{frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2},
                  MouseButton::kLeft);
    clicked = true;
  });
  return clicked;
}

bool click_popover(CGPoint point) {
  bool clicked = false;
  run_on_main([&] {
    NSPopover* shown = nullptr;
    // Picks the last shown popover, as shown_popover_frame does, so both speak of the same one.
    for (NSPopover* popover : popovers())
      if (popover->isShown()) shown = popover;
    if (!shown) return;
    const NSRect frame = shown->windowFrame();
    // The point counts from the popover's top left corner and is turned into a screen point, the
    // reverse of the step in deliver_click: (50, 50) in a frame at (100, 500) sized 200 by 300
    // becomes (150, 750).
    deliver_click(NSPoint{frame.origin.x + point.x, frame.origin.y + frame.size.height - point.y}, MouseButton::kLeft);
    clicked = true;
  });
  return clicked;
}

void send_event_to_other_application(NSEventType type, NSPoint location) {
  run_on_main([&] {
    // Key events carry a location as well but leave the cursor where it is.
    const bool mouse = type != NSEventTypeKeyDown && type != NSEventTypeKeyUp;
    if (mouse) move_mouse(location);
    NSEvent event(type, location);
    deliver_to_global_monitors(&event);
  });
}

// --- control-channel commands --------------------------------------------------------------

namespace {

bool parse_number(const std::string& text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: for "12px" parsing ends at the "p" and the result is false.
  // The value is written even then, so callers must look at the result first.
  return !text.empty() && end && *end == '\0';
}

bool parse_point(const std::vector<std::string>& args, size_t at, NSPoint* point) {
  // With `at` 1 at least three arguments are needed. Arguments after the point are left for the
  // caller to judge.
  return args.size() >= at + 2 && parse_number(args[at], &point->x) && parse_number(args[at + 1], &point->y);
}

std::optional<NSEventType> event_kind(const std::string& name) {
  static const std::pair<const char*, NSEventType> kinds[] = {
      {"left-mouse-down", NSEventTypeLeftMouseDown},   {"left-mouse-up", NSEventTypeLeftMouseUp},
      {"right-mouse-down", NSEventTypeRightMouseDown}, {"right-mouse-up", NSEventTypeRightMouseUp},
      {"other-mouse-down", NSEventTypeOtherMouseDown}, {"other-mouse-up", NSEventTypeOtherMouseUp},
      {"key-down", NSEventTypeKeyDown},                {"key-up", NSEventTypeKeyUp},
  };
  for (const auto& [text, type] : kinds)
    if (name == text) return type;
  return std::nullopt;
}

std::string number(double value) {
  char text[32];
  // Writes up to six significant digits and drops trailing zeros, so 22.5 stays "22.5" and 1440.0
  // becomes "1440".
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

void register_commands() {
  register_control_command("click-status-item", [](const std::vector<std::string>& args) -> std::string {
    double index = 0;
    // Without an argument the index stays 0, so the bare command clicks the oldest item.
    if (!args.empty() && (!parse_number(args[0], &index) || index < 0)) return "error bad index";
    // The two conditions are looked up first because click_status_item returns the same false for
    // both, while the replies tell them apart.
    bool exists = false, has_button = false;
    run_on_main([&] {
      exists = static_cast<size_t>(index) < status_items().size();
      has_button = exists && status_items()[static_cast<size_t>(index)]->button();
    });
    if (!exists) return "error no status item";
    if (!has_button) return "error no button";
    // The item can change between the lookup and this second trip to the main thread, so the
    // result is checked again.
    return click_status_item(static_cast<size_t>(index)) ? "ok" : "error no button";
  });
  register_control_command("click", [](const std::vector<std::string>& args) -> std::string {
    NSPoint at;
    if (!parse_point(args, 0, &at)) return "error usage: click <x> <y> [left|right|other]";
    MouseButton button = MouseButton::kLeft;
    if (args.size() > 2) {
      if (args[2] == "right") button = MouseButton::kRight;
      else if (args[2] == "other") button = MouseButton::kOther;
      else if (args[2] != "left") return "error unknown button";
    }
    switch (click_at(at, button)) {
      case ClickTarget::kPopover: return "ok popover";
      case ClickTarget::kStatusItem: return "ok status-item";
      case ClickTarget::kOtherApplication: return "ok other-application";
    }
    return "ok";
  });
  register_control_command("click-popover", [](const std::vector<std::string>& args) -> std::string {
    NSPoint at;
    if (!parse_point(args, 0, &at)) return "error usage: click-popover <x> <y>";
    return click_popover(at) ? "ok" : "error not shown";
  });
  register_control_command("send-event", [](const std::vector<std::string>& args) -> std::string {
    NSPoint at;
    // The kind is checked before the coordinates, so an unknown kind is reported even when the
    // point is wrong too.
    const std::optional<NSEventType> kind = args.empty() ? std::nullopt : event_kind(args[0]);
    if (!kind) return "error unknown event kind";
    if (!parse_point(args, 1, &at)) return "error usage: send-event <kind> <x> <y>";
    send_event_to_other_application(*kind, at);
    return "ok";
  });
  register_control_command("move-mouse", [](const std::vector<std::string>& args) -> std::string {
    NSPoint at;
    if (!parse_point(args, 0, &at)) return "error usage: move-mouse <x> <y>";
    move_mouse(at);
    return "ok";
  });
  register_control_command("reopen", [](const std::vector<std::string>&) -> std::string {
    send_reopen_request();
    return "ok";
  });
  register_control_command("popover", [](const std::vector<std::string>&) -> std::string {
    const std::optional<NSRect> frame = shown_popover_frame();
    if (!frame) return "ok closed";
    return "ok shown " + number(frame->origin.x) + " " + number(frame->origin.y) + " " + number(frame->size.width) +
           " " + number(frame->size.height);
  });
  register_control_command("application", [](const std::vector<std::string>&) -> std::string {
    const std::vector<ActivationPolicyChange> history = activation_policy_history();
    // The policy is given as its number: after two changes ending in policy 1 the reply starts "ok
    // policy 1 policy-changes 2".
    const std::string policy = history.empty() ? "none" : std::to_string(history.back().policy);
    return "ok policy " + policy + " policy-changes " + std::to_string(history.size()) +
           " default-reopen-handling " + std::to_string(default_reopen_handling_count());
  });
  register_control_command("write-screen-png", [](const std::vector<std::string>& args) -> std::string {
    if (args.size() != 1) return "error usage: write-screen-png <path>";
    return write_screen_png(args[0]) ? "ok" : "error cannot write " + args[0];
  });
}

}  // namespace

void start_window_server() {
  static std::once_flag once;
  // Repeated or simultaneous calls register the commands once, and a caller that arrives during
  // registration waits for it to finish.
  std::call_once(once, register_commands);
}

namespace {
// In every process that links these stand-ins (an app), the commands come with the shared
// application object, before its control channel serves.
[[maybe_unused]] const bool g_commands_with_application =
    (register_control_commands_with_application(start_window_server), true);
}  // namespace

}  // namespace simmac
