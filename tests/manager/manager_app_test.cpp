// The manager app as a user meets it: the real ZTDisplayManager started from its bundle
// (with the fake service), driven through its simulated Mac's control channel. The status
// item opens the popover at the panel's size, the switch stops and restarts the service,
// "Exit Manager" then "Cancel" changes nothing, "Exit" stops the service and ends the app
// with status 0 and the stored switch as it was; a reopen request opens nothing.
//
// Where to click: the same MenuView laid out in this process (same code, same fonts) over a
// supervisor of its own whose process tools start nothing; the app's popover-find answers
// are checked against it.
#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGDisplayConfiguration.h>
#include <Foundation/Foundation.h>
#include <SwiftUI/SwiftUI.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "manager/HelperMonitor.h"
#include "manager/MenuView.h"
#include "platform/swiftui_fixtures.h"
#include "simmac/across_processes.h"
#include "supervision_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manager_test::ManagerProcess;
using manager_test::Service;
using swiftui_testing::near;
using swiftui_testing::over;
using swiftui_testing::Rgb;

constexpr auto kDeadline = 30s;
constexpr const char* kPreferences = "Library/Preferences/com.kalvoscope.ZTDisplayManager.plist";

// The stored switch's key in a defaults file: none when the file or the key is missing.
std::optional<bool> storedIsNotMonitoring(const std::string& path) {
  const std::string bytes = testing_support::read_file(path);
  if (bytes.empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  std::optional<bool> value;
  if (plist_t item = plist_dict_get_item(root, "isNotMonitoring"); item && plist_get_node_type(item) == PLIST_BOOLEAN) {
    uint8_t flag = 0;
    plist_get_bool_val(item, &flag);
    value = flag != 0;
  }
  plist_free(root);
  return value;
}

// The popover-find answer for a frame.
std::string frameAnswer(const CGRect& r) {
  char line[128];
  std::snprintf(line, sizeof line, "ok %g %g %g %g", r.origin.x, r.origin.y, r.size.width, r.size.height);
  return line;
}

struct PopoverFrame {
  double x = 0, y = 0, width = 0, height = 0;
};
std::optional<PopoverFrame> parsePopover(const std::string& answer) {
  PopoverFrame f;
  if (std::sscanf(answer.c_str(), "ok shown %lf %lf %lf %lf", &f.x, &f.y, &f.width, &f.height) != 4)
    return std::nullopt;
  return f;
}

// A PNG of the window server's picture, read at screen points.
class ScreenPicture {
 public:
  explicit ScreenPicture(const std::string& path) : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~ScreenPicture() { cairo_surface_destroy(surface_); }
  ScreenPicture(const ScreenPicture&) = delete;
  ScreenPicture& operator=(const ScreenPicture&) = delete;
  bool valid() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  // The pixel at (x, y) of the picture in points from its top left (2 pixels a point).
  Rgb at(double x, double y) const {
    const int px = static_cast<int>(std::floor(x * 2)), py = static_cast<int>(std::floor(y * 2));
    if (px < 0 || py < 0 || px >= width() || py >= height()) return Rgb{-1, -1, -1};
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const uint32_t argb = *reinterpret_cast<const uint32_t*>(data + py * cairo_image_surface_get_stride(surface_) + px * 4);
    return Rgb{static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF), static_cast<int>(argb & 0xFF)};
  }

 private:
  cairo_surface_t* surface_;
};

class ManagerApp : public testing::Test {
 protected:
  void SetUp() override {
    if (!manager_test::in_private_pid_namespace()) GTEST_SKIP() << "needs a private PID namespace";
    fs::create_directories(home() + "/Documents");
    fs::create_directories(starts());
    app_ = manager_test::make_app_bundle(dir_.path() + "/bundle", Service::kFake);
    setUpLayoutOracle();
  }
  void TearDown() override {
    process_.reset();
    controller_.reset();
    if (oracle_) oracle_->cancelPollTimerAndStopHelper();
    oracle_.reset();
    manager_test::end_all_services();
  }

  std::string home() const { return dir_.path() + "/home"; }
  std::string starts() const { return dir_.path() + "/starts"; }
  std::string control() const { return dir_.path() + "/control.sock"; }
  std::string preferences() const { return home() + "/" + kPreferences; }

  ManagerProcess& start() {
    process_ = std::make_unique<ManagerProcess>(
        app_, home(), std::vector<std::string>{"SIMMAC_CONTROL=" + control(), "FAKE_SERVICE_STARTS=" + starts()},
        dir_.path() + "/manager.log");
    return *process_;
  }
  std::string command(const std::string& line) {
    return simmac::send_control_command(control(), line, 10000).value_or("(no answer)");
  }
  std::string clickPopoverAt(const CGRect& r) {
    std::ostringstream line;
    line << "click-popover " << r.origin.x + r.size.width / 2 << " " << r.origin.y + r.size.height / 2;
    return command(line.str());
  }
  // The one service running, or none.
  std::optional<pid_t> onlyService() {
    const auto services = manager_test::running_services();
    if (services.size() != 1) return std::nullopt;
    return services[0];
  }

  // The same popover view in this process, to find where its parts lie: a supervisor whose
  // "pgrep" always finds the service and whose "pkill" does nothing, in a home of its own.
  void setUpLayoutOracle() {
    fs::create_directories(dir_.path() + "/oracle-home");
    setenv("HOME", (dir_.path() + "/oracle-home").c_str(), 1);
    oracleBundle_ = NSBundle::bundleWithPath(app_);
    ASSERT_TRUE(oracleBundle_);
    HelperMonitor::Environment environment;
    environment.bundle = oracleBundle_.get();
    environment.pgrepPath = "/bin/true";
    environment.pkillPath = "/bin/true";
    environment.pollInterval = 3600;
    oracle_ = HelperMonitor::create(environment);
    controller_ = std::make_unique<SwiftUI::NSHostingController<SwiftUI::AnyView>>(
        SwiftUI::AnyView(MenuView{}).environmentObject(oracle_));
  }
  SwiftUI::HostingView& oracleView() { return *controller_->view(); }
  CGRect oracleFrame(const std::string& identifier) {
    const std::optional<CGRect> frame = oracleView().frameOfIdentifier(identifier);
    EXPECT_TRUE(frame) << identifier;
    return frame.value_or(CGRect{});
  }
  CGRect oracleText(const std::string& text) {
    const std::optional<CGRect> frame = oracleView().frameOfText(text);
    EXPECT_TRUE(frame) << text;
    return frame.value_or(CGRect{});
  }

  // The colour at the centre of `r` (a rectangle of the popover's content) in a picture of
  // the screen written by the app while the popover shows at `popover`.
  Rgb pictureColourAt(const std::string& png, const PopoverFrame& popover, const CGRect& r) {
    const ScreenPicture picture(png);
    EXPECT_TRUE(picture.valid()) << png;
    if (!picture.valid()) return Rgb{-1, -1, -1};
    // The main screen of the simulated Mac's default machine, which the app's is too.
    CGDirectDisplayID main = 0;
    uint32_t count = 0;
    CGGetActiveDisplayList(1, &main, &count);
    EXPECT_EQ(count, 1u);
    const CGRect screen = CGDisplayBounds(main);
    const double left = screen.size.width - picture.width() / 2.0;  // the picture's right-hand part of the screen
    // The picture reaches 16 points below the popover.
    EXPECT_EQ(picture.height(), static_cast<int>(std::ceil((screen.size.height - popover.y + 16) * 2)));
    const double top = screen.size.height - (popover.y + popover.height);
    return picture.at(popover.x - left + r.origin.x + r.size.width / 2, top + r.origin.y + r.size.height / 2);
  }

  testing_support::TempDir dir_;
  std::string app_;
  std::unique_ptr<ManagerProcess> process_;
  std::shared_ptr<NSBundle> oracleBundle_;
  std::shared_ptr<HelperMonitor> oracle_;
  std::unique_ptr<SwiftUI::NSHostingController<SwiftUI::AnyView>> controller_;
};

TEST_F(ManagerApp, PopoverDrivesTheServiceAndExitStopsItAndEndsTheAppWithTheSwitchKept) {
  ManagerProcess& app = start();
  ASSERT_TRUE(manager_test::wait_until([&] { return onlyService().has_value(); }, kDeadline));
  EXPECT_EQ(storedIsNotMonitoring(preferences()), false);

  // The status item shows the popover, at the panel's size, below the menu bar.
  EXPECT_EQ(command("popover"), "ok closed");
  EXPECT_EQ(command("popover-find Service Running"), "error not shown");
  ASSERT_EQ(command("click-status-item"), "ok");
  const std::optional<PopoverFrame> popover = parsePopover(command("popover"));
  ASSERT_TRUE(popover);
  EXPECT_EQ(popover->width, 300);
  EXPECT_EQ(popover->height, 240);
  const CGRect dot = oracleFrame(MenuView::statusDotIdentifier);
  const std::string running = dir_.path() + "/running.png";
  ASSERT_EQ(command("write-screen-png " + running), "ok");
  EXPECT_TRUE(near(pictureColourAt(running, *popover, dot), over(SwiftUI::Color::green)));

  // The switch off: the service ends, the dot turns grey, the switch is stored off.
  const CGRect toggle = oracleFrame(MenuView::serviceToggleIdentifier);
  // The app finds its parts where this process lays them out.
  EXPECT_EQ(command(std::string("popover-find ") + MenuView::serviceToggleIdentifier), frameAnswer(toggle));
  EXPECT_EQ(command("popover-find Service Running"), frameAnswer(oracleText("Service Running")));
  EXPECT_EQ(command("popover-find Service Stopped"), "error not found");
  ASSERT_EQ(clickPopoverAt(toggle), "ok");
  ASSERT_TRUE(manager_test::wait_until([] { return manager_test::running_services().empty(); }, kDeadline));
  EXPECT_EQ(storedIsNotMonitoring(preferences()), true);
  const std::string stopped = dir_.path() + "/stopped.png";
  ASSERT_EQ(command("write-screen-png " + stopped), "ok");
  EXPECT_TRUE(near(pictureColourAt(stopped, *popover, dot), over(SwiftUI::Color::gray)));
  EXPECT_EQ(command("popover-find Service Stopped").rfind("ok ", 0), 0u);

  // On again: a new service runs (and has recorded its start).
  ASSERT_EQ(clickPopoverAt(toggle), "ok");
  ASSERT_TRUE(manager_test::wait_until(
      [&] { return onlyService().has_value() && manager_test::recorded_starts(starts()).size() == 2; }, kDeadline));
  const pid_t service = *onlyService();
  EXPECT_EQ(storedIsNotMonitoring(preferences()), false);

  // "Exit Manager", then "Cancel": nothing changes.
  const CGRect exitButton = oracleText("Exit Manager");
  ASSERT_EQ(clickPopoverAt(exitButton), "ok");
  oracleView().mouseDownAt(swiftui_testing::centerOf(exitButton));  // the oracle presents its alert too
  ASSERT_TRUE(oracleView().isAlertPresented());
  const CGRect cancel = oracleText("Cancel"), exit = oracleText("Exit");
  EXPECT_EQ(command("popover-find Are you sure you want to exit?"),
            frameAnswer(oracleText("Are you sure you want to exit?")));
  ASSERT_EQ(clickPopoverAt(cancel), "ok");
  EXPECT_EQ(waitpid(app.pid(), nullptr, WNOHANG), 0);  // still running
  EXPECT_TRUE(parsePopover(command("popover")));
  EXPECT_EQ(onlyService(), service);
  EXPECT_EQ(storedIsNotMonitoring(preferences()), false);
  // The alert is gone: a click where "Exit" was ends nothing.
  ASSERT_EQ(clickPopoverAt(exit), "ok");
  EXPECT_EQ(waitpid(app.pid(), nullptr, WNOHANG), 0);
  EXPECT_EQ(onlyService(), service);

  // "Exit Manager", then "Exit": the service stops and the app ends with status 0. The app
  // ends while it answers, so the click may get no answer.
  ASSERT_EQ(clickPopoverAt(exitButton), "ok");
  const std::string answer = clickPopoverAt(exit);
  EXPECT_TRUE(answer == "ok" || answer == "(no answer)") << answer;
  const std::optional<int> status = app.wait_for_exit(kDeadline);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(manager_test::wait_until([] { return manager_test::running_services().empty(); }, kDeadline));
  EXPECT_EQ(storedIsNotMonitoring(preferences()), false);
  EXPECT_EQ(manager_test::recorded_starts(starts()).size(), 2u);
}

TEST_F(ManagerApp, ExitWithTheSwitchOffKeepsItOff) {
  ManagerProcess& app = start();
  ASSERT_TRUE(manager_test::wait_until([&] { return onlyService().has_value(); }, kDeadline));
  ASSERT_EQ(command("click-status-item"), "ok");
  ASSERT_EQ(clickPopoverAt(oracleFrame(MenuView::serviceToggleIdentifier)), "ok");
  ASSERT_TRUE(manager_test::wait_until([] { return manager_test::running_services().empty(); }, kDeadline));
  const CGRect exitButton = oracleText("Exit Manager");
  oracleView().mouseDownAt(swiftui_testing::centerOf(exitButton));
  const CGRect exit = oracleText("Exit");
  ASSERT_EQ(clickPopoverAt(exitButton), "ok");
  clickPopoverAt(exit);
  const std::optional<int> status = app.wait_for_exit(kDeadline);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(storedIsNotMonitoring(preferences()), true);
  EXPECT_TRUE(manager_test::running_services().empty());
  EXPECT_EQ(manager_test::recorded_starts(starts()).size(), 1u);
}

// The real service inherits the app's environment, its control path included: the channel
// stays with the app that serves it.
TEST_F(ManagerApp, TheRealServiceLeavesTheAppsControlChannelToTheApp) {
  app_ = manager_test::make_app_bundle(dir_.path() + "/bundle-real", Service::kReal);
  start();
  const std::string logs = home() + "/Documents/dirideduzevi";
  auto bannerLogged = [&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logs, error))
      if (testing_support::read_file(entry.path()).find("start kalvoscope ") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(manager_test::wait_until([&] { return onlyService() && bannerLogged(); }, kDeadline));
  EXPECT_EQ(command("popover"), "ok closed");
  EXPECT_EQ(command("click-status-item"), "ok");
  EXPECT_TRUE(parsePopover(command("popover")));
}

TEST_F(ManagerApp, ReopenLogsOnceOpensNoWindowAndAppliesTheAccessoryPolicyAgain) {
  ManagerProcess& app = start();
  ASSERT_TRUE(manager_test::wait_until([&] { return app.count("applicationDidFinishLaunching") == 1; }, kDeadline));
  // Launch: accessory twice, before and after finishing.
  EXPECT_EQ(command("application"), "ok policy 1 policy-changes 2 default-reopen-handling 0");
  ASSERT_EQ(command("reopen"), "ok");
  EXPECT_EQ(app.count("applicationShouldHandleReopen"), 1);
  ASSERT_TRUE(manager_test::wait_until(
      [&] { return command("application") == "ok policy 1 policy-changes 3 default-reopen-handling 0"; }, kDeadline))
      << command("application");
  EXPECT_EQ(command("popover"), "ok closed");
  EXPECT_EQ(app.count("applicationShouldHandleReopen"), 1);
  EXPECT_EQ(waitpid(app.pid(), nullptr, WNOHANG), 0);
}

}  // namespace
