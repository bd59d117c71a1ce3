// Internal to the AppKit stand-in: the simulated window server's state in an app process
// and the helpers its units share.
#pragma once

#include <AppKit/AppKit.h>

#include <functional>
#include <vector>

// The window server's access to a status item's place in the menu bar.
struct NSStatusItemAccess {
  static NSRect frame(const NSStatusItem* item) { return item->window_->frame(); }
  static NSWindow* window(NSStatusItem* item) { return item->window_.get(); }
};

namespace simmac::appkit {

// Traps (a message on standard error, then abort) unless called on the process's main
// thread; `what` names the call, as AppKit's main-thread checks do.
void require_main_thread(const char* what);
bool on_main_thread();
// Runs `work` on the main thread and returns after it has run: directly on the main
// thread, else through the main queue (dispatch_sync).
void run_on_main(const std::function<void()>& work);

// The main screen's size in points (the simulated machine's first display).
NSSize main_screen_size();
// A point of the simulated machine's global display space (origin top left, y down) in
// AppKit's screen space, and back.
NSPoint screen_from_display(double x, double y);
void display_from_screen(NSPoint point, double* x, double* y);

// Main thread only, like the objects they list.
// Status items in the order they were made (the oldest first).
std::vector<NSStatusItem*>& status_items();
// Lays the status items out in the menu bar (frames of their windows and buttons).
void layout_status_items();
// Every live popover, in the order made.
std::vector<NSPopover*>& popovers();
bool take_next_item_without_button();

// Calls the global monitors whose mask matches `event` (main thread).
void deliver_to_global_monitors(NSEvent* event);
// Records of what the application did (thread-safe).
void record_activation_policy(NSApplicationActivationPolicy policy);
void record_activation();
void record_default_reopen_handling();

}  // namespace simmac::appkit
