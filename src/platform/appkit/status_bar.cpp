// The system status bar: status items, their buttons and their places in the menu bar.
#include <AppKit/AppKit.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "window_server_state.h"

using simmac::appkit::require_main_thread;

namespace {
// Points between the screen's right edge and the first item (the system's own items), and
// on either side of a variable-length item's image.
constexpr CGFloat kRightInset = 8;
constexpr CGFloat kImageMargin = 5;
}  // namespace

void NSSelector::unrecognized_selector() {
  std::fprintf(stderr, "unrecognized selector sent to instance: the target does not implement the action\n");
  std::abort();
}

void NSButton::performClick() {
  require_main_thread("-[NSButton performClick:]");
  // Holding the target here keeps it alive while its action runs. Without a target or an action
  // the click does nothing.
  std::shared_ptr<NSObject> to = target();
  if (to && action_) action_.send(to.get(), this);
}

void NSButton::setImage(std::shared_ptr<NSImage> image) {
  require_main_thread("-[NSButton setImage:]");
  image_ = std::move(image);
  // A variable-length item is as wide as its image, so a new image can move this item's left edge
  // and the items beyond it.
  simmac::appkit::layout_status_items();
}

NSStatusBar* NSStatusBar::systemStatusBar() {
  require_main_thread("+[NSStatusBar systemStatusBar]");
  static NSStatusBar* bar = new NSStatusBar();  // lives for the process
  return bar;
}

std::shared_ptr<NSStatusItem> NSStatusBar::statusItemWithLength(CGFloat length) {
  require_main_thread("-[NSStatusBar statusItemWithLength:]");
  std::shared_ptr<NSStatusItem> item(new NSStatusItem());
  item->length_ = length;
  item->window_ = std::make_unique<NSWindow>();
  // Taking the request also clears it, so the item after this one gets a button again.
  if (!simmac::appkit::take_next_item_without_button()) {
    item->button_ = std::make_unique<NSStatusBarButton>();
    item->button_->setWindow(item->window_.get());
  }
  // The list does not own the item; the caller does, and its destructor takes it out. It must be
  // listed before the layout to get a frame.
  simmac::appkit::status_items().push_back(item.get());
  simmac::appkit::layout_status_items();
  return item;
}

NSStatusItem::~NSStatusItem() {
  require_main_thread("-[NSStatusItem dealloc]");
  // Removed first, so that the layout no longer counts this item and the ones to its left close
  // the gap.
  std::erase(simmac::appkit::status_items(), this);
  simmac::appkit::layout_status_items();
}

namespace simmac::appkit {

// Places the items from right to left in order of creation. On a 1920 by 1080 screen with a 24
// point bar, a first item 28 wide gets x = 1920 - 8 - 28 = 1884 and y = 1080 - 24 = 1056, and the
// next one ends at 1884.
void layout_status_items() {
  const NSSize screen = main_screen_size();
  const CGFloat thickness = NSStatusBar::systemStatusBar()->thickness();
  CGFloat right = screen.width - kRightInset;
  for (NSStatusItem* item : status_items()) {
    CGFloat width = item->length();
    // The square length is a negative constant in AppKit, so it has to be tested before the
    // variable case.
    if (width == NSSquareStatusItemLength) {
      width = thickness;
    } else if (width < 0) {  // variable: as wide as the button's content
      width = 0;
      if (NSStatusBarButton* button = item->button()) {
        const std::shared_ptr<NSImage> image = button->image();
        // An image 18 wide gives 18 + 2 * 5 = 28. A button without an image still takes 10, and an
        // item without a button takes 0.
        width = (image ? image->size().width : 0) + 2 * kImageMargin;
      }
    }
    const NSRect frame{{right - width, screen.height - thickness}, {width, thickness}};
    NSStatusItemAccess::window(item)->setFrame(frame);
    if (NSStatusBarButton* button = item->button()) {
      button->setFrameOrigin(NSPoint{0, 0});
      button->setFrameSize(frame.size);
    }
    right -= width;
  }
}

}  // namespace simmac::appkit
