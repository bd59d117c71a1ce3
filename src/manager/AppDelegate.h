// The manager app's application delegate: the launch steps, the status item with its
// icon, the popover that hosts the popover view, its closing when the user clicks in
// another application, and the answer to a reopen request.
//
// Threads: everything here runs on the main thread (the delegate methods, the button's
// action, the global monitor's handler and the blocks queued on the main queue). No locks.
#pragma once

#include <AppKit/AppKit.h>

#include <functional>
#include <memory>

class AppDelegate final : public NSObject,
                          public NSApplicationDelegate,
                          public NSPopoverDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
 public:
  // Makes the popover's content controller, once, during launch.
  using ContentFactory = std::function<std::shared_ptr<NSViewController>()>;

  // The app's delegate: the popover hosts MenuView with HelperMonitor::shared() in its
  // environment.
  AppDelegate();
  // A delegate whose popover hosts what `makeContent` makes (tests).
  explicit AppDelegate(ContentFactory makeContent);

  // Made with std::make_shared: the monitor's handler refers to the delegate weakly.
  void applicationWillFinishLaunching(const NSNotification& notification) override;
  void applicationDidFinishLaunching(const NSNotification& notification) override;
  // Returns NO: the app opens no window for a reopen request.
  bool applicationShouldHandleReopen(NSApplication* sender, bool hasVisibleWindows) override;

  // The status-item button's action: opens or closes the popover.
  void togglePopover();

  // Whichever way the popover closed, the outside-click monitor goes with it.
  void popoverDidClose(const NSNotification& notification) override;

  // Both null until launch has finished; then set for the life of the process.
  const std::shared_ptr<NSStatusItem>& statusItem() const { return statusItem_; }
  const std::shared_ptr<NSPopover>& popover() const { return popover_; }
  // Whether a global monitor for outside clicks is installed (exactly while shown).
  bool hasOutsideClickMonitor() const { return outsideClickMonitor_ != nullptr; }

 private:
  void setupStatusItem();
  void handleOutsideClick(NSEvent* event);
  void removeOutsideClickMonitor();
  static void closePopover(const std::shared_ptr<NSPopover>& popover);
  static void restoreAccessoryPolicy();

  std::shared_ptr<NSStatusItem> statusItem_;
  std::shared_ptr<NSPopover> popover_;
  // The token of the one global mouse-down monitor while the popover is shown.
  std::shared_ptr<NSObject> outsideClickMonitor_;
  ContentFactory makeContent_;
};
