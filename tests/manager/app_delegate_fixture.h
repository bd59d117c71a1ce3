// A launched AppDelegate whose popover hosts a recording view of the popover view's size
// (300 x 240 points), on the simulated Mac's default screen with a still mouse.
#pragma once

#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <memory>

#include "manager/AppDelegate.h"
#include "platform/appkit_fixtures.h"
#include "simmac/simmac.h"
#include "simmac/window_server.h"

class LaunchedAppDelegate : public ::testing::Test {
 protected:
  void SetUp() override {
    simmac::reset_to_default();
    simmac::set_cursor_animated(false);
    simmac::clear_system_log();
    monitors_before_ = simmac::global_monitor_count();
  }
  void TearDown() override {
    // A delegate that goes away with its popover open leaves its monitor behind, as on a
    // Mac; a case's own delegate closes it first.
    if (delegate_ && delegate_->popover() && delegate_->popover()->isShown()) delegate_->popover()->performClose(nullptr);
  }
  // Global monitors installed since the case began.
  size_t monitors() const { return simmac::global_monitor_count() - monitors_before_; }
  void launch() {
    controller_ = std::make_shared<appkit_test::RecordingController>(NSSize{300, 240});
    auto controller = controller_;
    delegate_ = std::make_shared<AppDelegate>([controller] { return controller; });
    NSApplication::sharedApplication()->setDelegate(delegate_);
    delegate_->applicationWillFinishLaunching(NSNotification(NSApplicationWillFinishLaunchingNotification, nullptr, {}));
    delegate_->applicationDidFinishLaunching(NSNotification(NSApplicationDidFinishLaunchingNotification, nullptr, {}));
  }
  // Runs the main loop until every block queued so far (and what they queue at once) ran.
  static void drain_main_queue() {
    bool ran = false;
    dispatch_async(dispatch_get_main_queue(), [&ran] { ran = true; });
    ASSERT_TRUE(appkit_test::pump_until([&] { return ran; }));
    ran = false;
    dispatch_async(dispatch_get_main_queue(), [&ran] { ran = true; });
    ASSERT_TRUE(appkit_test::pump_until([&] { return ran; }));
  }
  NSRect frame() const { return delegate_->popover()->windowFrame(); }

  std::shared_ptr<appkit_test::RecordingController> controller_;
  std::shared_ptr<AppDelegate> delegate_;
  size_t monitors_before_ = 0;
};
