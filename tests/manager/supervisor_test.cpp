// The supervisor in this process against real services (a fake MacKalvoscope, or the real
// one) and the system's "/usr/bin/pgrep" and "/usr/bin/pkill", inside this test's private
// PID namespace: the stored switch at start, the tick's launch, leftover and relaunch
// cases, the switch turned off while a tick is about to launch, a missing or unlaunchable
// service executable, the session handlers, and the version published from the bundle.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <AppKit/NSWorkspace.h>
#include <Foundation/Foundation.h>

#include <filesystem>
#include <fstream>

#include "manager/HelperMonitor.h"
#include "simmac/simmac.h"
#include "supervision_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manager_test::Service;

// Upper bound of each wait. The waits return as soon as their condition holds, so the full 30 s
// pass only when something fails.
constexpr auto kDeadline = 30s;

bool Logged(const std::string& line) {
  for (const std::string& l : simmac::system_log())
    if (l == line) return true;
  return false;
}
// With start position 0, rfind can match only at the front of the line, so it returns 0 exactly
// for lines that begin with the prefix; the comparison adds 1 for those and 0 for others.
int CountStarting(const std::string& prefix) {
  int n = 0;
  for (const std::string& l : simmac::system_log()) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Gives each test its own home, start records and defaults, and one supervisor made by Start.
// Conditions that the supervisor reads at construction or in its first tick (stored switch,
// console user, leftover service, environment variables) must be set before Start, because the
// first tick comes at once.
class Supervisor : public testing::Test {
 protected:
  void SetUp() override {
    if (!manager_test::in_private_pid_namespace()) GTEST_SKIP() << "needs a private PID namespace";
    // A "%" in the paths shows that log lines are written as plain text.
    root_ = dir_.path() + "/app %d%s%n";
    fs::create_directories(home() + "/Documents");
    fs::create_directories(starts());
    chmod(starts().c_str(), 0777);
    setenv("HOME", home().c_str(), 1);
    // Names the folder that recorded_starts(starts()) reads back, so a test can tell which
    // services were started even after they have ended.
    setenv("FAKE_SERVICE_STARTS", starts().c_str(), 1);
    unsetenv("FAKE_SERVICE_LIFETIME_MS");
    unsetenv("SIMMAC_MACHINE");
    // Console user, defaults and log are state of the whole process, so what an earlier test left
    // there must go before this one looks at them.
    simmac::reset_console_user();
    simmac::forget_standard_user_defaults();
    simmac::clear_system_log();
  }

  void TearDown() override {
    // The weak pointer shows when the last owner is gone without being an owner itself. The
    // services are ended only after that: a tick still under way could otherwise launch a new one
    // behind end_all_services, and it would leak into the next test. When SetUp skipped, monitor_
    // is null and the wait ends at once.
    std::weak_ptr<HelperMonitor> weak = monitor_;
    monitor_.reset();
    // A tick under way holds the supervisor until it returns.
    manager_test::wait_until([&] { return weak.expired(); }, kDeadline);
    manager_test::end_all_services();
    simmac::forget_standard_user_defaults();
    simmac::reset_console_user();
  }

  std::string home() const { return root_ + "/home"; }
  std::string starts() const { return root_ + "/starts"; }

  // A "/usr/bin/pgrep" that counts its runs in <root>/pgrep-runs and, while <root>/gate
  // is missing after <root>/hold was made, waits before it answers.
  std::string CountingPgrep() {
    // "$0" is the script's own path, so its files lie beside it: pgrep-runs, pgrep-hold,
    // pgrep-waiting, pgrep-gate and pgrep-answered. The real pgrep's output passes straight
    // through, and its exit status is saved before touch overwrites "$?", so the caller gets the
    // genuine answer.
    const std::string path = root_ + "/pgrep";
    std::ofstream(path) << "#!/bin/sh\n"
                           "echo run >> \"$0-runs\"\n"
                           "if [ -e \"$0-hold\" ]; then touch \"$0-waiting\"; while [ ! -e \"$0-gate\" ]; do sleep 0.01; done; fi\n"
                           "/usr/bin/pgrep \"$@\"\nstatus=$?\ntouch \"$0-answered\"\nexit $status\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  // Counts the lines the script appended, one for each run. The line is written before pgrep
  // answers, so a run still waiting counts too. Before the first run the file is missing, the
  // stream fails to open and the result is 0.
  int PgrepRuns() const {
    std::ifstream in(root_ + "/pgrep-runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  void Start(Service service, HelperMonitor::Environment environment = {}) {
    bundle_ = NSBundle::bundleWithPath(manager_test::make_app_bundle(root_, service));
    ASSERT_TRUE(bundle_);
    // The environment takes a plain pointer, so bundle_ keeps the bundle alive for the supervisor.
    // Whatever bundle the caller had put there is replaced; the other settings stay as given.
    environment.bundle = bundle_.get();
    monitor_ = HelperMonitor::create(environment);
  }

  // A service left by an earlier run of the app.
  pid_t StartLeftover() {
    leftover_ = std::make_shared<NSTask>();
    leftover_->setExecutableURL(NSURL::fileURLWithPath(KALVO_FAKE_SERVICE_BINARY));
    EXPECT_TRUE(leftover_->launchAndReturnError(nullptr));
    const pid_t pid = leftover_->processIdentifier();
    // Returning only after the start is recorded means that the fake service itself is running by
    // then. The test for exactly one record requires that nothing else was started in this test
    // before. The supervisor gets no handle to this process; it can find it only by name.
    EXPECT_TRUE(manager_test::wait_until([&] { return manager_test::recorded_starts(starts()).size() == 1; }, kDeadline));
    return pid;
  }

  // The cached defaults are dropped first, so the answer comes from what was stored and not from
  // memory. A missing key also reads as false, so a test that cares whether the key was written
  // must ask hasValueForKey as well.
  bool StoredSwitchOff() {
    simmac::forget_standard_user_defaults();
    return NSUserDefaults::standardUserDefaults()->boolForKey("isNotMonitoring");
  }

  testing_support::TempDir dir_;
  std::string root_;
  std::shared_ptr<NSBundle> bundle_;
  std::shared_ptr<NSTask> leftover_;
  std::shared_ptr<HelperMonitor> monitor_;
};

TEST_F(Supervisor, FirstStartWritesTheKeyAndTicksAtOnce) {
  HelperMonitor::Environment environment;
  environment.pollInterval = 3600;  // only the first tick can launch within the deadline
  Start(Service::kFake, environment);
  EXPECT_TRUE(monitor_->isMonitoring());
  EXPECT_TRUE(monitor_->hasPollTimer());
  // The key must be there although its value is false; without this check, a key never written
  // would look the same to StoredSwitchOff.
  simmac::forget_standard_user_defaults();
  EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->hasValueForKey("isNotMonitoring"));
  EXPECT_FALSE(StoredSwitchOff());
  ASSERT_TRUE(manager_test::wait_until([&] { return manager_test::running_services().size() == 1; }, kDeadline));
  EXPECT_EQ(monitor_->ownServicePid(), manager_test::running_services()[0]);
  // The fake service has no version marker; the lines keep the "%" of the path.
  EXPECT_TRUE(manager_test::run_main_until([&] { return monitor_->helperVersion() == "Unknown"; }, kDeadline));
  EXPECT_TRUE(Logged("[ZTDisplayManager] Extracting helper version from: " + root_ +
                     "/ZTDisplayManager.app/Contents/Resources/MacKalvoscope"));
  // Waited for instead of checked at once, so the test does not depend on whether the line or the
  // published version comes first.
  EXPECT_TRUE(manager_test::run_main_until([] { return Logged("[ZTDisplayManager] Version marker not found in binary"); },
                                           kDeadline));
}

TEST_F(Supervisor, StoredSwitchOffEndsALeftoverServiceWithOnePkill) {
  const pid_t leftover = StartLeftover();
  // The stored key has the opposite sense of the switch: true means that monitoring is off.
  NSUserDefaults::standardUserDefaults()->setBool(true, "isNotMonitoring");
  simmac::forget_standard_user_defaults();
  Start(Service::kFake);
  EXPECT_FALSE(monitor_->isMonitoring());
  EXPECT_FALSE(monitor_->hasPollTimer());
  ASSERT_TRUE(manager_test::wait_until([&] { return !leftover_->isRunning(); }, kDeadline));
  // For a task ended by a signal, terminationStatus is the signal's number. SIGTERM therefore
  // shows that the service was asked to end, and tells this apart from the SIGKILL that
  // end_all_services sends.
  EXPECT_EQ(leftover_->terminationStatus(), SIGTERM);
  EXPECT_EQ(manager_test::recorded_starts(starts()), std::vector<pid_t>{leftover}) << "nothing launched";
  EXPECT_TRUE(StoredSwitchOff());
}

TEST_F(Supervisor, LeftoverServiceIsFoundAndNotLaunchedTwiceThenEndedByPkill) {
  const pid_t leftover = StartLeftover();
  HelperMonitor::Environment environment;
  environment.pgrepPath = CountingPgrep();
  environment.pollInterval = 0.1;
  Start(Service::kFake, environment);
  // Several pgrep runs mean several ticks, each of which had a chance to launch a second service.
  // The start records must still hold the leftover's pid alone, and finding it by name must not
  // turn it into an own child.
  ASSERT_TRUE(manager_test::wait_until([&] { return PgrepRuns() >= 4; }, kDeadline));
  EXPECT_EQ(manager_test::recorded_starts(starts()), std::vector<pid_t>{leftover});
  EXPECT_EQ(monitor_->ownServicePid(), std::nullopt);
  monitor_->setIsMonitoring(false);  // the stop path: no own child, so "/usr/bin/pkill"
  ASSERT_TRUE(manager_test::wait_until([&] { return !leftover_->isRunning(); }, kDeadline));
  EXPECT_EQ(leftover_->terminationStatus(), SIGTERM);
}

TEST_F(Supervisor, ServiceThatExitsByItselfIsLaunchedAgainAndItsHandleReplaced) {
  setenv("FAKE_SERVICE_LIFETIME_MS", "300", 1);
  Start(Service::kFake);
  // Three records are the first launch and two relaunches, so replacing the handle has happened
  // more than once. The lifetime of 300 ms reaches the services through the environment they
  // inherit.
  ASSERT_TRUE(manager_test::wait_until([&] { return manager_test::recorded_starts(starts()).size() >= 3; }, kDeadline));
  unsetenv("FAKE_SERVICE_LIFETIME_MS");
  // Each launch replaced the handle: the one held is of a recorded start.
  const auto pid = monitor_->ownServicePid();
  ASSERT_TRUE(pid);
  const auto recorded = manager_test::recorded_starts(starts());
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), *pid), recorded.end());
}

TEST_F(Supervisor, SwitchTurnedOffWhileATickIsAboutToLaunchLeavesNoService) {
  HelperMonitor::Environment environment;
  environment.pgrepPath = CountingPgrep();
  // Must exist before Start, because the script looks for it once, on entry, and the first tick
  // may run pgrep immediately.
  std::ofstream(root_ + "/pgrep-hold") << "";
  Start(Service::kFake, environment);
  // The first tick found no own child and now waits for "/usr/bin/pgrep" (outside the lock).
  ASSERT_TRUE(manager_test::wait_until([&] { return fs::exists(root_ + "/pgrep-waiting"); }, kDeadline));
  // At this point there is no service to stop, so turning the switch off can only prevent the
  // launch if the waiting tick looks at the switch again after pgrep has answered.
  monitor_->setIsMonitoring(false);
  std::ofstream(root_ + "/pgrep-gate") << "";
  // pgrep answered "none runs"; the tick then decides under the lock and returns (it holds
  // the supervisor while it runs).
  ASSERT_TRUE(manager_test::wait_until([&] { return fs::exists(root_ + "/pgrep-answered"); }, kDeadline));
  // A count of 1 leaves the fixture as the only owner, so the tick has returned and can launch
  // nothing after the checks below.
  ASSERT_TRUE(manager_test::wait_until([&] { return monitor_.use_count() == 1; }, kDeadline));
  EXPECT_EQ(monitor_->ownServicePid(), std::nullopt);
  EXPECT_TRUE(manager_test::running_services().empty());
  // The start records also catch a service that was launched and has already ended, which the list
  // of running processes would miss.
  EXPECT_TRUE(manager_test::recorded_starts(starts()).empty());
  EXPECT_FALSE(monitor_->hasPollTimer());
}

TEST_F(Supervisor, MissingServiceExecutableIsNeitherLaunchedNorLogged) {
  HelperMonitor::Environment environment;
  environment.pgrepPath = CountingPgrep();
  environment.pollInterval = 0.1;
  Start(Service::kNone, environment);
  EXPECT_EQ(monitor_->helperVersion(), "Not found") << "set at once, during construction";
  EXPECT_TRUE(Logged("[ZTDisplayManager] Helper binary not found in bundle"));
  // The ticks do get as far as asking pgrep, so the missing log lines below show that no launch
  // was tried, not that no tick ran.
  ASSERT_TRUE(manager_test::wait_until([&] { return PgrepRuns() >= 4; }, kDeadline));
  EXPECT_EQ(CountStarting("Failed to launch helper: "), 0);
  EXPECT_EQ(monitor_->ownServicePid(), std::nullopt);
  EXPECT_EQ(CountStarting("[ZTDisplayManager] Extracting helper version from: "), 0);
}

TEST_F(Supervisor, LaunchFailureIsLoggedAtEveryTick) {
  HelperMonitor::Environment environment;
  environment.pollInterval = 0.1;
  Start(Service::kNotExecutable, environment);
  const std::string line =
      "Failed to launch helper: Error Domain=NSCocoaErrorDomain Code=257 \"The file \u201cMacKalvoscope\u201d "
      "couldn\u2019t be opened because you don\u2019t have permission to view it.\"";
  // Three identical lines show that a failed launch neither stops the timer nor silences later
  // failures. With a tick every 0.1 s this takes well under the deadline.
  ASSERT_TRUE(manager_test::wait_until(
      [&] {
        int n = 0;
        for (const std::string& l : simmac::system_log()) n += l == line;
        return n >= 3;
      },
      kDeadline));
  EXPECT_EQ(monitor_->ownServicePid(), std::nullopt);
  // Its bytes are still read for the version.
  EXPECT_TRUE(manager_test::run_main_until([&] { return monitor_->helperVersion() == "1.0 (now)"; }, kDeadline));
  EXPECT_TRUE(Logged("[ZTDisplayManager] Helper version: 1.0 (now)"));
}

TEST_F(Supervisor, RealServiceVersionIsPublished) {
  HelperMonitor::Environment environment;
  environment.pollInterval = 3600;
  Start(Service::kReal, environment);
  // The main run loop has not run since Start, so a result that is published there cannot have
  // arrived yet.
  EXPECT_EQ(monitor_->helperVersion(), "") << "empty until the scan publishes";
  int changes = 0;
  // The subscription lasts only as long as this object, so it must be kept in a variable until the
  // end of the test. It begins after construction, so the count of 1 below is the publication of
  // the version alone.
  AnyCancellable watch = monitor_->objectWillChange().sink([&] { ++changes; });
  ASSERT_TRUE(manager_test::run_main_until([&] { return !monitor_->helperVersion().empty(); }, kDeadline));
  EXPECT_EQ(monitor_->helperVersion(), "3.3.9.70 (2026.08.26 15:40)");
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(Logged("[ZTDisplayManager] Helper version: 3.3.9.70 (2026.08.26 15:40)"));
}

TEST_F(Supervisor, LockScreenKeepsTheServiceRunning) {
  Start(Service::kFake);
  ASSERT_TRUE(manager_test::wait_until([&] { return monitor_->ownServicePid().has_value(); }, kDeadline));
  const pid_t service = *monitor_->ownServicePid();
  // The console user is still this user, as SetUp left it, so this resign stands for a locked
  // screen and not for a switch of users.
  simmac::post_workspace_session_notification(false);
  ASSERT_TRUE(manager_test::run_main_until(
      [] { return Logged("[ZTDisplayManager] Still console user (lock screen) \u2014 keeping service running"); },
      kDeadline));
  EXPECT_TRUE(Logged("[ZTDisplayManager] Session did resign active, monitoring was: true"));
  EXPECT_TRUE(monitor_->hasPollTimer());
  // Comparing with the pid from before the notification also rules out a service that was stopped
  // and launched again.
  EXPECT_EQ(manager_test::running_services(), std::vector<pid_t>{service});
}

TEST_F(Supervisor, AnotherConsoleUserPausesSupervisionAndComingBackRestoresIt) {
  Start(Service::kFake);
  ASSERT_TRUE(manager_test::wait_until([&] { return monitor_->ownServicePid().has_value(); }, kDeadline));
  // Changed before the notification is posted, because the handler decides between a locked screen
  // and a switch of users by asking who has the console.
  simmac::set_console_user("somebody-else");
  simmac::post_workspace_session_notification(false);
  ASSERT_TRUE(manager_test::run_main_until(
      [] { return Logged("[ZTDisplayManager] Console user changed \u2014 stopping display service"); }, kDeadline));
  EXPECT_FALSE(monitor_->hasPollTimer());
  EXPECT_TRUE(monitor_->isMonitoring()) << "paused, the switch stays on";
  EXPECT_FALSE(StoredSwitchOff());
  // The log line marks the decision to stop; the process needs a little longer to end, so its
  // absence is waited for.
  ASSERT_TRUE(manager_test::wait_until([] { return manager_test::running_services().empty(); }, kDeadline));
  EXPECT_EQ(monitor_->ownServicePid(), std::nullopt);

  simmac::reset_console_user();  // this user again
  simmac::post_workspace_session_notification(true);
  // The timer was gone during the pause, so its return shows that the activation was handled and
  // supervision restarted.
  ASSERT_TRUE(manager_test::run_main_until([&] { return monitor_->hasPollTimer(); }, kDeadline));
  EXPECT_TRUE(Logged("[ZTDisplayManager] Session became active and we are console user"));
  EXPECT_TRUE(Logged("[ZTDisplayManager] Restoring display service after session reactivation"));
  ASSERT_TRUE(manager_test::wait_until([] { return manager_test::running_services().size() == 1; }, kDeadline));
}

TEST_F(Supervisor, SessionActiveAfterAResignWithTheSwitchOffKeepsItOff) {
  Start(Service::kFake);
  monitor_->setIsMonitoring(false);
  // Both notifications are posted before the main run loop is pumped. The resign must record that
  // monitoring was off, since the activation relies on that record to decide whether to restore.
  simmac::post_workspace_session_notification(false);
  simmac::post_workspace_session_notification(true);
  ASSERT_TRUE(manager_test::run_main_until(
      [] { return Logged("[ZTDisplayManager] Monitoring was off before resign, not restoring"); }, kDeadline));
  EXPECT_TRUE(Logged("[ZTDisplayManager] Session did resign active, monitoring was: false"));
  EXPECT_TRUE(Logged("[ZTDisplayManager] Session became active and we are console user"));
  // This means something only after the wait above: by then the activation has been handled and
  // has taken the other branch.
  EXPECT_FALSE(Logged("[ZTDisplayManager] Restoring display service after session reactivation"));
  EXPECT_FALSE(monitor_->isMonitoring());
  EXPECT_FALSE(monitor_->hasPollTimer());
}

TEST_F(Supervisor, TickOfAnotherConsoleUserStopsARunningService) {
  StartLeftover();
  // Set before Start so that even the first tick finds somebody else at the console. The switch
  // stays on here; it is the tick's own check that ends the service.
  simmac::set_console_user("somebody-else");
  Start(Service::kFake);
  ASSERT_TRUE(manager_test::wait_until([&] { return !leftover_->isRunning(); }, kDeadline));
  // Checked without a wait, so the line has to be logged before the service is told to end.
  EXPECT_TRUE(Logged("[ZTDisplayManager] Not console user \u2014 terminating helper"));
  EXPECT_EQ(manager_test::recorded_starts(starts()).size(), 1u) << "nothing launched";
}

TEST_F(Supervisor, AssigningTheSameValueAgainMakesNoSecondTimer) {
  Start(Service::kFake);
  ASSERT_TRUE(manager_test::wait_until([&] { return monitor_->ownServicePid().has_value(); }, kDeadline));
  const pid_t service = *monitor_->ownServicePid();
  int changes = 0;
  AnyCancellable watch = monitor_->objectWillChange().sink([&] { ++changes; });
  monitor_->setIsMonitoring(true);
  EXPECT_EQ(changes, 1) << "observers are told at every assignment";
  EXPECT_TRUE(monitor_->hasPollTimer());
  // The same pid as before shows that assigning true to a switch already on leaves the running
  // service alone.
  EXPECT_EQ(monitor_->ownServicePid(), service);
  monitor_->setIsMonitoring(false);
  // A second "off" finds no timer and perhaps no service left; it must do no harm and leave the
  // stored value off.
  monitor_->setIsMonitoring(false);
  EXPECT_TRUE(StoredSwitchOff());
  ASSERT_TRUE(manager_test::wait_until([] { return manager_test::running_services().empty(); }, kDeadline));
}

}  // namespace
