// The AppKit stand-in's application object: launch, activation policy, reopen requests,
// termination, and the window server's control-channel commands.
#include <AppKit/AppKit.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "appkit_fixtures.h"
#include "simmac/across_processes.h"
#include "simmac/simmac.h"
#include "simmac/window_server.h"
#include "support/temp_dir.h"

namespace {

// The control channel starts with the process's shared application object, whichever case
// makes it first: its path is named before any case runs.
const std::string kControlSocket = [] {
  // The process id keeps test processes running side by side on separate sockets. The exit handler
  // rebuilds the name from getpid instead of reusing this string, so in a forked death-test child
  // it would name a different path and leave the parent's socket in place.
  std::string path = "/tmp/appkit-control-" + std::to_string(getpid());
  // The final 1 overwrites an inherited SIMMAC_CONTROL, so the channel listens on the same path
  // the tests send to.
  setenv("SIMMAC_CONTROL", path.c_str(), 1);
  std::atexit([] { unlink(("/tmp/appkit-control-" + std::to_string(getpid())).c_str()); });
  return path;
}();

// Logs the callbacks in arrival order. Tests must hold it in a shared_ptr of their own for as long
// as they expect callbacks.
class RecordingDelegate : public NSApplicationDelegate {
 public:
  void applicationWillFinishLaunching(const NSNotification& n) override {
    events.push_back("will " + n.name());
    // A switch away from the Regular policy during launch gives the run test a visible change and
    // exactly one new history entry.
    NSApplication::sharedApplication()->setActivationPolicy(NSApplicationActivationPolicyAccessory);
  }
  void applicationDidFinishLaunching(const NSNotification& n) override {
    events.push_back("did " + n.name());
    // Leave the run loop once launched, so that run returns to the test.
    CFRunLoopStop(CFRunLoopGetMain());
  }
  bool applicationShouldHandleReopen(NSApplication*, bool) override {
    events.push_back("reopen");
    return answer;
  }
  // Written to stderr, not to events, because the death test runs this in a child process whose
  // memory is lost; EXPECT_EXIT matches the child's stderr.
  void applicationWillTerminate(const NSNotification&) override { std::fputs("will terminate\n", stderr); }
  std::vector<std::string> events;
  bool answer = false;
};

// Needs the shared application still at its Regular policy, and leaves it at Accessory for
// whatever runs next in the process.
TEST(AppKitApplication, RunFinishesLaunchingThroughTheDelegateThenRunsTheMainLoop) {
  NSApplication* app = NSApplication::sharedApplication();
  EXPECT_EQ(app->activationPolicy(), NSApplicationActivationPolicyRegular);
  auto delegate = std::make_shared<RecordingDelegate>();
  app->setDelegate(delegate);
  // Taken before run so that only the growth is checked, whatever earlier code recorded.
  const size_t policies_before = simmac::activation_policy_history().size();
  app->run();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"will NSApplicationWillFinishLaunchingNotification",
                                                        "did NSApplicationDidFinishLaunchingNotification"}));
  EXPECT_EQ(app->activationPolicy(), NSApplicationActivationPolicyAccessory);
  ASSERT_EQ(simmac::activation_policy_history().size(), policies_before + 1);
  // A refused value must return false and also leave the current policy as it was.
  EXPECT_FALSE(app->setActivationPolicy(7));
  EXPECT_EQ(app->activationPolicy(), NSApplicationActivationPolicyAccessory);
  app->activateIgnoringOtherApps(true);
  EXPECT_TRUE(app->isActive());
}

// Counts default handling from a baseline N: a delegate answering false keeps N, answering true
// gives N + 1, and a destroyed delegate gives N + 2.
TEST(AppKitApplication, ReopenAsksTheDelegateAndHandlesItOnlyOnYes) {
  NSApplication* app = NSApplication::sharedApplication();
  auto delegate = std::make_shared<RecordingDelegate>();
  app->setDelegate(delegate);
  const int before = simmac::default_reopen_handling_count();
  simmac::send_reopen_request();
  EXPECT_EQ(delegate->events, std::vector<std::string>{"reopen"});
  EXPECT_EQ(simmac::default_reopen_handling_count(), before);
  delegate->answer = true;
  simmac::send_reopen_request();
  EXPECT_EQ(simmac::default_reopen_handling_count(), before + 1);
  // The delegate is held weakly: once gone, the default handling runs.
  delegate.reset();
  simmac::send_reopen_request();
  EXPECT_EQ(simmac::default_reopen_handling_count(), before + 2);
}

TEST(AppKitApplication, TerminateTellsTheDelegateThenEndsTheProcess) {
  EXPECT_EXIT(
      {
        auto delegate = std::make_shared<RecordingDelegate>();
        NSApplication::sharedApplication()->setDelegate(delegate);
        NSApplication::sharedApplication()->terminate(nullptr);
      },
      ::testing::ExitedWithCode(0), "will terminate");
}

class Target : public NSObject {
 public:
  void clicked() { ++clicks; }
  int clicks = 0;
};

// The commands a test or the demo sends into a running app, answered after their work.
TEST(AppKitApplication, ControlChannelDrivesTheWindowServerOnTheMainThread) {
  testing_support::TempDir dir;
  const std::string socket = kControlSocket;
  simmac::reset_to_default();
  NSApplication::sharedApplication();  // serves SIMMAC_CONTROL, the window server's commands too
  simmac::set_cursor_animated(false);

  auto item = NSStatusBar::systemStatusBar()->statusItemWithLength(30);
  auto target = std::make_shared<Target>();
  item->button()->setTarget(target);
  item->button()->setAction(&Target::clicked);
  auto popover = std::make_shared<NSPopover>();
  auto controller = std::make_shared<appkit_test::RecordingController>(NSSize{300, 240});
  popover->setContentViewController(controller);
  std::vector<NSEventType> seen;
  auto token = NSEvent::addGlobalMonitorForEventsMatchingMask(NSEventMaskRightMouseDown,
                                                              [&](NSEvent* e) { seen.push_back(e->type()); });
  auto delegate = std::make_shared<RecordingDelegate>();
  NSApplication::sharedApplication()->setDelegate(delegate);

  std::vector<std::string> answers;
  // Starts at -1 so that a read that never happened cannot pass for a count of zero clicks.
  int clicks_when_answered = -1;
  appkit_test::drive_from_another_thread([&] {
    auto send = [&](const std::string& command) {
      // A missing reply is stored as "none", which keeps each answer at the position of its
      // command in the list compared below.
      answers.push_back(simmac::send_control_command(socket, command, 10000).value_or("none"));
    };
    send("click-status-item");
    // Read between this reply and the next command: a count of 1 here shows that the action ran
    // before the reply was sent, not on a later turn of the loop.
    clicks_when_answered = target->clicks;
    send("click-status-item 3");
    send("popover");
    send("send-event right-mouse-down 10 20");
    send("send-event left-mouse-up 10 20");
    send("send-event wheel 10 20");
    send("click 5 5 right");
    send("reopen");
    send("write-screen-png " + dir.path() + "/bar.png");
    send("click-popover 10 10");
  });
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "error no status item", "ok closed", "ok", "ok",
                                               "error unknown event kind", "ok other-application", "ok", "ok",
                                               "error not shown"}));
  EXPECT_EQ(clicks_when_answered, 1);
  // Two of the sent events match the right-mouse-down mask: the send-event one and the right click
  // at 5 5. The left-mouse-up is filtered out and the wheel command is refused.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(delegate->events, std::vector<std::string>{"reopen"});
  EXPECT_FALSE(testing_support::read_file(dir.path() + "/bar.png").empty());

  popover->showRelativeToRect(item->button()->bounds(), item->button(), NSRectEdgeMinY);
  appkit_test::drive_from_another_thread([&] {
    // A braced list is evaluated left to right, so the popover is queried before it is clicked.
    // The assignment also replaces the ten earlier answers.
    answers = {simmac::send_control_command(socket, "popover", 10000).value_or("none"),
               simmac::send_control_command(socket, "click-popover 12 34", 10000).value_or("none")};
  });
  const NSRect f = popover->windowFrame();
  // The origin is cut to whole numbers to match the reply's text; 300 240 is the controller's
  // preferred content size.
  EXPECT_EQ(answers[0], "ok shown " + std::to_string(static_cast<int>(f.origin.x)) + " " +
                            std::to_string(static_cast<int>(f.origin.y)) + " 300 240");
  EXPECT_EQ(answers[1], "ok");
  ASSERT_EQ(controller->recording().clicks.size(), 1u);
  EXPECT_EQ(controller->recording().clicks[0].y, 34);
  // The monitor's block refers to the local vector seen, so it must be removed before this
  // function returns.
  NSEvent::removeMonitor(token);
}

// An app asked through its channel while it is still launching (its shared application
// object made, NSApplication run not begun): the window server's commands are known from the
// channel's first answer, and one that touches the app's objects is answered once the app
// has finished launching, as the launched app answers it.
class StatusItemAtLaunch : public NSApplicationDelegate {
 public:
  // Unlike RecordingDelegate, this leaves the run loop going; the client thread stops it after its
  // last command.
  void applicationDidFinishLaunching(const NSNotification&) override {
    item = NSStatusBar::systemStatusBar()->statusItemWithLength(30);
    item->button()->setTarget(target);
    item->button()->setAction(&Target::clicked);
  }
  // Made with the delegate, not at launch, so the client thread can reach it without depending on
  // the callback.
  std::shared_ptr<Target> target = std::make_shared<Target>();
  std::shared_ptr<NSStatusItem> item;
};

TEST(AppKitApplication, ControlChannelAnswersCommandsSentWhileTheAppLaunchesAsTheLaunchedAppDoes) {
  NSApplication* app = NSApplication::sharedApplication();  // serves SIMMAC_CONTROL from here on
  auto delegate = std::make_shared<StatusItemAtLaunch>();
  app->setDelegate(delegate);
  // Indexes count from zero, so the present number of items is the index of the next one: with two
  // items already there, the launch item is 2.
  const std::string index = std::to_string(simmac::status_item_frames().size());  // the item made at launch
  std::promise<std::string> early;
  std::string clicked;
  int clicks_when_answered = -1;
  std::thread client([&] {
    early.set_value(simmac::send_control_command(kControlSocket, "application", 10000).value_or("none"));
    clicked = simmac::send_control_command(kControlSocket, "click-status-item " + index, 10000).value_or("none");
    clicks_when_answered = delegate->target->clicks;
    // Queued to the main queue so that the stop runs inside the app's loop, after the click was
    // answered; without it run would not return.
    dispatch_async(dispatch_get_main_queue(), [] { CFRunLoopStop(CFRunLoopGetMain()); });
  });
  // Answered before the app runs.
  const std::string application = early.get_future().get();
  app->run();
  // The join must come before the checks: clicked and clicks_when_answered are plain variables
  // written by the client thread.
  client.join();
  // rfind from position 0 tests only the prefix, leaving the rest of the reply open.
  EXPECT_EQ(application.rfind("ok policy ", 0), 0u) << application;
  EXPECT_EQ(clicked, "ok");
  EXPECT_EQ(clicks_when_answered, 1);
}

}  // namespace
