// Control interface of the simulated window server of an app process: what a test or the
// demo does to the app as a user would (clicks, other events, a reopen request), what it
// can read back (the menu bar's items, the popover), and a picture of what shows.
//
// Coordinates are AppKit's screen points: origin at the main screen's bottom left, y up.
// The main screen is the simulated machine's first display; the mouse is its cursor.
//
// Routing of a mouse-down at a screen point, as the window server does it: inside a shown
// popover's window it goes to this application (the popover's content view gets it, in
// its flipped space); inside a status item's place in the menu bar likewise (a left click
// sends the button's action; any mouse-down there closes transient popovers anchored
// elsewhere); anywhere else it goes to another application, which only this application's
// global event monitors see. The window server does not switch the active application:
// clicks in other applications reach this one only through global monitors.
//
// Threads: any thread. Each call that touches the app's objects runs its work on the main
// thread: directly when called there, otherwise through the main queue, waiting until the
// work has run (the main thread must be running its run loop).
//
// The same operations serve as control-channel commands (simmac/across_processes.h) from the
// channel's first answer on (the shared application object registers them before its
// channel serves), each answered after its work has run. A command that touches the app's
// objects waits until the main thread runs its run loop, which an app first does once
// NSApplication run has finished launching: a command sent while the app is still
// launching is answered as the launched app answers it.
//   click-status-item [<index>]          ok | error no status item | error no button
//   click <x> <y> [left|right|other]     ok popover | ok status-item | ok other-application
//   click-popover <x> <y>                a left click at a point of the popover's content
//                                        in its flipped space; ok | error not shown
//   send-event <kind> <x> <y>            an event sent to another application at a screen
//                                        point; kinds: left-mouse-down, left-mouse-up,
//                                        right-mouse-down, right-mouse-up,
//                                        other-mouse-down, other-mouse-up, key-down, key-up
//   move-mouse <x> <y>                   ok
//   reopen                               ok
//   popover                              ok shown <x> <y> <w> <h> | ok closed
//   application                          ok policy <p> policy-changes <n>
//                                          default-reopen-handling <m>: the activation
//                                          policy last set (none before any), how many
//                                          setActivationPolicy: calls so far, and how
//                                          often a reopen request got the default handling
//   write-screen-png <path>              ok | error <reason>
// and, registered by the view layer (with the shared application object, as the above):
//   popover-find <identifier or text>    the frame of the part of the shown popover's
//                                        hosted content marked with that accessibility
//                                        identifier, else of the first text whose whole
//                                        string is the rest of the line, in the content's
//                                        flipped space: ok <x> <y> <w> <h> | error not shown
//                                        | error not found
// Arguments are numbers in screen points; a path may not contain spaces.
#pragma once

#include <AppKit/AppKit.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simmac {

// Registers the control-channel commands above (once a process; the shared application
// object does it before its control channel serves).
void start_window_server();

// --- the menu bar ------------------------------------------------------------------------
// The frames of the status items in the menu bar, rightmost (oldest) first.
std::vector<NSRect> status_item_frames();
// The next status item the system makes has no button (as AppKit allows); false again by
// default.
void set_next_status_item_without_button(bool without);

// --- the popover ---------------------------------------------------------------------------
// The frame of the popover that is shown (the most recently shown one), or none.
std::optional<NSRect> shown_popover_frame();
// The view of that popover's content view controller, or null. Main thread only; the view
// lives while its controller is the popover's content.
NSView* shown_popover_content_view();

// --- events --------------------------------------------------------------------------------
enum class MouseButton { kLeft, kRight, kOther };
enum class ClickTarget { kPopover, kStatusItem, kOtherApplication };

// Moves the mouse (stops the cursor's animation).
void move_mouse(NSPoint location);
// A click (mouse-down, then mouse-up) at `location`, routed as described at the top.
// The mouse moves there first.
ClickTarget click_at(NSPoint location, MouseButton button);
// A left click on the status item made `index`-th (0: the first); false when there is no
// such item or it has no button.
bool click_status_item(size_t index);
// A left click at `point` of the shown popover's content view, in the view's flipped
// space (points from its top left); false when no popover is shown.
bool click_popover(CGPoint point);
// One event sent to another application at `location` (the mouse moves there for mouse
// events); the global monitors whose mask matches its type get it.
void send_event_to_other_application(NSEventType type, NSPoint location);
// The user opened the running application again: the delegate's
// applicationShouldHandleReopen:hasVisibleWindows:, and when it answers YES the
// application's default handling (counted below; it opens no window here).
void send_reopen_request();
int default_reopen_handling_count();

// --- what the application did ----------------------------------------------------------------
struct ActivationPolicyChange {
  NSApplicationActivationPolicy policy = 0;
  int64_t at_ms = 0;  // monotonic_ms() when it was set
};
// Every setActivationPolicy: call since the start, in order.
std::vector<ActivationPolicyChange> activation_policy_history();
int activation_count();  // activateIgnoringOtherApps: calls
size_t global_monitor_count();

// --- pictures ------------------------------------------------------------------------------
// Writes the right-hand part of the main screen's top as a PNG at 2 pixels a point: the
// menu bar with the status items (template images in the bar's colour) and, below it, the
// shown popover's window with its content view. The picture is 480 points wide (the
// screen's width when narrower) and reaches 16 points below the popover (just the menu
// bar while none is shown). False when the file cannot be written.
bool write_screen_png(const std::string& path);

}  // namespace simmac
