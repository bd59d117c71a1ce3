// The popover's view: a 300 x 240 panel whatever it shows, its title at the top and its exit
// row at the bottom, the status row and dot following the switch at once, the version line
// once the scan publishes, the note's line limit, and the exit confirmation.
#include <AppKit/AppKit.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "manager/menu_view_fixture.h"
#include "platform/swiftui_fixtures.h"

using namespace SwiftUI;
using menu_view_testing::MenuViewFixture;
using swiftui_testing::near;
using swiftui_testing::over;
using swiftui_testing::Rendering;
using swiftui_testing::Rgb;

namespace {

constexpr const char* kTitle = "Zentrik Kalvoscope Manager";
constexpr const char* kNote =
    "Note: At the first time when you run this software, it's required to add the 'Screen recording' "
    "privilege for 'ZTDisplayManager', in 'System Settings' -> 'Privacy & Security' -> 'Screen & System "
    "Audio Recording'. ";

Rgb rgb(const Color& color) { return over(color); }

// Whether some pixel of `r` (in points) has `colour`: a glyph's fully covered pixels show the
// text's colour itself.
bool showsColour(const Rendering& picture, const CGRect& r, const Rgb& colour) {
  for (double y = r.origin.y; y < r.origin.y + r.size.height; y += 0.5) {
    for (double x = r.origin.x; x < r.origin.x + r.size.width; x += 0.5) {
      if (near(picture.at(x, y), colour)) return true;
    }
  }
  return false;
}

class MenuView_ : public MenuViewFixture {
 protected:
  void expectPanelLayout() {
    EXPECT_NEAR(view().fittingSize().width, 300, 0.001);
    EXPECT_NEAR(view().fittingSize().height, 240, 0.001);
    EXPECT_NEAR(controller_->preferredContentSize().width, 300, 0.001);
    EXPECT_NEAR(controller_->preferredContentSize().height, 240, 0.001);
    // The title row at the top: its 16-point margin starts at the panel's top edge.
    CGRect header = frameOf(MenuView::headerRowIdentifier);
    EXPECT_NEAR(header.origin.y, 0, 0.01);
    EXPECT_NEAR(header.origin.x, 16, 0.01);
    EXPECT_NEAR(header.size.width, 268, 0.01);
    CGRect title = frameOfText(kTitle);
    EXPECT_GE(title.origin.y, 16 - 0.01);
    EXPECT_LT(title.origin.y, 18);
    // The exit row at the bottom: its 12-point margin ends at the panel's bottom edge, the
    // button centred across.
    CGRect exitRow = frameOf(MenuView::exitRowIdentifier);
    EXPECT_NEAR(exitRow.origin.y + exitRow.size.height, 240, 0.01);
    CGRect exitText = frameOfText("Exit Manager");
    EXPECT_LE(exitText.origin.y + exitText.size.height, 228);
    EXPECT_NEAR(exitRow.origin.x + exitRow.size.width / 2, 150, 0.01);
  }
};

}  // namespace

TEST_F(MenuView_, IsA300By240PanelWithTheTitleAtTheTopAndTheExitRowAtTheBottomWhateverItShows) {
  ASSERT_TRUE(monitor_->isMonitoring());
  {
    SCOPED_TRACE("switch on");
    expectPanelLayout();
  }
  monitor_->setIsMonitoring(false);
  {
    SCOPED_TRACE("switch off");
    EXPECT_TRUE(view().frameOfText("Service Stopped"));
    expectPanelLayout();
  }
  Rendering picture(view());
  EXPECT_EQ(picture.pixelWidth(), 600);
  EXPECT_EQ(picture.pixelHeight(), 480);
  // The display symbol in blue before the title; the card's grey at 10 % beside its texts; a
  // white bezel around "Exit Manager".
  CGRect header = frameOf(MenuView::headerRowIdentifier);
  CGRect title = frameOfText(kTitle);
  EXPECT_TRUE(showsColour(picture, CGRectMake(16, 16, title.origin.x - 16, header.size.height - 16), rgb(Color::blue)));
  CGRect card = frameOf(MenuView::statusCardIdentifier);
  EXPECT_PRED2(near, picture.at(card.origin.x + card.size.width - 12, card.origin.y + card.size.height / 2),
               over(Color::gray.opacity(0.1)));
  CGRect exitText = frameOfText("Exit Manager");
  EXPECT_PRED2(near, picture.at(exitText.origin.x + exitText.size.width + 3, exitText.origin.y + exitText.size.height / 2),
               (Rgb{255, 255, 255}));
}

TEST_F(MenuView_, TheSwitchChangesTheDotTheStatusTextAndItsColourAtOnce) {
  struct Step {
    const char* name;
    bool on;
    const char* shown;
    const char* hidden;
    Color colour;
  };
  const Step steps[] = {
      {"on at start", true, "Service Running", "Service Stopped", Color::green},
      {"flipped off", false, "Service Stopped", "Service Running", Color::gray},
      {"flipped on again", true, "Service Running", "Service Stopped", Color::green},
  };
  bool first = true;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!first) click(frameOf(MenuView::serviceToggleIdentifier));  // the same popover throughout
    first = false;
    EXPECT_EQ(monitor_->isMonitoring(), step.on);
    ASSERT_TRUE(view().frameOfText(step.shown));
    EXPECT_FALSE(view().frameOfText(step.hidden));
    CGRect dot = frameOf(MenuView::statusDotIdentifier);
    EXPECT_NEAR(dot.size.width, 8, 0.01);
    EXPECT_NEAR(dot.size.height, 8, 0.01);
    Rendering picture(view());
    EXPECT_PRED2(near, picture.atCenter(dot), rgb(step.colour));
    EXPECT_TRUE(showsColour(picture, frameOfText(step.shown), rgb(step.colour)));
    // The switch's track shows the accent colour while on.
    CGRect knob = frameOf(MenuView::serviceToggleIdentifier);
    double trackX = step.on ? knob.origin.x + 3 : knob.origin.x + knob.size.width - 3;
    Rgb track = picture.at(trackX, knob.origin.y + knob.size.height / 2);
    EXPECT_EQ(near(track, rgb(Color::accent)), step.on) << track;
  }
}

TEST_F(MenuView_, TheVersionLineAppearsWhenTheScanPublishesWithoutReopening) {
  // Before the scan has published (it publishes on a later turn of the main queue), the card
  // holds only the status row.
  ASSERT_TRUE(monitor_->helperVersion().empty());
  EXPECT_FALSE(view().frameOfIdentifier(MenuView::versionLineIdentifier));
  CGRect cardBefore = frameOf(MenuView::statusCardIdentifier);
  ASSERT_TRUE(swiftui_testing::runMainQueueUntil([&] { return !monitor_->helperVersion().empty(); }));
  const std::string line = "Version: " + monitor_->helperVersion();
  EXPECT_NE(monitor_->helperVersion().find(kVersion), std::string::npos);
  ASSERT_TRUE(view().frameOfText(line));
  CGRect version = frameOf(MenuView::versionLineIdentifier);
  CGRect card = frameOf(MenuView::statusCardIdentifier);
  EXPECT_NEAR(version.size.height, 9 * 1.1934, 0.01);  // the 9-point system font
  EXPECT_GT(card.size.height, cardBefore.size.height + version.size.height);
  // The panel keeps its size and its ends with the card grown.
  expectPanelLayout();
  EXPECT_GE(version.origin.y, card.origin.y);
  EXPECT_LE(version.origin.y + version.size.height, card.origin.y + card.size.height - 4 + 0.01);
}

TEST_F(MenuView_, TheNoteWrapsWithinThePanelAndKeepsTheFullHeightOfItsLines) {
  std::vector<std::string> lines = view().linesOfText(kNote);
  ASSERT_FALSE(lines.empty());
  ASSERT_LE(lines.size(), 5u);
  std::string joined;
  for (const auto& line : lines) joined += line;
  EXPECT_EQ(joined, kNote);  // at this width the whole note fits in its five lines
  CGRect note = frameOfText(kNote);
  EXPECT_NEAR(note.size.height, static_cast<double>(lines.size()) * 10 * 1.1934, 0.01);
  EXPECT_NEAR(note.origin.x, 16 + 4, 0.01);  // leading, inside its 4-point margins
  EXPECT_LE(note.size.width, 268 - 8);
  EXPECT_GT(lines.size(), 1u);
}

TEST_F(MenuView_, CancelClosesTheConfirmationAndChangesNothing) {
  bool monitoring = monitor_->isMonitoring();
  bool timer = monitor_->hasPollTimer();
  EXPECT_FALSE(view().isAlertPresented());
  clickText("Exit Manager");
  ASSERT_TRUE(view().isAlertPresented());
  EXPECT_TRUE(menu_.showAlert());
  EXPECT_TRUE(view().frameOfText("Exit Kalvoscope Manager"));
  EXPECT_TRUE(view().frameOfText("Are you sure you want to exit?"));
  // While the confirmation is up, the switch underneath does not answer.
  click(frameOf(MenuView::serviceToggleIdentifier));
  EXPECT_EQ(monitor_->isMonitoring(), monitoring);

  clickText("Cancel");
  EXPECT_FALSE(view().isAlertPresented());
  EXPECT_FALSE(menu_.showAlert());
  EXPECT_EQ(monitor_->isMonitoring(), monitoring);
  EXPECT_EQ(monitor_->hasPollTimer(), timer);
  EXPECT_TRUE(view().frameOfText(monitoring ? "Service Running" : "Service Stopped"));
  // The button opens it again.
  clickText("Exit Manager");
  EXPECT_TRUE(view().isAlertPresented());
}

namespace {

// At termination, writes down what the exit flow left: the switch, its stored value, the poll
// timer, the own service, and what "/usr/bin/pkill" was asked (waiting up to 10 s for the fake
// tool, which is not waited for by the supervisor). Then removes the folder of the child's
// fixture, whose tear-down never runs.
class TerminationRecorder final : public NSApplicationDelegate {
 public:
  TerminationRecorder(std::shared_ptr<HelperMonitor> monitor, std::string report, std::filesystem::path pkillLog,
                      std::filesystem::path ownFolder)
      : monitor_(std::move(monitor)), report_(std::move(report)), pkillLog_(std::move(pkillLog)),
        ownFolder_(std::move(ownFolder)) {}

  void applicationWillTerminate(const NSNotification&) override {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testing_support::read_file(pkillLog_.string()).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    NSUserDefaults* defaults = NSUserDefaults::standardUserDefaults();
    std::ofstream(report_) << "isMonitoring=" << monitor_->isMonitoring()
                           << "\nstored=" << defaults->hasValueForKey("isNotMonitoring") << "/"
                           << defaults->boolForKey("isNotMonitoring") << "\npollTimer=" << monitor_->hasPollTimer()
                           << "\nownService=" << monitor_->ownServicePid().has_value()
                           << "\npkill=" << testing_support::read_file(pkillLog_.string());
    std::error_code ignored;
    std::filesystem::remove_all(ownFolder_, ignored);
  }

 private:
  std::shared_ptr<HelperMonitor> monitor_;
  std::string report_;
  std::filesystem::path pkillLog_, ownFolder_;
};

}  // namespace

using MenuView_DeathTest = MenuView_;

TEST_F(MenuView_DeathTest, ExitStopsTheServiceAndQuitsWithTheSwitchAndItsStoredValueUnchanged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child (this test run again up to the statement) inherits the variable and keeps it, so
  // it reports into this folder.
  ::setenv("MENU_VIEW_EXIT_REPORT", (std::filesystem::path(dir_.path()) / "exit-report").c_str(), 0);
  const std::string report = std::getenv("MENU_VIEW_EXIT_REPORT");
  NSUserDefaults* defaults = NSUserDefaults::standardUserDefaults();
  const std::string storedBefore =
      std::to_string(defaults->hasValueForKey("isNotMonitoring")) + "/" + std::to_string(defaults->boolForKey("isNotMonitoring"));
  ASSERT_TRUE(monitor_->isMonitoring());
  EXPECT_EXIT(
      {
        auto recorder = std::make_shared<TerminationRecorder>(monitor_, report, pkillLog_, dir_.path());
        NSApplication::sharedApplication()->setDelegate(recorder);
        clickText("Exit Manager");
        clickText("Exit");
        std::fprintf(stderr, "the exit flow returned\n");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string recorded = testing_support::read_file(report);
  EXPECT_NE(recorded.find("isMonitoring=1\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("stored=" + storedBefore + "\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("pollTimer=0\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("ownService=0\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("pkill=MacKalvoscope\n"), std::string::npos) << recorded;  // the service's name only
  ::unsetenv("MENU_VIEW_EXIT_REPORT");
}
