// Two manager apps started from their bundle as two users of one simulated Mac, each
// user's processes unable to signal the other's, as on a Mac: the console user's app runs
// its service; a switch of users stops it 1.5 s after the resign while its switch stays on
// and the arriving user's app launches its own; coming back restores the first. Also the
// app's own bundle found from its executable: the version of the real service it carries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "simmac/across_processes.h"
#include "simmac/simmac.h"
#include "supervision_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manager_test::ManagerProcess;
using manager_test::Service;

constexpr auto kDeadline = 30s;
constexpr uid_t kAlice = 10001, kBob = 10002;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Whether this process may run children as other users.
bool CanSwitchUsers() {
  const pid_t child = fork();
  if (child == 0) _exit(setgid(kAlice) == 0 && setuid(kAlice) == 0 ? 0 : 1);
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TwoUsers : public testing::Test {
 protected:
  void SetUp() override {
    if (!manager_test::in_private_pid_namespace()) GTEST_SKIP() << "needs a private PID namespace";
    chmod(dir_.path().c_str(), 0755);
    fs::create_directories(machine());
    chmod(machine().c_str(), 0777);
    fs::create_directories(starts());
    chmod(starts().c_str(), 0777);
    setenv("SIMMAC_MACHINE", machine().c_str(), 1);
  }
  void TearDown() override {
    apps_.clear();
    manager_test::end_all_services();
    unsetenv("SIMMAC_MACHINE");
  }

  std::string machine() const { return dir_.path() + "/machine"; }
  std::string starts() const { return dir_.path() + "/starts"; }
  std::string control(const std::string& user) const { return machine() + "/" + user + ".sock"; }

  ManagerProcess& StartApp(const std::string& user, std::optional<uid_t> uid, Service service) {
    const std::string home = dir_.path() + "/" + user;
    fs::create_directories(home + "/Documents");
    if (uid) {
      for (const auto& p : {fs::path(home), fs::path(home) / "Documents"}) chown(p.c_str(), *uid, *uid);
      simmac::set_account_name(*uid, user);
    }
    const std::string app = manager_test::make_app_bundle(dir_.path() + "/bundle-" + user, service);
    apps_.push_back(std::make_unique<ManagerProcess>(
        app, home,
        std::vector<std::string>{"SIMMAC_MACHINE=" + machine(), "SIMMAC_CONTROL=" + control(user),
                                 "FAKE_SERVICE_STARTS=" + starts()},
        dir_.path() + "/" + user + ".log", uid));
    return *apps_.back();
  }

  std::string Command(const std::string& user, const std::string& command) {
    return simmac::send_control_command(control(user), command, 10000).value_or("(no answer)");
  }

  // The one service running, when exactly one runs and it belongs to `uid`.
  bool OnlyServiceOf(uid_t uid) {
    const auto services = manager_test::running_services();
    return services.size() == 1 && manager_test::process_uid(services[0]) == uid;
  }

  testing_support::TempDir dir_;
  std::vector<std::unique_ptr<ManagerProcess>> apps_;
};

TEST_F(TwoUsers, SwitchingUsersHandsTheServiceOverAndBack) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "cannot run processes as other users here";
  simmac::set_console_user("alice");
  ManagerProcess& alice = StartApp("alice", kAlice, Service::kFake);
  ManagerProcess& bob = StartApp("bob", kBob, Service::kFake);
  ASSERT_TRUE(manager_test::wait_until([&] { return OnlyServiceOf(kAlice); }, kDeadline));
  // Bob's app sees alice's service running and tries to stop it; the system refuses bob
  // the signal, so it keeps running.
  ASSERT_TRUE(manager_test::wait_until(
      [&] { return bob.count("[ZTDisplayManager] Not console user \u2014 terminating helper") >= 2; }, kDeadline));
  const pid_t alices = manager_test::running_services()[0];
  EXPECT_TRUE(OnlyServiceOf(kAlice));

  // Bob switches in.
  simmac::set_console_user("bob");
  EXPECT_EQ(Command("alice", "session-resign-active"), "ok");
  EXPECT_EQ(Command("bob", "session-become-active"), "ok");
  ASSERT_TRUE(manager_test::wait_until([&] { return OnlyServiceOf(kBob); }, kDeadline));
  EXPECT_EQ(alice.count("[ZTDisplayManager] Session did resign active, monitoring was: true"), 1);
  EXPECT_EQ(alice.count("[ZTDisplayManager] Console user changed \u2014 stopping display service"), 1);
  // The app's lines are read off the file its standard error goes to: wait for both.
  EXPECT_TRUE(manager_test::wait_until([&] {
    return bob.count("[ZTDisplayManager] Session became active and we are console user") == 1 &&
           bob.count("[ZTDisplayManager] Restoring display service after session reactivation") == 1;
  }, kDeadline)) << "bob's app did not take the console with its switch on; its log:\n" << Joined(bob.log());
  EXPECT_NE(manager_test::running_services()[0], alices);

  // Alice comes back.
  simmac::set_console_user("alice");
  EXPECT_EQ(Command("bob", "session-resign-active"), "ok");
  EXPECT_EQ(Command("alice", "session-become-active"), "ok");
  ASSERT_TRUE(manager_test::wait_until([&] { return OnlyServiceOf(kAlice); }, kDeadline));
  EXPECT_TRUE(manager_test::wait_until([&] {
    return alice.count("[ZTDisplayManager] Session became active and we are console user") == 1 &&
           alice.count("[ZTDisplayManager] Restoring display service after session reactivation") == 1;
  }, kDeadline)) << "alice's app did not take the console back with its switch on; its log:\n"
                 << Joined(alice.log());
  EXPECT_EQ(bob.count("[ZTDisplayManager] Console user changed \u2014 stopping display service"), 1);
}

TEST_F(TwoUsers, AppFromItsBundleRunsTheRealServiceAndPublishesItsVersion) {
  ManagerProcess& app = StartApp("me", std::nullopt, Service::kReal);
  const std::string service = dir_.path() + "/bundle-me/ZTDisplayManager.app/Contents/Resources/MacKalvoscope";
  ASSERT_TRUE(manager_test::wait_until(
      [&] { return app.count("[ZTDisplayManager] Helper version: 3.3.9.70 (2026.08.26 15:40)") == 1; }, kDeadline));
  EXPECT_EQ(app.count("[ZTDisplayManager] Extracting helper version from: " + service), 1);
  ASSERT_TRUE(manager_test::wait_until([&] { return manager_test::running_services().size() == 1; }, kDeadline));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(manager_test::running_services()[0]) + "/exe"), service);
  // The switch's key in the app's own defaults domain, from its Info.plist.
  EXPECT_TRUE(fs::exists(dir_.path() + "/me/Library/Preferences/com.kalvoscope.ZTDisplayManager.plist"));
}

}  // namespace
