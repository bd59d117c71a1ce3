#include "manager/AppDelegate.h"

#include <SwiftUI/SwiftUI.h>
#include <dispatch/dispatch.h>

#include "manager/HelperMonitor.h"
#include "manager/MenuView.h"

namespace {
// The popover's content size given at creation, in points; the hosted view then gives its
// own size once attached.
constexpr NSSize kPopoverContentSize{300, 220};
// Left and right mouse-downs in other applications.
constexpr NSEventMask kOutsideClickMask = NSEventMaskLeftMouseDown | NSEventMaskRightMouseDown;  // 0xA
// After a reopen request, the accessory policy is applied again this much later.
constexpr int64_t kRestorePolicyDelayNs = 100 * NSEC_PER_MSEC;
}  // namespace

// The popover's content: MenuView with the shared supervisor as its environment object,
// made when the popover is set up (after its content size has been given).
AppDelegate::AppDelegate()
    : AppDelegate([]() -> std::shared_ptr<NSViewController> {
        return std::make_shared<SwiftUI::NSHostingController<SwiftUI::AnyView>>(
            SwiftUI::AnyView(MenuView{}).environmentObject(HelperMonitor::shared()));
      }) {}

AppDelegate::AppDelegate(ContentFactory makeContent) : makeContent_(std::move(makeContent)) {}

void AppDelegate::applicationWillFinishLaunching(const NSNotification&) {
  NSLog("%s", "applicationWillFinishLaunching");
  NSApplication::sharedApplication()->setActivationPolicy(NSApplicationActivationPolicyAccessory);
}

void AppDelegate::applicationDidFinishLaunching(const NSNotification&) {
  NSLog("%s", "applicationDidFinishLaunching");
  NSApplication::sharedApplication()->setActivationPolicy(NSApplicationActivationPolicyAccessory);
  setupStatusItem();
}

bool AppDelegate::applicationShouldHandleReopen(NSApplication*, bool) {
  NSLog("%s", "applicationShouldHandleReopen");
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kRestorePolicyDelayNs), dispatch_get_main_queue(),
                 [] { restoreAccessoryPolicy(); });
  return false;
}

void AppDelegate::setupStatusItem() {
  statusItem_ = NSStatusBar::systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);
  if (NSStatusBarButton* button = statusItem_->button()) {
    button->setImage(NSImage::imageNamed("MenuBarIcon"));
    if (std::shared_ptr<NSImage> image = button->image()) image->setTemplate(true);
    button->setAction(&AppDelegate::togglePopover);
    button->setTarget(shared_from_this());
  }
  // Made also when the item has no button.
  auto popover = std::make_shared<NSPopover>();
  popover->setContentSize(kPopoverContentSize);
  popover->setBehavior(NSPopoverBehaviorTransient);
  popover->setContentViewController(makeContent_());
  popover->setDelegate(shared_from_this());
  popover_ = std::move(popover);
}

void AppDelegate::togglePopover() {
  if (!statusItem_ || !statusItem_->button() || !popover_) return;
  if (popover_->isShown()) {
    popover_->performClose(nullptr);
    return;
  }
  NSStatusBarButton* button = statusItem_->button();
  popover_->showRelativeToRect(button->bounds(), button, NSRectEdgeMinY);
  NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
  removeOutsideClickMonitor();  // at most one, whatever happened before
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  outsideClickMonitor_ = NSEvent::addGlobalMonitorForEventsMatchingMask(kOutsideClickMask, [weak](NSEvent* event) {
    if (std::shared_ptr<AppDelegate> self = weak.lock()) self->handleOutsideClick(event);
  });
}

void AppDelegate::handleOutsideClick(NSEvent*) {
  if (!popover_ || !popover_->isShown()) return;
  // Where the mouse is now, not where the event says.
  const NSPoint location = NSEvent::mouseLocation();
  const std::shared_ptr<NSViewController> content = popover_->contentViewController();
  NSWindow* window = content ? content->view()->window() : nullptr;
  if (!window) return;
  if (!CGRectContainsPoint(window->frame(), location)) {
    std::shared_ptr<NSPopover> popover = popover_;  // held until the block has run
    dispatch_async(dispatch_get_main_queue(), [popover] { closePopover(popover); });
  }
}

void AppDelegate::popoverDidClose(const NSNotification&) { removeOutsideClickMonitor(); }

void AppDelegate::removeOutsideClickMonitor() {
  if (!outsideClickMonitor_) return;
  NSEvent::removeMonitor(outsideClickMonitor_);
  outsideClickMonitor_.reset();
}

void AppDelegate::closePopover(const std::shared_ptr<NSPopover>& popover) { popover->performClose(nullptr); }

void AppDelegate::restoreAccessoryPolicy() {
  NSApplication::sharedApplication()->setActivationPolicy(NSApplicationActivationPolicyAccessory);
}
