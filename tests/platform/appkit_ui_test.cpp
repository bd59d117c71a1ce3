// The AppKit stand-in's status bar, popover, global monitors and window-server routing.
#include <AppKit/AppKit.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "appkit_fixtures.h"
#include "simmac/simmac.h"
#include "simmac/window_server.h"
#include "support/temp_dir.h"

namespace {

using appkit_test::RecordingController;

constexpr double kScreenWidth = 1440, kScreenHeight = 900;  // the default main screen, points

class AppKitUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simmac::reset_to_default();
    simmac::set_cursor_animated(false);
    // An image's size in points is its pixels times 72 over its resolution: 36 * 72 / 144 = 18.
    ASSERT_TRUE(appkit_test::write_icon_png(dir_.path() + "/icon.png", 36, 144));
    icon_ = NSImage::imageWithContentsOfFile(dir_.path() + "/icon.png");
    ASSERT_TRUE(icon_);
  }

  // An item with the icon, and a transient popover of `size` whose controller prefers it.
  void make_item_and_popover(NSSize size = {300, 240}) {
    item_ = NSStatusBar::systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);
    // A fatal assertion in a helper ends the helper alone; the calling test carries on with
    // whatever members were set by then.
    ASSERT_NE(item_->button(), nullptr);
    item_->button()->setImage(icon_);
    popover_ = std::make_shared<NSPopover>();
    // The height differs from the default controller's 240, so a test can tell which of the two
    // sizes the popover took.
    popover_->setContentSize({300, 220});
    popover_->setBehavior(NSPopoverBehaviorTransient);
    controller_ = std::make_shared<RecordingController>(size);
    // Comes after setContentSize on purpose: a controller with a preferred size replaces the one
    // set above, while one that prefers 0 by 0 leaves it.
    popover_->setContentViewController(controller_);
  }
  void show() {
    // The minimum y edge is the lower one in upward coordinates, so the popover hangs below the
    // button.
    popover_->showRelativeToRect(item_->button()->bounds(), item_->button(), NSRectEdgeMinY);
  }

  testing_support::TempDir dir_;
  std::shared_ptr<NSImage> icon_;
  std::shared_ptr<NSStatusItem> item_;
  std::shared_ptr<NSPopover> popover_;
  std::shared_ptr<RecordingController> controller_;
};

TEST_F(AppKitUiTest, ImageSizeFollowsTheFilesResolutionAndUnreadableFilesGiveNone) {
  EXPECT_EQ(icon_->size().width, 18);  // 36 pixels at 144 dots an inch
  EXPECT_EQ(icon_->size().height, 18);
  EXPECT_FALSE(icon_->isTemplate());
  ASSERT_TRUE(appkit_test::write_icon_png(dir_.path() + "/plain.png", 20, 72));
  EXPECT_EQ(NSImage::imageWithContentsOfFile(dir_.path() + "/plain.png")->size().width, 20);
  EXPECT_EQ(NSImage::imageWithContentsOfFile(dir_.path() + "/missing.png"), nullptr);
  FILE* f = std::fopen((dir_.path() + "/damaged.png").c_str(), "wb");
  // Starts with the genuine PNG signature, so a loader that looked no further than the first bytes
  // would wrongly accept it.
  std::fputs("\x89PNG\r\n\x1a\n not really", f);
  std::fclose(f);
  EXPECT_EQ(NSImage::imageWithContentsOfFile(dir_.path() + "/damaged.png"), nullptr);
}

TEST_F(AppKitUiTest, NamedImagesComeFromTheMainBundleOnceAndKeepTheirTemplateFlag) {
  // The file goes into the bundle's resource folder, not a temporary one, so the process id keeps
  // parallel runs from meeting on one name.
  const std::string name = "AppKitUiTestIcon" + std::to_string(getpid());
  // This miss must not be remembered, because the same name has to be found once the file exists.
  EXPECT_EQ(NSImage::imageNamed(name), nullptr);  // no such asset yet
  const std::string file = NSBundle::mainBundle()->resourcePath() + "/" + name + ".png";
  ASSERT_TRUE(appkit_test::write_icon_png(file, 36, 144));
  std::shared_ptr<NSImage> image = NSImage::imageNamed(name);
  // Removed ahead of the assertion so that a failure leaves no file behind, and so that the later
  // lookups cannot be reading it from disk.
  std::remove(file.c_str());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size().width, 18);
  image->setTemplate(true);
  EXPECT_EQ(NSImage::imageNamed(name), image);  // the same object, file gone or not
  // Both lookups return one shared object, so a flag set through the first pointer shows through
  // the second.
  EXPECT_TRUE(NSImage::imageNamed(name)->isTemplate());
}

TEST_F(AppKitUiTest, StatusItemsSitAtTheRightOfTheMenuBarNewestLeftmost) {
  auto first = NSStatusBar::systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);
  first->button()->setImage(icon_);
  auto second = NSStatusBar::systemStatusBar()->statusItemWithLength(40);
  // Frames are listed in order of creation, not from left to right: index 0 is the older item,
  // which sits further right.
  const std::vector<NSRect> frames = simmac::status_item_frames();
  ASSERT_EQ(frames.size(), 2u);
  // Variable length: the 18-point image plus a margin each side; at the bar's top, 24 high.
  EXPECT_EQ(frames[0].size.width, 28);
  EXPECT_EQ(frames[0].size.height, 24);
  EXPECT_EQ(frames[0].origin.y, kScreenHeight - 24);
  EXPECT_LE(frames[0].origin.x + frames[0].size.width, kScreenWidth);
  // Together with the line above this accepts a right edge above 1400 and up to 1440, without
  // fixing the exact gap at the screen's edge.
  EXPECT_GT(frames[0].origin.x + frames[0].size.width, kScreenWidth - 40);
  EXPECT_EQ(frames[1].size.width, 40);
  // The newer item's right edge touches the older one's left edge, with no gap between them.
  EXPECT_EQ(frames[1].origin.x + frames[1].size.width, frames[0].origin.x);
  // The button fills the item: its bounds, in the item's window.
  EXPECT_EQ(first->button()->bounds().size.width, 28);
  EXPECT_EQ(first->button()->window()->frame().origin.x, frames[0].origin.x);
  // An item given up leaves the bar, and the others close up.
  first.reset();
  const std::vector<NSRect> after = simmac::status_item_frames();
  ASSERT_EQ(after.size(), 1u);
  // The remaining item is 40 wide where the lost one was 28, so right edges are compared, not
  // origins.
  EXPECT_EQ(after[0].origin.x + after[0].size.width, frames[0].origin.x + frames[0].size.width);
}

TEST_F(AppKitUiTest, SystemMayGiveAnItemWithoutAButton) {
  // The setting is spent on one item: the first one made afterwards lacks a button and the next
  // has one again.
  simmac::set_next_status_item_without_button(true);
  auto bare = NSStatusBar::systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);
  EXPECT_EQ(bare->button(), nullptr);
  auto next = NSStatusBar::systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);
  EXPECT_NE(next->button(), nullptr);
  // Index 0 is the item without a button, and the click reports that there was nothing to press.
  EXPECT_FALSE(simmac::click_status_item(0));
}

TEST_F(AppKitUiTest, PopoverTakesTheControllersSizeAndHangsBelowItsAnchorOnScreen) {
  make_item_and_popover({300, 240});
  // Read before showing, because the size is taken over when the controller is set and does not
  // wait for the popover to appear.
  EXPECT_EQ(popover_->contentSize().width, 300);
  EXPECT_EQ(popover_->contentSize().height, 240);  // the controller's, not the 220 set before
  EXPECT_FALSE(popover_->isShown());
  show();
  ASSERT_TRUE(popover_->isShown());
  const NSRect anchor = item_->button()->window()->frame();
  const NSRect frame = popover_->windowFrame();
  EXPECT_EQ(frame.size.width, 300);
  EXPECT_EQ(frame.size.height, 240);
  // Screen coordinates grow upward, so the top edge is the origin plus the height, and the
  // anchor's origin is the lower edge of the menu bar.
  EXPECT_EQ(frame.origin.y + frame.size.height, anchor.origin.y);  // its top at the menu bar's bottom
  EXPECT_EQ(frame.origin.x + frame.size.width, kScreenWidth);      // moved left to stay on screen
  // The content view is in the popover's window, whose frame it is.
  NSView* view = popover_->contentViewController()->view();
  ASSERT_NE(view->window(), nullptr);
  EXPECT_EQ(view->window()->frame().origin.x, frame.origin.x);
  EXPECT_EQ(view->frameSize().height, 240);
  // The window server's own record of the shown popover has to agree with the frame the popover
  // reports.
  EXPECT_EQ(simmac::shown_popover_frame()->origin.y, frame.origin.y);
}

TEST_F(AppKitUiTest, PopoverWithoutPreferredSizeKeepsItsContentSize) {
  // A size of 0 by 0 stands for no preference, so the 220 set earlier holds, and the view already
  // has that height before it is shown.
  make_item_and_popover({0, 0});
  EXPECT_EQ(popover_->contentSize().height, 220);
  EXPECT_EQ(controller_->view()->frameSize().height, 220);
}

class CloseRecorder : public NSPopoverDelegate {
 public:
  void popoverDidClose(const NSNotification&) override { ++closes; }
  int closes = 0;
};

// Closes three times: before showing, while shown and again afterwards. The middle call alone may
// reach the delegate, so the count goes 0, 1, 1.
TEST_F(AppKitUiTest, CloseTellsTheDelegateOnceAndOnlyWhenShown) {
  make_item_and_popover();
  auto recorder = std::make_shared<CloseRecorder>();
  popover_->setDelegate(recorder);
  popover_->performClose(nullptr);
  EXPECT_EQ(recorder->closes, 0);
  show();
  popover_->performClose(nullptr);
  EXPECT_FALSE(popover_->isShown());
  EXPECT_EQ(recorder->closes, 1);
  popover_->performClose(nullptr);
  EXPECT_EQ(recorder->closes, 1);
}

TEST_F(AppKitUiTest, ClicksOnThePopoverReachItsViewInFlippedPoints) {
  make_item_and_popover();
  show();
  const NSRect frame = popover_->windowFrame();
  // 10 points from the left, 30 from the top.
  EXPECT_EQ(simmac::click_at({frame.origin.x + 10, frame.origin.y + frame.size.height - 30}, simmac::MouseButton::kLeft),
            simmac::ClickTarget::kPopover);
  // These are already view coordinates, so they arrive unchanged. The screen click above is
  // converted: its point lies 240 - 30 = 210 above the popover's lower edge, which is y 30 counted
  // down from the top.
  ASSERT_TRUE(simmac::click_popover({150, 200}));
  const auto& clicks = controller_->recording().clicks;
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].x, 10);
  EXPECT_EQ(clicks[0].y, 30);
  EXPECT_EQ(clicks[1].x, 150);
  EXPECT_EQ(clicks[1].y, 200);
  EXPECT_TRUE(popover_->isShown());
  popover_->performClose(nullptr);
  // With the popover closed there is no view to receive a point, and the call returns false.
  EXPECT_FALSE(simmac::click_popover({150, 200}));
}

class Target : public NSObject {
 public:
  void clicked() { ++clicks; }
  int clicks = 0;
};

TEST_F(AppKitUiTest, StatusItemClickSendsTheActionToTheTargetWhileItLives) {
  make_item_and_popover();
  auto target = std::make_shared<Target>();
  item_->button()->setTarget(target);
  item_->button()->setAction(&Target::clicked);
  EXPECT_TRUE(simmac::click_status_item(0));
  EXPECT_EQ(target->clicks, 1);
  // A right click there is no button click.
  const NSRect f = simmac::status_item_frames()[0];
  // The result names what lay under the pointer, not whether an action was sent: a right click
  // still reports the status item while the count stays at 1.
  EXPECT_EQ(simmac::click_at({f.origin.x + 1, f.origin.y + 1}, simmac::MouseButton::kRight),
            simmac::ClickTarget::kStatusItem);
  EXPECT_EQ(target->clicks, 1);
  target.reset();  // held weakly: a click now sends nothing
  // Still true, because the item itself was there to be clicked; it is the sending that is
  // skipped.
  EXPECT_TRUE(simmac::click_status_item(0));
}

TEST_F(AppKitUiTest, TransientPopoverClosesOnClicksInTheAppOutsideItAndItsAnchorOnly) {
  make_item_and_popover();
  // Gives a place inside this application that is neither the popover nor its anchor, which is
  // what the last click needs.
  auto other = NSStatusBar::systemStatusBar()->statusItemWithLength(30);
  show();
  const NSRect anchor = simmac::status_item_frames()[0];
  simmac::click_at({anchor.origin.x + 2, anchor.origin.y + 2}, simmac::MouseButton::kRight);
  EXPECT_TRUE(popover_->isShown());  // its anchor: the app decides
  const NSRect frame = popover_->windowFrame();
  simmac::click_at({frame.origin.x + 5, frame.origin.y + 5}, simmac::MouseButton::kLeft);
  EXPECT_TRUE(popover_->isShown());
  // Another application's click: the window server does not close it (global monitors may).
  simmac::click_at({100, 100}, simmac::MouseButton::kLeft);
  EXPECT_TRUE(popover_->isShown());
  const NSRect second = simmac::status_item_frames()[1];
  // Of the four clicks this is the one that hits this application outside both the popover and its
  // anchor, so it alone closes the popover.
  simmac::click_at({second.origin.x + 2, second.origin.y + 2}, simmac::MouseButton::kLeft);
  EXPECT_FALSE(popover_->isShown());
}

// One row for each event type sent: the name labels a failure, and the flag says whether the type
// is in the monitor's mask of left and right mouse-downs.
struct EventCase {
  const char* name;
  NSEventType type;
  bool reaches_mouse_down_monitor;
};

TEST_F(AppKitUiTest, GlobalMonitorsSeeMatchingEventsOfOtherApplicationsOnly) {
  make_item_and_popover();
  std::vector<NSEventType> seen;
  std::vector<NSPoint> locations;
  // The handler refers to this test's local vectors, so the monitor has to be removed before they
  // go out of scope.
  auto token = NSEvent::addGlobalMonitorForEventsMatchingMask(
      NSEventMaskLeftMouseDown | NSEventMaskRightMouseDown, [&](NSEvent* e) {
        seen.push_back(e->type());
        locations.push_back(NSEvent::mouseLocation());
      });
  ASSERT_TRUE(token);
  EXPECT_EQ(simmac::global_monitor_count(), 1u);
  const EventCase cases[] = {
      {"left_down", NSEventTypeLeftMouseDown, true},   {"right_down", NSEventTypeRightMouseDown, true},
      {"left_up", NSEventTypeLeftMouseUp, false},      {"right_up", NSEventTypeRightMouseUp, false},
      {"other_down", NSEventTypeOtherMouseDown, false}, {"other_up", NSEventTypeOtherMouseUp, false},
      {"key_down", NSEventTypeKeyDown, false},          {"key_up", NSEventTypeKeyUp, false},
  };
  for (const EventCase& c : cases) {
    // Emptied for each row so that the size below counts this event alone; locations is left to
    // grow, and its last entry is checked after the loop.
    seen.clear();
    simmac::send_event_to_other_application(c.type, {200, 300});
    EXPECT_EQ(seen.size(), c.reaches_mouse_down_monitor ? 1u : 0u) << c.name;
  }
  // The mouse moved to the event's place before the handler read it.
  ASSERT_FALSE(locations.empty());
  EXPECT_EQ(locations.back().x, 200);
  EXPECT_EQ(locations.back().y, 300);

  // Clicks that the window server gives to this application never reach a global monitor.
  seen.clear();
  show();
  const NSRect frame = popover_->windowFrame();
  simmac::click_at({frame.origin.x + 5, frame.origin.y + 5}, simmac::MouseButton::kLeft);
  simmac::click_status_item(0);
  EXPECT_TRUE(seen.empty());
  // A whole click in another application: its mouse-down only.
  simmac::click_at({100, 100}, simmac::MouseButton::kRight);
  EXPECT_EQ(seen, std::vector<NSEventType>{NSEventTypeRightMouseDown});

  NSEvent::removeMonitor(token);
  // Removing a token twice must do no harm, so a caller need not track whether it has already done
  // so.
  NSEvent::removeMonitor(token);  // again: ignored
  EXPECT_EQ(simmac::global_monitor_count(), 0u);
  seen.clear();
  simmac::send_event_to_other_application(NSEventTypeLeftMouseDown, {200, 300});
  EXPECT_TRUE(seen.empty());
}

TEST_F(AppKitUiTest, MouseLocationIsInScreenPointsFromTheBottomLeft) {
  simmac::set_cursor_position(100, 50);  // the display space: from the top left, y down
  EXPECT_EQ(NSEvent::mouseLocation().x, 100);
  // The y axis is turned over at the screen's height: 900 - 50 = 850.
  EXPECT_EQ(NSEvent::mouseLocation().y, kScreenHeight - 50);
  // The way back: 800 points up from the bottom is 900 - 800 = 100 down from the top.
  simmac::move_mouse({300, 800});
  EXPECT_EQ(simmac::cursor_position().y, 100);
}

TEST_F(AppKitUiTest, CallsFromOtherThreadsRunOnTheMainThreadAndWaitForIt) {
  make_item_and_popover();
  auto target = std::make_shared<Target>();
  item_->button()->setTarget(target);
  item_->button()->setAction(&Target::clicked);
  // A default id matches no running thread, so the comparison at the end also fails if the handler
  // was never called.
  std::thread::id handler_thread;
  auto token = NSEvent::addGlobalMonitorForEventsMatchingMask(
      NSEventMaskLeftMouseDown, [&](NSEvent*) { handler_thread = std::this_thread::get_id(); });
  int clicks_seen_after_return = -1;
  // The main thread has to keep its run loop turning here: the calls wait for it, so simply
  // joining the thread would never return.
  appkit_test::drive_from_another_thread([&] {
    simmac::click_status_item(0);
    clicks_seen_after_return = target->clicks;  // the click has run when the call returns
    simmac::send_event_to_other_application(NSEventTypeLeftMouseDown, {10, 10});
  });
  EXPECT_EQ(clicks_seen_after_return, 1);
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
  NSEvent::removeMonitor(token);
}

TEST_F(AppKitUiTest, ScreenPictureShowsTheTemplateIconInTheBarsColourAndThePopover) {
  make_item_and_popover();
  icon_->setTemplate(true);
  const std::string path = dir_.path() + "/screen.png";
  ASSERT_TRUE(simmac::write_screen_png(path));
  cairo_surface_t* bar = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(bar), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(bar), 960);   // 480 points at 2x
  EXPECT_EQ(cairo_image_surface_get_height(bar), 48);   // the menu bar alone
  // Takes a place in points and doubles it for the 2x picture. The stride is in bytes, so the row
  // is found on the byte pointer before the cast to 32-bit pixels. The mask drops the top byte and
  // leaves red, green and blue.
  auto pixel = [](cairo_surface_t* s, double x_pt, double y_pt) {
    // Cairo wants pending drawing flushed before its pixel memory is read directly.
    cairo_surface_flush(s);
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                        static_cast<int>(y_pt * 2) * cairo_image_surface_get_stride(s));
    return row[static_cast<int>(x_pt * 2)] & 0xFFFFFF;
  };
  const NSRect item = simmac::status_item_frames()[0];
  // The picture covers the rightmost 480 points, so its left edge is at screen x 1440 - 480 = 960,
  // which is taken off every screen x below.
  const double left = kScreenWidth - 480;
  // The item's middle, halfway down the 24-point bar, falls inside the icon's opaque disc.
  const double icon_x = item.origin.x - left + item.size.width / 2, icon_y = 12;
  EXPECT_LT(pixel(bar, icon_x, icon_y) & 0xFF, 0x40u);               // dark: the template's colour
  // The item is 28 wide, so 20 points left of its middle is 6 points beyond its edge. The mask
  // picks the blue byte, enough to tell dark from light.
  EXPECT_GT(pixel(bar, icon_x - 20, icon_y) & 0xFF, 0xE0u);          // the bar beside it
  cairo_surface_destroy(bar);

  show();
  ASSERT_TRUE(simmac::write_screen_png(path));
  cairo_surface_t* open = cairo_image_surface_create_from_png(path.c_str());
  // The picture grows while a popover is open: 24 of bar, 240 of popover and 16 below it, at two
  // pixels a point, make 560 rows.
  EXPECT_EQ(cairo_image_surface_get_height(open), (24 + 240 + 16) * 2);
  const NSRect frame = popover_->windowFrame();
  // Turns the popover's top left into picture coordinates: its top is at the bar's bottom, 876, so
  // py is 900 - 876 = 24.
  const double px = frame.origin.x - left, py = kScreenHeight - (frame.origin.y + frame.size.height);
  // An offset of 150 by 120 is the middle of the 300 by 240 popover.
  EXPECT_EQ(pixel(open, px + 150, py + 120), 0xFF0000u);  // the content view's red
  EXPECT_NE(pixel(open, px - 10, py + 120), 0xFF0000u);   // outside the popover
  cairo_surface_destroy(open);
}

TEST_F(AppKitUiTest, UserInterfaceCallsOffTheMainThreadTrap) {
  // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
  // bare fork, which suits statements that start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { NSStatusBar::systemStatusBar(); }).join(), "main thread");
  // Constructing a popover is enough to trap; no method has to be called on it.
  EXPECT_DEATH(std::thread([] { NSPopover popover; }).join(), "main thread");
}

TEST_F(AppKitUiTest, ShowingWithoutContentOrAnchorWindowRaises) {
  make_item_and_popover();
  // Has no controller but is given a valid anchor, so the missing content is the one thing wrong.
  // Below it is the reverse: a complete popover with a view that is in no window.
  NSPopover bare;
  EXPECT_DEATH(bare.showRelativeToRect(item_->button()->bounds(), item_->button(), NSRectEdgeMinY),
               "content view controller");
  NSView loose;
  EXPECT_DEATH(popover_->showRelativeToRect(NSRect{}, &loose, NSRectEdgeMinY), "in a window");
}

}  // namespace
