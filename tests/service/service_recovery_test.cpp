// The real MacKalvoscope executable on an older system's simulated Mac (SIMMAC_SCENARIO)
// with two emulated adapters: their screens are captured with AVFoundation sessions, and
// capture-session runtime errors posted through the control channel (SIMMAC_CONTROL) drive
// the service's screen-error recovery: capture stops, resumes 1500 ms after the latest
// report, and a report during the probation after a resumption ends the service.
//
// The child inherits the umockdev preload library and UMOCKDEV_DIR, so its libusb talks to
// the adapters this process emulates. The oracle of "the monitor shows the screen" is the
// PSNR of the emulated monitor's picture against the service's own snapshot of the screen
// (SIMMAC_SNAPSHOT_DIR), with the animation frozen so that both hold still.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter_bus.h"
#include "child_process.h"
#include "records.h"
#include "simmac/across_processes.h"
#include "support/picture_psnr.h"
#include "support/temp_dir.h"
#include "test_packages.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartDeadline = 90s;  // adapters, virtual displays and the display rebuild
constexpr auto kDeadline = 60s;

struct Plan {
  emu::Chip chip;
  int width, height, clock_10khz, hblank, vblank;
};
// A JPEG-capable adapter with a 1080p monitor and a YUV 4:2:2-only one with a 1024 x 768
// monitor.
const Plan kPlans[] = {{emu::Chip::N2, 1920, 1080, 14850, 280, 45}, {emu::Chip::E1, 1024, 768, 6500, 320, 38}};

using testing_support::Psnr;

// One line of the service log: its time of day in ms and its message.
struct LogLine {
  int64_t ms = 0;
  std::string text;
};

class ServiceOnAnOlderSystem : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(home_.path() + "/Documents");
    fs::create_directory(shots());
    uint32_t serial = 0x2000;
    for (const Plan& plan : kPlans) {
      emu::AdapterConfig config;
      config.chip = plan.chip;
      config.edid = emu::monitor_edid(plan.width, plan.height, plan.clock_10khz, plan.hblank, plan.vblank, serial++,
                                       "TEST MONITOR");
      adapters_.push_back(bus_.plug(config));
    }
    StartService();
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    for (auto& adapter : adapters_) bus_.unplug(*adapter);
  }

  std::string shots() const { return home_.path() + "/shots"; }
  std::string control() const { return home_.path() + "/control.sock"; }

  void StartService() {
    ASSERT_EQ(emu::spawn_child(KALVO_SERVICE_BINARY, {"HOME=", "SIMMAC_"},
                               {"HOME=" + home_.path(), "SIMMAC_SCENARIO=macos=12.6;animation=5000",
                                "SIMMAC_CONTROL=" + control(), "SIMMAC_SNAPSHOT_DIR=" + shots()},
                               home_.path() + "/stderr", &pid_),
              0);
  }

  std::vector<LogLine> Log() const {
    std::vector<LogLine> lines;
    const fs::path folder = fs::path(home_.path()) / "Documents" / "dirideduzevi";
    if (!fs::exists(folder)) return lines;
    static const std::regex line(R"(^\[\d\d/\d\d/\d\d (\d\d):(\d\d):(\d\d)\.(\d{3})\] \[thread \d+\] \[\w+\] (.*)$)");
    for (const auto& file : fs::directory_iterator(folder)) {
      std::istringstream in(testing_support::read_file(file.path()));
      std::string text;
      std::smatch m;
      while (std::getline(in, text))
        if (std::regex_match(text, m, line))
          lines.push_back({((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]),
                           m[5]});
    }
    return lines;
  }

  int Count(const std::string& text) const {
    int n = 0;
    for (const LogLine& l : Log()) n += l.text == text;
    return n;
  }

  bool Until(const std::function<bool()>& condition, std::chrono::seconds deadline = kDeadline) {
    const auto end = Clock::now() + deadline;
    while (!condition()) {
      if (Clock::now() > end) return false;
      if (Exited()) return condition();
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Whether the service ended; its status is then in `status_`.
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    pid_ = -1;
    return true;
  }

  std::string Command(const std::string& command) {
    return simmac::send_control_command(control(), command, 10000).value_or("(no answer)");
  }

  // Every monitor matches the snapshot of the screen of its size at 30 dB or better, and
  // that snapshot differs from `not_like` (when given) by the same measure.
  bool MonitorsShowTheScreens(const std::vector<emu::Picture>* not_like = nullptr,
                              std::vector<emu::Picture>* seen = nullptr) {
    std::vector<emu::Picture> screens;
    for (const auto& file : fs::directory_iterator(shots()))
      if (file.path().extension() == ".png") screens.push_back(emu_test::read_png(file.path()));
    std::vector<emu::Picture> matched;
    for (const auto& adapter : adapters_) {
      const emu::Picture monitor = adapter->picture();
      const emu::Picture* screen = nullptr;
      for (const auto& s : screens)
        if (s.width == monitor.width && s.height == monitor.height) screen = &s;
      if (!screen || Psnr(monitor, *screen) < 30.0) return false;
      if (not_like)
        for (const auto& old : *not_like)
          if (Psnr(old, *screen) >= 30.0) return false;
      matched.push_back(*screen);
    }
    if (seen) *seen = matched;
    return true;
  }

  // Waits until capture has stopped after the `nth` recovery and been started again:
  // returns the times (ms of day) of the latest report before it and of the restart.
  std::optional<std::pair<int64_t, int64_t>> RecoveryTimes(int nth) {
    std::optional<std::pair<int64_t, int64_t>> times;
    Until([&] {
      const auto log = Log();
      int recoveries = 0;
      int64_t latest_report = -1;
      for (const LogLine& l : log) {
        if (l.text == "Screen error, try to recovery it") ++recoveries;
        if (recoveries < nth - 1) continue;
        if (l.text.rfind("Got error notification.", 0) == 0) latest_report = l.ms;
        if (recoveries == nth && latest_report >= 0 && l.text.rfind("CreateNSFrameProcessorImpl ", 0) == 0) {
          times = std::make_pair(latest_report, l.ms);
          return true;
        }
      }
      return false;
    });
    return times;
  }

  testing_support::TempDir home_;
  emu::AdapterBus bus_;
  std::vector<std::shared_ptr<emu::EmulatedAdapter>> adapters_;
  pid_t pid_ = -1;
  int status_ = 0;
};

TEST_F(ServiceOnAnOlderSystem, RuntimeErrorsDriveTheRecoveryUntilARepeatEndsTheService) {
  // Both screens through AVFoundation sessions, on the monitors.
  ASSERT_TRUE(Until([&] { return Command("capture-sessions") == "ok 2" && MonitorsShowTheScreens(); },
                    kStartDeadline))
      << Command("capture-sessions");
  int creations = 0;
  for (const LogLine& l : Log()) creations += l.text.rfind("CreateNSFrameProcessorImpl ", 0) == 0;
  EXPECT_EQ(creations, 2);
  for (const LogLine& l : Log()) EXPECT_EQ(l.text.find("startMultiDisplayCapture"), std::string::npos);

  // One error: capture stops, and starts again 1500 ms after the latest report.
  ASSERT_EQ(Command("capture-session-error -11819"), "ok 2");
  const auto first = RecoveryTimes(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Count("Got error notification.-11819"), 4);  // two processors hear two sessions
  EXPECT_GE(first->second - first->first, 1500);
  EXPECT_LE(first->second - first->first, 1500 + 3000);  // a few passes of the loop
  // The monitors show the screens again: a new picture reaches them.
  std::vector<emu::Picture> before;
  ASSERT_TRUE(MonitorsShowTheScreens(nullptr, &before));
  ASSERT_EQ(Command("freeze-animation 9000"), "ok");
  ASSERT_TRUE(Until([&] { return Command("capture-sessions") == "ok 2" && MonitorsShowTheScreens(&before); }));

  // An error after the probation (more than 1000 ms after the restart): a new recovery.
  std::this_thread::sleep_for(1500ms);  // the probation lasts 1000 ms; waiting longer is the case
  ASSERT_EQ(Command("capture-session-error -11800"), "ok 2");
  const auto second = RecoveryTimes(2);
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(second->second - second->first, 1500);
  EXPECT_FALSE(Exited());

  // An error during the probation after that restart ends the service. The report must
  // land within 1000 ms of the restart; on a machine so loaded that it lands later, a new
  // recovery starts instead, and the test tries again after it.
  bool ended = false;
  for (int attempt = 0; attempt < 5 && !ended; ++attempt) {
    Command("capture-session-error -11814");
    ended = Until([&] { return Count("screen unrecoverable error, restart software!") == 1; }, 10s);
    if (!ended) {
      ASSERT_TRUE(RecoveryTimes(3 + attempt).has_value());
    }
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(Until([&] { return Exited(); }));
  ASSERT_TRUE(WIFEXITED(status_)) << status_;
  EXPECT_EQ(WEXITSTATUS(status_), 0);
  EXPECT_EQ(Count("Stop Job!"), 1);
}

}  // namespace
