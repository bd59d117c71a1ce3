// The popover: its content, its window's place below its anchor, showing and closing.
#include <AppKit/AppKit.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "window_server_state.h"

using simmac::appkit::require_main_thread;

namespace {
// Must not return: showRelativeToRect uses the pointers it has checked without testing them again.
[[noreturn]] void raise(const char* reason) {
  std::fprintf(stderr, "NSInternalInconsistencyException: %s\n", reason);
  std::abort();
}

// One missing dimension is enough: 200 by 0 counts as empty.
bool empty(NSSize size) { return size.width <= 0 || size.height <= 0; }
}  // namespace

// The list holds plain pointers, so the destructor has to take this one out again.
NSPopover::NSPopover() {
  require_main_thread("-[NSPopover init]");
  simmac::appkit::popovers().push_back(this);
}

NSPopover::~NSPopover() {
  require_main_thread("-[NSPopover dealloc]");
  std::erase(simmac::appkit::popovers(), this);
  // window_ goes away with the popover, while the view may live on with its controller. A view
  // that has since moved to another window keeps that window.
  if (contentViewController_ && contentViewController_->view()->window() == &window_)
    contentViewController_->view()->setWindow(nullptr);
}

void NSPopover::setContentSize(NSSize size) {
  require_main_thread("-[NSPopover setContentSize:]");
  contentSize_ = size;
  if (contentViewController_) contentViewController_->view()->setFrameSize(size);
}

void NSPopover::setContentViewController(std::shared_ptr<NSViewController> controller) {
  require_main_thread("-[NSPopover setContentViewController:]");
  if (contentViewController_ && contentViewController_->view()->window() == &window_)
    contentViewController_->view()->setWindow(nullptr);
  contentViewController_ = std::move(controller);
  if (!contentViewController_) return;
  // The size comes from the controller's preferred size, else from the view's own frame, else
  // contentSize_ stays. No preferred size and a 300 by 200 view give 300 by 200.
  const NSSize preferred = contentViewController_->preferredContentSize();
  if (!empty(preferred)) {
    contentSize_ = preferred;
  } else if (NSSize own = contentViewController_->view()->frameSize(); !empty(own)) {
    contentSize_ = own;
  }
  contentViewController_->view()->setFrameSize(contentSize_);
  if (shown_) contentViewController_->view()->setWindow(&window_);
}

void NSPopover::showRelativeToRect(NSRect positioningRect, NSView* positioningView, NSRectEdge preferredEdge) {
  require_main_thread("-[NSPopover showRelativeToRect:ofView:preferredEdge:]");
  if (!contentViewController_) raise("NSPopover cannot be shown without a content view controller");
  if (!positioningView || !positioningView->window()) raise("NSPopover positioning view must be in a window");
  // An empty rectangle stands for the whole positioning view.
  if (empty(positioningRect.size)) positioningRect = positioningView->bounds();

  // The anchor in screen points (the views here are not flipped: y grows upwards).
  const NSRect window = positioningView->window()->frame();
  const NSPoint origin = positioningView->frameOrigin();
  // The three origins add up: a window at x 1800, a view at 0 in it and a rectangle at 4 put the
  // anchor at x 1804.
  const NSRect anchor{{window.origin.x + origin.x + positioningRect.origin.x,
                       window.origin.y + origin.y + positioningRect.origin.y},
                      positioningRect.size};
  const NSSize size = contentSize_;
  NSPoint at;
  // The popover touches the chosen edge and is centred along it. For MinY, an anchor at (1800,
  // 1056), 30 wide, and a 300 by 400 popover give x = 1800 + (30 - 300) / 2 = 1665 and y = 1056 -
  // 400 = 656.
  switch (preferredEdge) {
    case NSRectEdgeMinX:
      at = {anchor.origin.x - size.width, anchor.origin.y + (anchor.size.height - size.height) / 2};
      break;
    case NSRectEdgeMaxX:
      at = {anchor.origin.x + anchor.size.width, anchor.origin.y + (anchor.size.height - size.height) / 2};
      break;
    case NSRectEdgeMaxY:
      at = {anchor.origin.x + (anchor.size.width - size.width) / 2, anchor.origin.y + anchor.size.height};
      break;
    case NSRectEdgeMinY:
    default:
      at = {anchor.origin.x + (anchor.size.width - size.width) / 2, anchor.origin.y - size.height};
      break;
  }
  const NSSize screen = simmac::appkit::main_screen_size();
  // Pushed back onto the main screen: at 1920 wide, a 300 wide popover at x 1700 moves to 1620.
  // One larger than the screen lands at 0, because the outer max wins.
  at.x = std::max(0.0, std::min(at.x, screen.width - size.width));
  at.y = std::max(0.0, std::min(at.y, screen.height - size.height));
  window_.setFrame(NSRect{at, size});

  NSView* content = contentViewController_->view();
  content->setFrameOrigin(NSPoint{0, 0});
  content->setFrameSize(size);
  content->setWindow(&window_);
  // Kept so that close_transient_popovers_outside can tell a click on the anchor from one
  // elsewhere.
  positioningWindow_ = positioningView->window();
  shown_ = true;
}

void NSPopover::performClose(NSObject*) {
  require_main_thread("-[NSPopover performClose:]");
  if (!shown_) return;
  // Cleared before the delegate and the observers run: they see a closed popover, and a
  // performClose from inside a callback returns at once.
  shown_ = false;
  positioningWindow_ = nullptr;
  const NSNotification closed(NSPopoverDidCloseNotification, this, {});
  if (auto d = delegate()) d->popoverDidClose(closed);
  NSNotificationCenter::defaultCenter()->postNotification(closed);
}
