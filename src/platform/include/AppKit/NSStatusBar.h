// Stand-in for AppKit's status bar: the system menu bar's status items and their buttons.
// Everything here is main thread only (the stand-in traps otherwise).
//
// The simulated menu bar runs across the top of the main screen, `thickness` (24) points
// high. Status items sit at its right end, the first one made rightmost and every later
// one to the left of those before it, each as wide as its length (a variable-length item:
// as wide as its button's image plus a margin on either side).
#pragma once

#include <AppKit/NSView.h>
#include <Foundation/Foundation.h>

#include <functional>
#include <memory>
#include <vector>

class NSImage;
class NSStatusItem;

// An action message: what a control sends to its target, made from a member function of
// the target's class. Sending it to a target of another class traps, as an unrecognised
// selector raises in AppKit.
class NSSelector {
 public:
  NSSelector() = default;
  template <typename T>
  NSSelector(void (T::*method)()) : send_([method](NSObject* target, NSObject*) { (cast<T>(target)->*method)(); }) {}
  template <typename T>
  NSSelector(void (T::*method)(NSObject* sender))
      : send_([method](NSObject* target, NSObject* sender) { (cast<T>(target)->*method)(sender); }) {}
  explicit operator bool() const { return static_cast<bool>(send_); }
  void send(NSObject* target, NSObject* sender) const { send_(target, sender); }

 private:
  template <typename T>
  static T* cast(NSObject* target) {
    T* typed = dynamic_cast<T*>(target);
    if (!typed) unrecognized_selector();
    return typed;
  }
  [[noreturn]] static void unrecognized_selector();
  std::function<void(NSObject*, NSObject*)> send_;
};

class NSButton : public NSView, public NSObject {
 public:
  std::shared_ptr<NSImage> image() const { return image_; }
  // Main thread. A status item's button takes the image's width (a variable-length item).
  void setImage(std::shared_ptr<NSImage> image);
  // The target is held weakly, as AppKit's controls hold it. Without a target (or once it
  // is gone) a click sends nothing: the stand-in has no responder chain.
  std::shared_ptr<NSObject> target() const { return target_.lock(); }
  void setTarget(const std::shared_ptr<NSObject>& target) { target_ = target; }
  const NSSelector& action() const { return action_; }
  void setAction(NSSelector action) { action_ = std::move(action); }

  // Not AppKit: what a left click on the button does, as the window server delivers it:
  // sends the action to the target. Main thread.
  void performClick();

 private:
  std::shared_ptr<NSImage> image_;
  std::weak_ptr<NSObject> target_;
  NSSelector action_;
};

// The button of a status item; its window is the item's place in the menu bar, its frame
// in screen points.
class NSStatusBarButton : public NSButton {};

// NSVariableStatusItemLength and NSSquareStatusItemLength.
inline constexpr CGFloat NSVariableStatusItemLength = -1;
inline constexpr CGFloat NSSquareStatusItemLength = -2;

class NSStatusItem : public NSObject {
 public:
  ~NSStatusItem() override;
  // The item's button, owned by the item; may be null (the system gives an item without
  // one, see simmac/window_server.h).
  NSStatusBarButton* button() const { return button_.get(); }
  CGFloat length() const { return length_; }

 private:
  friend class NSStatusBar;
  friend struct NSStatusItemAccess;  // the simulated window server's layout
  NSStatusItem() = default;
  CGFloat length_ = NSVariableStatusItemLength;
  std::unique_ptr<NSStatusBarButton> button_;
  std::unique_ptr<NSWindow> window_;  // the item's place in the menu bar
};

class NSStatusBar {
 public:
  // The menu bar's status area. Main thread.
  static NSStatusBar* systemStatusBar();
  // A new item of `length` points (NSVariableStatusItemLength: as wide as its button).
  // The bar does not keep the item: it stays in the menu bar while the caller holds it.
  // Main thread.
  std::shared_ptr<NSStatusItem> statusItemWithLength(CGFloat length);
  // The menu bar's height in points.
  CGFloat thickness() const { return 24; }

 private:
  NSStatusBar() = default;
};
