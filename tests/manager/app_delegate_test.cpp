// The app delegate's launch, status item, popover toggle, outside-click closing and reopen
// answer, driven through the simulated window server as a user would.
#include <dispatch/dispatch.h>

#include "app_delegate_fixture.h"

namespace {

using simmac::MouseButton;

std::vector<std::string> log_lines() { return simmac::system_log(); }

TEST_F(LaunchedAppDelegate, LaunchLogsBareLinesSetsAccessoryTwiceAndMakesTheItemWithTheTemplateIcon) {
  // Only entries past this count are checked, so earlier policy changes do not matter: with 3
  // entries here, launch must add exactly entries 3 and 4.
  const size_t policies = simmac::activation_policy_history().size();
  EXPECT_EQ(delegate_, nullptr);
  launch();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"applicationWillFinishLaunching", "applicationDidFinishLaunching"}));
  const auto history = simmac::activation_policy_history();
  ASSERT_EQ(history.size(), policies + 2);
  EXPECT_EQ(history[policies].policy, NSApplicationActivationPolicyAccessory);
  EXPECT_EQ(history[policies + 1].policy, NSApplicationActivationPolicyAccessory);
  ASSERT_NE(delegate_->statusItem(), nullptr);
  EXPECT_EQ(delegate_->statusItem()->length(), NSVariableStatusItemLength);
  NSStatusBarButton* button = delegate_->statusItem()->button();
  ASSERT_NE(button, nullptr);
  ASSERT_NE(button->image(), nullptr);  // MenuBarIcon.png beside the test: its bundle
  EXPECT_TRUE(button->image()->isTemplate());
  EXPECT_EQ(button->image()->size().width, 18);
  ASSERT_NE(delegate_->popover(), nullptr);
  EXPECT_EQ(delegate_->popover()->behavior(), NSPopoverBehaviorTransient);
  EXPECT_EQ(delegate_->popover()->contentSize().height, 240);  // 220 given, then the hosted view's
  EXPECT_FALSE(delegate_->popover()->isShown());
  EXPECT_FALSE(delegate_->hasOutsideClickMonitor());
}

// Each round opens with one click and closes with the next, so a monitor that survived a close
// would upset the counts, which must return to 1 and then 0.
TEST_F(LaunchedAppDelegate, StatusItemTogglesThePopoverWithOneMonitorOnlyWhileShown) {
  launch();
  const int activations = simmac::activation_count();
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(simmac::click_status_item(0));
    EXPECT_TRUE(delegate_->popover()->isShown()) << round;
    EXPECT_EQ(monitors(), 1u) << round;
    // Only the opening click may activate the app: round 0 expects activations + 1 and round 4
    // activations + 5, although four closing clicks lie between.
    EXPECT_EQ(simmac::activation_count(), activations + round + 1);
    const NSRect item = simmac::status_item_frames()[0];
    // Screen y grows upwards, so the popover's top edge (origin plus height) must meet the item's
    // bottom edge (its origin).
    EXPECT_EQ(frame().origin.y + frame().size.height, item.origin.y);  // below the menu bar
    ASSERT_TRUE(simmac::click_status_item(0));
    EXPECT_FALSE(delegate_->popover()->isShown()) << round;
    EXPECT_EQ(monitors(), 0u) << round;
  }
}

TEST_F(LaunchedAppDelegate, OutsideClickClosesOnALaterTurnAndRemovesTheMonitor) {
  launch();
  // Each round must end closed, or the next click on the item would close the popover instead of
  // opening it.
  for (MouseButton button : {MouseButton::kLeft, MouseButton::kRight}) {
    ASSERT_TRUE(simmac::click_status_item(0));
    EXPECT_EQ(simmac::click_at({100, 100}, button), simmac::ClickTarget::kOtherApplication);
    EXPECT_TRUE(delegate_->popover()->isShown());  // the handler only queued the close
    drain_main_queue();
    EXPECT_FALSE(delegate_->popover()->isShown());
    EXPECT_EQ(monitors(), 0u);
  }
}

struct EdgeCase {
  const char* name;
  double dx, dy;  // from the frame's origin, in units of its size
  bool closes;
};

TEST_F(LaunchedAppDelegate, FramesMinimumEdgesCountAsInsideAndMaximumEdgesAsOutside) {
  launch();
  const EdgeCase cases[] = {
      {"interior", 0.5, 0.5, false},  {"min_x_edge", 0, 0.5, false},   {"min_y_edge", 0.5, 0, false},
      {"max_x_edge", 1, 0.5, true},   {"max_y_edge", 0.5, 1, true},    {"left_of_frame", -0.01, 0.5, true},
  };
  for (const EdgeCase& c : cases) {
    ASSERT_TRUE(simmac::click_status_item(0));
    const NSRect f = frame();
    // Sent straight to the other application, because a click_at inside the frame would go to the
    // app itself and not reach the global monitor.
    simmac::send_event_to_other_application(
        NSEventTypeLeftMouseDown, {f.origin.x + c.dx * f.size.width, f.origin.y + c.dy * f.size.height});
    drain_main_queue();
    EXPECT_EQ(!delegate_->popover()->isShown(), c.closes) << c.name;
    // A case that leaves the popover open closes it through the item, so that the next case's
    // click opens it again.
    if (delegate_->popover()->isShown()) simmac::click_status_item(0);
    EXPECT_EQ(monitors(), 0u) << c.name;
  }
}

TEST_F(LaunchedAppDelegate, TheMouseLocationNowDecidesNotTheEventsOwn) {
  launch();
  ASSERT_TRUE(simmac::click_status_item(0));
  const NSRect f = frame();
  // The event happened outside, but the mouse is inside the popover when the handler runs.
  auto token = NSEvent::addGlobalMonitorForEventsMatchingMask(NSEventMaskLeftMouseDown, [&](NSEvent*) {
    simmac::move_mouse({f.origin.x + 10, f.origin.y + 10});
  });
  simmac::send_event_to_other_application(NSEventTypeLeftMouseDown, {50, 50});
  // Monitors run in the order installed: the delegate's read the mouse before it moved.
  drain_main_queue();
  // The mouse is already inside the frame when the queued close runs, yet the popover closes: the
  // delegate decided in its handler and does not decide again later.
  EXPECT_FALSE(delegate_->popover()->isShown());
  // The handler holds f by reference, so it must be removed before this scope ends.
  NSEvent::removeMonitor(token);
}

TEST_F(LaunchedAppDelegate, OtherEventsAndTheAppsOwnEventsNeverClose) {
  launch();
  ASSERT_TRUE(simmac::click_status_item(0));
  const NSEventType kinds[] = {NSEventTypeLeftMouseUp,   NSEventTypeRightMouseUp, NSEventTypeOtherMouseDown,
                               NSEventTypeOtherMouseUp, NSEventTypeKeyDown,      NSEventTypeKeyUp};
  for (NSEventType kind : kinds) simmac::send_event_to_other_application(kind, {100, 100});
  simmac::click_at({100, 100}, MouseButton::kOther);
  // Clicks in the popover go to the app itself.
  simmac::click_at({frame().origin.x + 20, frame().origin.y + 20}, MouseButton::kLeft);
  simmac::click_at({frame().origin.x + 20, frame().origin.y + 20}, MouseButton::kRight);
  // The delegate's handler only queues a close, so without draining, the popover would still be
  // shown even if one of these events had asked for it.
  drain_main_queue();
  EXPECT_TRUE(delegate_->popover()->isShown());
  EXPECT_EQ(controller_->recording().clicks.size(), 1u);
  EXPECT_EQ(monitors(), 1u);
}

TEST_F(LaunchedAppDelegate, TransientClosingRemovesTheMonitorToo) {
  launch();
  auto other = NSStatusBar::systemStatusBar()->statusItemWithLength(30);  // another item of the app
  ASSERT_TRUE(simmac::click_status_item(0));
  // The delegate's item was made during launch and has index 0; the one added here has index 1.
  const NSRect second = simmac::status_item_frames()[1];
  simmac::click_at({second.origin.x + 2, second.origin.y + 2}, MouseButton::kLeft);
  // Nothing is drained first: the popover must close during the click itself, by its transient
  // behaviour, not through the queued close of an outside click.
  EXPECT_FALSE(delegate_->popover()->isShown());
  EXPECT_EQ(monitors(), 0u);
  EXPECT_FALSE(delegate_->hasOutsideClickMonitor());
}

TEST_F(LaunchedAppDelegate, ReopenLogsOpensNothingAndAppliesAccessoryAgainAfterATenthOfASecond) {
  launch();
  const NSStatusItem* item = delegate_->statusItem().get();
  const NSPopover* popover = delegate_->popover().get();
  simmac::clear_system_log();
  const size_t policies = simmac::activation_policy_history().size();
  const int default_handling = simmac::default_reopen_handling_count();
  // Read before the request, so the measured gap cannot come out shorter than the real delay:
  // asked at 5000, a change stamped 5100 or later passes.
  const int64_t asked = simmac::monotonic_ms();
  simmac::send_reopen_request();
  EXPECT_EQ(log_lines(), std::vector<std::string>{"applicationShouldHandleReopen"});
  EXPECT_EQ(simmac::default_reopen_handling_count(), default_handling);  // NO: no window
  EXPECT_EQ(simmac::activation_policy_history().size(), policies);
  ASSERT_TRUE(appkit_test::pump_until([&] { return simmac::activation_policy_history().size() > policies; }));
  const auto change = simmac::activation_policy_history()[policies];
  EXPECT_EQ(change.policy, NSApplicationActivationPolicyAccessory);
  EXPECT_GE(change.at_ms - asked, 100);
  EXPECT_EQ(delegate_->statusItem().get(), item);
  EXPECT_EQ(delegate_->popover().get(), popover);
  EXPECT_FALSE(popover->isShown());
}

TEST_F(LaunchedAppDelegate, ItemWithoutButtonStillGetsAPopoverThatNeverOpens) {
  simmac::set_next_status_item_without_button(true);
  launch();
  ASSERT_NE(delegate_->statusItem(), nullptr);
  EXPECT_EQ(delegate_->statusItem()->button(), nullptr);
  ASSERT_NE(delegate_->popover(), nullptr);
  EXPECT_FALSE(simmac::click_status_item(0));
  // No click can reach an item without a button, so the toggle is called directly to show that it
  // copes with the missing button.
  delegate_->togglePopover();
  EXPECT_FALSE(delegate_->popover()->isShown());
  EXPECT_EQ(monitors(), 0u);
}

TEST_F(LaunchedAppDelegate, ToggleBeforeLaunchAndClicksAfterTheDelegateIsGoneDoNothing) {
  controller_ = std::make_shared<appkit_test::RecordingController>(NSSize{300, 240});
  // This delegate is never launched. It captures its own copy of the controller pointer, because
  // launch() below replaces controller_.
  auto early = std::make_shared<AppDelegate>([c = controller_] { return c; });
  early->togglePopover();  // no item, no popover yet
  EXPECT_EQ(monitors(), 0u);
  launch();
  ASSERT_TRUE(simmac::click_status_item(0));
  // These references keep the popover and the item alive once the delegate is gone, so the popover
  // can still be examined.
  std::shared_ptr<NSPopover> popover = delegate_->popover();
  std::shared_ptr<NSStatusItem> item = delegate_->statusItem();
  NSApplication::sharedApplication()->setDelegate(nullptr);
  delegate_.reset();  // its monitor's handler holds it weakly
  simmac::send_event_to_other_application(NSEventTypeLeftMouseDown, {100, 100});
  drain_main_queue();
  // Still open, because the handler finds its delegate gone and queues no close. TearDown skips
  // its own close too, as delegate_ is null by then.
  EXPECT_TRUE(popover->isShown());
}

}  // namespace
