// The supervisor in this process against the real service, end to end: the service runs
// from the test's bundle on an older system's simulated Mac (its screens captured with
// AVFoundation sessions) with an adapter this process emulates; capture-session errors
// posted through the service's control channel drive its screen-error recovery until a
// report during the probation ends it with "screen unrecoverable error, restart software!";
// the supervisor's next tick starts a new service, which answers on its control channel
// and drives the adapter again.
//
// The service inherits this process's environment through the supervisor's launch: HOME,
// the scenario, the control channel's path and the umockdev preload library with
// UMOCKDEV_DIR. Runs in the private PID namespace of the supervision tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <Foundation/Foundation.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter_bus.h"
#include "manager/HelperMonitor.h"
#include "records.h"
#include "simmac/across_processes.h"
#include "simmac/simmac.h"
#include "supervision_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartDeadline = 120s;  // the adapter, its virtual display and the display rebuild
constexpr auto kDeadline = 60s;
const std::string kUnrecoverable = "screen unrecoverable error, restart software!";

class SupervisedService : public testing::Test {
 protected:
  void SetUp() override {
    if (!manager_test::in_private_pid_namespace()) GTEST_SKIP() << "needs a private PID namespace";
    fs::create_directories(home() + "/Documents");
    emu::AdapterConfig config;
    config.chip = emu::Chip::N2;
    config.edid = emu::monitor_edid(1920, 1080, 14850, 280, 45, 0x3000, "TEST MONITOR");
    adapter_ = bus_.plug(config);

    // What the launched service inherits.
    setenv("HOME", home().c_str(), 1);
    setenv("SIMMAC_SCENARIO", "macos=12.6;animation=5000", 1);
    setenv("SIMMAC_CONTROL", control().c_str(), 1);
    unsetenv("SIMMAC_MACHINE");
    simmac::forget_standard_user_defaults();  // the switch of this home: a first start
    // A sanitized service reports to its standard error, the null device; a report halts
    // it (scripts/test: abort_on_error, halt_on_error) before the lines the test waits
    // for. Its log_path cannot be used: with the umockdev preload library linked in and
    // UMOCKDEV_DIR set, AddressSanitizer's crashes the service at its start and
    // ThreadSanitizer's leaves it without its environment.

    // The test's bundle carries the real service.
    const std::string app = manager_test::make_app_bundle(dir_.path(), manager_test::Service::kNone);
    const fs::path service = fs::path(app) / "Contents/Resources/MacKalvoscope";
    manager_test::copy_executable(KALVO_SUPERVISED_SERVICE_BINARY, service);
    fs::permissions(service, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    bundle_ = NSBundle::bundleWithPath(app);
    ASSERT_TRUE(bundle_);
  }

  void TearDown() override {
    std::weak_ptr<HelperMonitor> weak = monitor_;
    monitor_.reset();
    manager_test::wait_until([&] { return weak.expired(); }, kDeadline);
    manager_test::end_all_services();
    if (adapter_) bus_.unplug(*adapter_);
    for (const char* name : {"SIMMAC_SCENARIO", "SIMMAC_CONTROL"}) unsetenv(name);
  }

  std::string home() const { return dir_.path() + "/home"; }
  std::string control() const { return dir_.path() + "/control.sock"; }

  std::string Command(const std::string& command, int64_t timeout_ms = 10000) {
    return simmac::send_control_command(control(), command, timeout_ms).value_or("(no answer)");
  }

  // The messages of the service log (every service started here writes into this home).
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    const fs::path folder = fs::path(home()) / "Documents" / "dirideduzevi";
    std::error_code error;
    for (const auto& file : fs::directory_iterator(folder, error)) {
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        const size_t level = line.find("] [", line.find("] [thread ") + 1);
        if (level == std::string::npos) continue;
        const size_t end = line.find("] ", level + 3);
        if (end != std::string::npos) lines.push_back(line.substr(end + 2));
      }
    }
    return lines;
  }
  int Count(const std::string& message) const {
    int n = 0;
    for (const std::string& line : Log()) n += line == message;
    return n;
  }

  // The services that this process started (the supervisor's children), leaving out
  // processes that a service forks for itself (a sanitizer's symbolizer is named after
  // the service until it has started its own program).
  static std::vector<pid_t> OwnServices() {
    std::vector<pid_t> own;
    for (pid_t pid : manager_test::running_services()) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      if (fields >> state >> parent && parent == getpid()) own.push_back(pid);
    }
    return own;
  }

  bool Running(pid_t pid) const {
    for (pid_t p : manager_test::running_services())
      if (p == pid) return true;
    return false;
  }

  testing_support::TempDir dir_;
  emu::AdapterBus bus_;
  std::shared_ptr<emu::EmulatedAdapter> adapter_;
  std::shared_ptr<NSBundle> bundle_;
  std::shared_ptr<HelperMonitor> monitor_;
};

TEST_F(SupervisedService, UnrecoverableScreenErrorEndsTheServiceAndTheNextTickStartsItAgain) {
  HelperMonitor::Environment environment;
  environment.bundle = bundle_.get();
  monitor_ = HelperMonitor::create(environment);  // ticks every 2 s

  // The first service captures the adapter's screen with an AVFoundation session.
  ASSERT_TRUE(manager_test::wait_until([&] { return monitor_->ownServicePid().has_value(); }, kDeadline));
  const pid_t first = *monitor_->ownServicePid();
  ASSERT_TRUE(manager_test::wait_until([&] { return Command("capture-sessions", 2000) == "ok 1"; }, kStartDeadline))
      << Command("capture-sessions");

  // A report stops capture; capture starts again 1500 ms later, and a report within the
  // probation that follows ends the service. Whenever a session runs, it is made to fail:
  // the report that meets a restarted session within its probation is the last one (on a
  // machine so loaded that it lands later, a new recovery starts and the loop goes on).
  ASSERT_TRUE(manager_test::wait_until(
      [&] {
        if (!Running(first)) return true;
        if (Command("capture-sessions", 2000) == "ok 1") Command("capture-session-error -11819", 2000);
        return !Running(first);
      },
      kDeadline));
  EXPECT_EQ(Count(kUnrecoverable), 1);
  EXPECT_GE(Count("Screen error, try to recovery it"), 1);

  // The next tick launches a new service, this supervisor's own child, which answers on
  // its control channel and captures the adapter's screen again.
  ASSERT_TRUE(manager_test::wait_until(
      [&] {
        const auto pid = monitor_->ownServicePid();
        return pid && *pid != first && Running(*pid);
      },
      kDeadline));
  const pid_t second = *monitor_->ownServicePid();
  EXPECT_EQ(OwnServices(), std::vector<pid_t>{second});
  ASSERT_TRUE(manager_test::wait_until([&] { return Command("capture-sessions", 2000) == "ok 1"; }, kStartDeadline))
      << Command("capture-sessions");
  EXPECT_TRUE(Running(second));
  EXPECT_EQ(Count(kUnrecoverable), 1);
}

}  // namespace
