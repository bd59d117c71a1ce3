// The application object's launch, activation, reopen and termination.
#include <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>
#include <cstdlib>

#include "simmac/window_server.h"
#include "window_server_state.h"

using simmac::appkit::require_main_thread;

NSApplicationActivationPolicy NSApplication::activationPolicy() const {
  require_main_thread("-[NSApplication activationPolicy]");
  return policy_;
}

bool NSApplication::setActivationPolicy(NSApplicationActivationPolicy policy) {
  require_main_thread("-[NSApplication setActivationPolicy:]");
  // An unknown value changes neither the stored policy nor the recorded one.
  if (policy != NSApplicationActivationPolicyRegular && policy != NSApplicationActivationPolicyAccessory &&
      policy != NSApplicationActivationPolicyProhibited)
    return false;
  policy_ = policy;
  simmac::appkit::record_activation_policy(policy);
  return true;
}

void NSApplication::activateIgnoringOtherApps(bool) {
  require_main_thread("-[NSApplication activateIgnoringOtherApps:]");
  active_ = true;
  simmac::appkit::record_activation();
}

bool NSApplication::isActive() const {
  require_main_thread("-[NSApplication isActive]");
  return active_;
}

void NSApplication::run() {
  require_main_thread("-[NSApplication run]");
  // A nested call returns at once, so the launch notifications are not sent again.
  if (running_) return;
  running_ = true;
  // The delegate is fetched anew for each notification, so one replaced during the first callback
  // gets the second.
  if (auto d = delegate()) d->applicationWillFinishLaunching(NSNotification(NSApplicationWillFinishLaunchingNotification, this, {}));
  if (auto d = delegate()) d->applicationDidFinishLaunching(NSNotification(NSApplicationDidFinishLaunchingNotification, this, {}));
  // Blocks until the run loop is stopped; a later run then starts over, launch notifications
  // included.
  CFRunLoopRun();
  running_ = false;
}

void NSApplication::terminate(NSObject*) {
  require_main_thread("-[NSApplication terminate:]");
  // The delegate must finish its clean-up inside this callback: std::exit below never returns, so
  // no code after a call of terminate runs.
  if (auto d = delegate()) d->applicationWillTerminate(NSNotification(NSApplicationWillTerminateNotification, this, {}));
  std::fflush(nullptr);
  std::exit(0);
}

// The window server's way in: a reopen request.
struct NSApplicationAccess {
  // One shown popover is enough to report visible windows to the delegate. When the delegate
  // answers true, or there is none, the default handling is only recorded; nothing is opened here.
  static void reopen(NSApplication* app) {
    bool visible = false;
    for (NSPopover* popover : simmac::appkit::popovers()) visible = visible || popover->isShown();
    std::shared_ptr<NSApplicationDelegate> d = app->delegate();
    const bool handle = d ? d->applicationShouldHandleReopen(app, visible) : true;
    if (handle) simmac::appkit::record_default_reopen_handling();
  }
};

namespace simmac {
void send_reopen_request() {
  // Makes the application first if none exists yet.
  appkit::run_on_main([] { NSApplicationAccess::reopen(NSApplication::sharedApplication()); });
}
}  // namespace simmac
