// Stand-in for AppKit's popover. Main thread only (the stand-in traps otherwise).
//
// The popover's window is as large as its content size and hangs from the positioning
// rectangle's edge: with the preferred edge min-Y below it (its top at the rectangle's
// bottom), centred on the rectangle horizontally and moved inwards as far as needed to stay
// on the main screen. The content view controller's view fills the window.
#pragma once

#include <AppKit/NSView.h>
#include <Foundation/Foundation.h>

#include <memory>

// NSRectEdge.
typedef NSUInteger NSRectEdge;
inline constexpr NSRectEdge NSRectEdgeMinX = 0;
inline constexpr NSRectEdge NSRectEdgeMinY = 1;
inline constexpr NSRectEdge NSRectEdgeMaxX = 2;
inline constexpr NSRectEdge NSRectEdgeMaxY = 3;

// NSPopoverBehavior.
typedef NSInteger NSPopoverBehavior;
inline constexpr NSPopoverBehavior NSPopoverBehaviorApplicationDefined = 0;
// The popover closes itself when the user interacts with the application outside it: in
// the simulated window server, a mouse-down delivered to this application outside the
// popover's window and outside its positioning view's window.
inline constexpr NSPopoverBehavior NSPopoverBehaviorTransient = 1;
inline constexpr NSPopoverBehavior NSPopoverBehaviorSemitransient = 2;

// Never destroyed, as the system's string constants (see AppKit.h).
inline const NSNotificationName& NSPopoverDidCloseNotification =
    *new NSNotificationName("NSPopoverDidCloseNotification");

class NSPopover;

// The popover delegate protocol, as far as it is used. Called on the main thread.
class NSPopoverDelegate {
 public:
  virtual ~NSPopoverDelegate() = default;
  // After the popover closed, whichever way it closed.
  virtual void popoverDidClose(const NSNotification& notification) { (void)notification; }
};

class NSPopover : public NSObject, public std::enable_shared_from_this<NSPopover> {
 public:
  NSPopover();
  ~NSPopover() override;

  // The content size in points. Zero until set or until a content view controller is
  // attached; setting it while a controller is attached resizes the controller's view.
  NSSize contentSize() const { return contentSize_; }
  void setContentSize(NSSize size);

  NSPopoverBehavior behavior() const { return behavior_; }
  void setBehavior(NSPopoverBehavior behavior) { behavior_ = behavior; }

  // The controller of the popover's content, held strongly. Attaching one makes the
  // popover take its preferred content size when it gives one (as a hosting controller
  // gives its view's size), else its view's frame size when that is not empty.
  std::shared_ptr<NSViewController> contentViewController() const { return contentViewController_; }
  void setContentViewController(std::shared_ptr<NSViewController> controller);

  // Held weakly, as AppKit holds it.
  std::shared_ptr<NSPopoverDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<NSPopoverDelegate>& delegate) { delegate_ = delegate; }

  // Shows the popover relative to `positioningRect` in `positioningView`'s coordinates
  // (null or empty rectangle: the view's bounds) on `preferredEdge`. Traps, as AppKit
  // raises, without a content view controller, or when the view is null or in no window.
  // While shown, showing again moves it to the new anchor.
  void showRelativeToRect(NSRect positioningRect, NSView* positioningView, NSRectEdge preferredEdge);
  bool isShown() const { return shown_; }
  // Closes the popover when it is shown (the popover delegate's popoverDidClose: and the
  // did-close notification follow at once); nothing when it is closed.
  void performClose(NSObject* sender);
  void close() { performClose(nullptr); }

  // Not AppKit: the popover's window frame in screen points while shown.
  NSRect windowFrame() const { return window_.frame(); }
  // Not AppKit: the positioning view's window, while shown.
  NSWindow* positioningWindow() const { return positioningWindow_; }

 private:
  NSSize contentSize_{};
  NSPopoverBehavior behavior_ = NSPopoverBehaviorApplicationDefined;
  std::shared_ptr<NSViewController> contentViewController_;
  std::weak_ptr<NSPopoverDelegate> delegate_;
  bool shown_ = false;
  NSWindow window_;
  NSWindow* positioningWindow_ = nullptr;  // the anchor's window, owned by the anchor's owner
};
