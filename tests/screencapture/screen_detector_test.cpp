// The screen detector's passes with the real device manager, adapter threads and capture
// threads, against emulated adapters on the simulated Mac: which screens are captured for
// which adapter displays, the clone decision as the adapters receive it, the changes that
// restart capture, pictures that reach the emulated monitors, and an adapter pulled out
// while its screen is captured at full rate.
//
// The test's thread plays the service's main thread: it runs the detector's passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/statistic/statistic.h"
#include "manager_fixture.h"
#include "screencapture/screendetect.h"
#include "support/picture_psnr.h"

namespace manager_test {
namespace {

using emu::Chip;
using Screen_Capture::ScreenMonitor;

constexpr uint8_t kLeadOfTwo = 0xB4;    // index 0 of a group of two
constexpr uint8_t kMemberOfTwo = 0xA5;  // index 1 of a group of two

bool Near(const uint8_t* p, simmac::Bgra c, int tolerance = 28) {
  return std::abs(p[0] - c.b) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.r) <= tolerance;
}

// Whether the monitor's picture shows `c` at the point (x, y) of a screen of `screen_w` x
// `screen_h` points (the adapter scales the screen to its output).
bool Shows(const emu::Picture& picture, int screen_w, int screen_h, int x, int y, simmac::Bgra c) {
  if (picture.width == 0 || picture.height == 0) return false;
  const int px = x * picture.width / screen_w;
  const int py = y * picture.height / screen_h;
  return Near(picture.pixel(px, py), c);
}

class ScreenDetectorPass : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    static ZTStatistic* statistic = new ZTStatistic();  // the process's counters
    statistic->stat_clear_all();
  }

  void TearDown() override {
    screens_.reset();
    ManagerFixture::TearDown();
  }

  static uint32_t Changes() { return ZTStatistic::GetInstance()->value(SCREEN_CHANGED); }

  // Plugs the adapters while the job runs, waits until each waits for its display, then
  // creates the detector and runs its first pass (the display rebuild and the first
  // capture).
  std::vector<std::shared_ptr<emu::EmulatedAdapter>> PlugAndCapture(const std::vector<emu::AdapterConfig>& configs) {
    StartManager();
    StartDetector();
    std::vector<std::shared_ptr<emu::EmulatedAdapter>> adapters;
    for (const emu::AdapterConfig& config : configs) {
      adapters.push_back(bus_->plug(config));
      const auto& adapter = adapters.back();
      EXPECT_TRUE(PumpUntil([&] {
        const int slot = SlotOf(*adapter);
        return slot >= 0 && Slot(slot)->state() == DEVICE_WAIT_MONITOR;
      }));
    }
    screens_ = std::make_unique<ScreenDetector>();
    screens_->execute();
    return adapters;
  }

  uint32_t DisplayOf(const emu::EmulatedAdapter& adapter) const {
    const int slot = SlotOf(adapter);
    return slot >= 0 ? Slot(slot)->get_display_id() : 0;
  }

  // The captured screens as (screen id, adapter display ids captured for it).
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> Captured() const {
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> out;
    for (const auto& thread : screens_->capture().threads()) {
      std::vector<uint32_t> ids;
      for (const auto& usb : thread->monitor().usb_monitors) {
        EXPECT_NE(usb.device, nullptr) << "display " << usb.id << " has no adapter bound";
        ids.push_back(usb.id);
      }
      out.push_back({thread->get_screen_id(), ids});
    }
    return out;
  }

  // Runs passes, as the main loop does, until `condition` holds.
  template <typename Condition>
  bool PassUntil(Condition&& condition, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      screens_->execute();
      if (condition()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits, running passes, until the adapter's monitor shows `c` at (x, y) of `screen`.
  // `between` runs after every pass that did not find it yet.
  bool MonitorShows(const emu::EmulatedAdapter& adapter, const ScreenMonitor& screen, int x, int y, simmac::Bgra c,
                    const std::function<void()>& between = {}) {
    return PassUntil(
        [&] {
          if (Shows(adapter.picture(), screen.rect_width, screen.rect_height, x, y, c)) return true;
          if (between) between();
          return false;
        },
        30s);
  }

  const ScreenMonitor* CapturedScreen(uint32_t id) const {
    for (const ScreenMonitor& s : screens_->current_monitors())
      if (s.id == id) return &s;
    return nullptr;
  }

  std::unique_ptr<ScreenDetector> screens_;
};

emu::AdapterConfig Adapter(uint8_t clone_code = 0x00) {
  emu::AdapterConfig config = adapter_config(Chip::N2);
  config.edid = second_monitor_edid();  // 1280 x 1024
  config.clone_code = clone_code;
  return config;
}

TEST_F(ScreenDetectorPass, WithoutARunningAdapterNothingIsCaptured) {
  StartManager();
  StartDetector();
  screens_ = std::make_unique<ScreenDetector>();
  screens_->execute();
  screens_->execute();
  EXPECT_TRUE(screens_->new_monitors().empty());
  EXPECT_TRUE(screens_->capture().threads().empty());
  EXPECT_EQ(Changes(), 0u);
  EXPECT_FALSE(log_.contains("screen changed detect"));
  EXPECT_EQ(screens_->GetActiveMonitorsCount(), 1);  // the built-in display
}

// Two adapter displays that both mirror the built-in display, one valid group of two: the
// built-in display is captured for the first; the second gets its picture from the group's
// hardware copy, which the leader is told about.
TEST_F(ScreenDetectorPass, MirroringCloneGroupCapturesOneAndSendsTheMask) {
  auto adapters = PlugAndCapture({Adapter(kLeadOfTwo), Adapter(kMemberOfTwo)});
  const uint32_t v1 = DisplayOf(*adapters[0]);
  const uint32_t v2 = DisplayOf(*adapters[1]);
  ASSERT_NE(v1, 0u);
  ASSERT_NE(v2, 0u);
  // Extended first: one screen each, no mask.
  using Capture = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;
  EXPECT_EQ(Captured(), (Capture{{v1, {v1}}, {v2, {v2}}}));
  const size_t writes_before = adapters[0]->state().clone_writes.size();

  ASSERT_TRUE(simmac::set_display_mirror(v1, 1));
  ASSERT_TRUE(simmac::set_display_mirror(v2, 1));
  screens_->execute();
  EXPECT_EQ(Captured(), (Capture{{1, {v1}}}));
  ASSERT_NE(CapturedScreen(1), nullptr);
  EXPECT_EQ(CapturedScreen(1)->usb_monitors.size(), 2u);  // remembered with both entries
  EXPECT_EQ(adapters[0]->state().clone_writes.size(), writes_before + 1);
  EXPECT_EQ(adapters[0]->state().clone_writes.back(), 0x02);  // group index 1
  EXPECT_TRUE(adapters[1]->state().clone_writes.empty());
  EXPECT_EQ(Changes(), 2u);

  // Nothing changed since: the same capture thread goes on.
  const DirectXThread* thread = screens_->capture().threads()[0].get();
  screens_->execute();
  EXPECT_EQ(screens_->capture().threads()[0].get(), thread);
  EXPECT_EQ(Changes(), 2u);

  // Back to extended: both captured again, and the mask is taken back once.
  ASSERT_TRUE(simmac::set_display_mirror(v1, 0));
  ASSERT_TRUE(simmac::set_display_mirror(v2, 0));
  screens_->execute();
  screens_->execute();
  EXPECT_EQ(Captured(), (Capture{{v1, {v1}}, {v2, {v2}}}));
  EXPECT_EQ(adapters[0]->state().clone_writes.size(), writes_before + 2);
  EXPECT_EQ(adapters[0]->state().clone_writes.back(), 0x00);
  EXPECT_EQ(log_.count("**** dump monitor count 1"), 1);
  EXPECT_EQ(log_.count("---USB Display id " + std::to_string(v2)), 3);
}

TEST_F(ScreenDetectorPass, ThreeOfOneGroupMirroringOnlyTheFirstTwoAreConsidered) {
  auto adapters = PlugAndCapture({Adapter(0x78), Adapter(0x69), Adapter(0x5A)});
  std::vector<uint32_t> v;
  for (const auto& a : adapters) v.push_back(DisplayOf(*a));
  for (uint32_t id : v) ASSERT_TRUE(simmac::set_display_mirror(id, 1));
  screens_->execute();
  using Capture = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;
  EXPECT_EQ(Captured(), (Capture{{1, {v[0], v[2]}}}));
  EXPECT_EQ(adapters[0]->state().clone_writes.back(), 0x02);
}

TEST_F(ScreenDetectorPass, BadCloneByteCapturesEveryAdapterDisplay) {
  auto adapters = PlugAndCapture({Adapter(kLeadOfTwo), Adapter(0xB5)});  // 0xB + 0x5 is not 15
  const uint32_t v1 = DisplayOf(*adapters[0]);
  const uint32_t v2 = DisplayOf(*adapters[1]);
  const auto writes = adapters[0]->state().clone_writes;
  ASSERT_TRUE(simmac::set_display_mirror(v1, 1));
  ASSERT_TRUE(simmac::set_display_mirror(v2, 1));
  screens_->execute();
  using Capture = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;
  EXPECT_EQ(Captured(), (Capture{{1, {v1, v2}}}));
  EXPECT_EQ(adapters[0]->state().clone_writes, writes);
}

TEST_F(ScreenDetectorPass, RefreshChangeAloneRestartsCapture) {
  auto adapters = PlugAndCapture({Adapter()});
  const uint32_t v = DisplayOf(*adapters[0]);
  ASSERT_EQ(screens_->capture().threads().size(), 1u);
  EXPECT_EQ(screens_->capture().threads()[0]->monitor().refresh, 60.0);
  screens_->execute();
  EXPECT_EQ(Changes(), 1u);

  auto display = simmac::find_display(v);
  ASSERT_TRUE(display.has_value());
  std::vector<simmac::DisplayMode> modes = display->modes;
  modes[display->current_mode].refresh_hz = 59.94;
  ASSERT_TRUE(simmac::set_display_modes(v, modes, display->current_mode));
  screens_->execute();
  EXPECT_EQ(Changes(), 2u);
  ASSERT_EQ(screens_->capture().threads().size(), 1u);
  EXPECT_EQ(screens_->capture().threads()[0]->monitor().refresh, 59.94);
  EXPECT_EQ(log_.count_containing("refresh 59.940000, count 1"), 1);
  screens_->execute();
  EXPECT_EQ(Changes(), 2u);
}

// Built-in panels report a refresh of 0 for their mode (the default built-in display does):
// the screen is captured at refresh 0, the adapters are told 0 and pick their timing by
// size, pictures flow, and the rate of 0 stays stable from pass to pass.
TEST_F(ScreenDetectorPass, AMirroredDisplayReportingNoRefreshIsCapturedAtZero) {
  auto adapters = PlugAndCapture({Adapter()});
  const uint32_t v = DisplayOf(*adapters[0]);
  ASSERT_EQ(simmac::find_display(1)->current()->refresh_hz, 0.0);
  ASSERT_TRUE(simmac::set_display_mirror(v, 1));
  screens_->execute();
  using Capture = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;
  ASSERT_EQ(Captured(), (Capture{{1, {v}}}));
  ASSERT_NE(CapturedScreen(1), nullptr);
  EXPECT_EQ(CapturedScreen(1)->refresh, 0.0);
  EXPECT_EQ(screens_->capture().threads()[0]->monitor().refresh, 0.0);
  EXPECT_EQ(log_.count_containing("refresh 0.000000, count 1"), 1);
  EXPECT_EQ(log_.count_containing("decide_input_resolution, 1440x900@0"), 1);
  const uint32_t changes = Changes();
  screens_->execute();
  EXPECT_EQ(Changes(), changes) << "a rate of 0 compares equal to itself";

  const ScreenMonitor screen = *CapturedScreen(1);
  simmac::set_cursor_position(-1000, -1000);
  const simmac::Bgra colour{30, 160, 90, 255};
  ASSERT_TRUE(simmac::fill_display_rect(1, 0, 0, 2880, 1800, colour));
  bool tick = false;
  EXPECT_TRUE(MonitorShows(*adapters[0], screen, 700, 450, colour, [&] {
    tick = !tick;  // a stream delivers only changes
    simmac::set_display_pixel(1, 0, 0, tick ? simmac::Bgra{0, 0, 0, 255} : colour);
  }));
}

TEST_F(ScreenDetectorPass, TooNarrowDisplayIsSkippedAndItsMirrorNotCaptured) {
  auto adapters = PlugAndCapture({Adapter()});
  const uint32_t v = DisplayOf(*adapters[0]);
  simmac::DisplayState narrow;
  narrow.bounds = {0, 900, 16, 600};
  narrow.modes = {{16, 600, 60.0}};
  const uint32_t narrow_id = simmac::add_display(narrow);
  ASSERT_NE(narrow_id, 0u);
  screens_->execute();
  EXPECT_TRUE(log_.contains("Illeagle resolution pixel(16 x 600), rect (16 x 600), ignore it"));
  EXPECT_EQ(screens_->capture().threads().size(), 1u);  // the adapter's own screen goes on

  // Mirroring the skipped display leaves the adapter display without a screen to capture.
  ASSERT_TRUE(simmac::set_display_mirror(v, narrow_id));
  screens_->execute();
  EXPECT_TRUE(log_.contains("display count 1 is different with monitor count 0"));
  EXPECT_TRUE(screens_->capture().threads().empty());
}

TEST_F(ScreenDetectorPass, DisplayWithoutCurrentModeUsesItsFirstMode) {
  auto adapters = PlugAndCapture({Adapter()});
  const uint32_t v = DisplayOf(*adapters[0]);
  const auto display = simmac::find_display(v);
  ASSERT_TRUE(display.has_value());
  const simmac::DisplayMode first = display->modes[0];
  ASSERT_TRUE(simmac::set_display_current_mode(v, simmac::kNoCurrentMode));
  screens_->execute();
  EXPECT_EQ(log_.count("display mode null state change to 1!"), 1);
  ASSERT_NE(CapturedScreen(v), nullptr);
  EXPECT_EQ(CapturedScreen(v)->pixel_width, static_cast<int32_t>(first.width));
  EXPECT_EQ(CapturedScreen(v)->refresh, first.refresh_hz);
  ASSERT_TRUE(simmac::set_display_current_mode(v, 0));
  screens_->execute();
  EXPECT_EQ(log_.count("display mode null state change to 0!"), 1);
}

TEST_F(ScreenDetectorPass, PauseStopsCaptureUntilTheNextPass) {
  auto adapters = PlugAndCapture({Adapter()});
  ASSERT_EQ(screens_->capture().threads().size(), 1u);
  const std::vector<ScreenMonitor> before = screens_->current_monitors();
  screens_->pause();
  EXPECT_TRUE(screens_->capture().threads().empty());
  EXPECT_EQ(log_.count("m_screen_capture->stop_capture"), 1);
  screens_->pause();  // nothing captured: nothing to do
  EXPECT_EQ(log_.count("m_screen_capture->stop_capture"), 1);

  screens_->execute();
  ASSERT_EQ(screens_->capture().threads().size(), 1u);
  EXPECT_EQ(compareZTMonitors(screens_->current_monitors(), before), 2);
  EXPECT_EQ(Changes(), 2u);
}

// AVFoundation capture (an older system; the adapter's screen has the same aspect in
// points and pixels) end to end: a picture drawn into the adapter's own screen, with the
// cursor over it, appears on the emulated monitor.
TEST_F(ScreenDetectorPass, OlderSystemPictureWithCursorReachesTheMonitor) {
  simmac::set_os_version("12.6");
  auto adapters = PlugAndCapture({Adapter()});
  const uint32_t v = DisplayOf(*adapters[0]);
  ASSERT_EQ(screens_->capture().threads().size(), 1u);
  EXPECT_EQ(screens_->capture().threads()[0]->capture_mode(), CAPTURE_AVFOUNDATION);
  const ScreenMonitor screen = *CapturedScreen(v);

  const simmac::Bgra background{40, 180, 230, 255};
  const simmac::Bgra cursor{230, 30, 200, 255};
  simmac::Picture arrow{24, 24, std::vector<uint8_t>(24 * 24 * 4)};
  for (size_t i = 0; i < arrow.bgra.size(); i += 4) {
    arrow.bgra[i] = cursor.b;
    arrow.bgra[i + 1] = cursor.g;
    arrow.bgra[i + 2] = cursor.r;
    arrow.bgra[i + 3] = 255;
  }
  ASSERT_TRUE(simmac::set_cursor_image(arrow, {0, 0}));  // drawn at full size: 24 < 27
  simmac::set_cursor_position(screen.offset_x + 400, screen.offset_y + 300);
  ASSERT_TRUE(simmac::fill_display_rect(v, 0, 0, screen.pixel_width, screen.pixel_height, background));

  // A frame with the cursor may reach the monitor before the one with the fill (the screen
  // was still black under the cursor), so the whole picture is waited for at once.
  EXPECT_TRUE(PassUntil(
      [&] {
        const emu::Picture shown = adapters[0]->picture();
        return Shows(shown, screen.rect_width, screen.rect_height, 412, 312, cursor) &&
               Shows(shown, screen.rect_width, screen.rect_height, 900, 700, background) &&
               Shows(shown, screen.rect_width, screen.rect_height, 380, 290, background);
      },
      30s));
}

// ScreenCaptureKit end to end: the stream's picture reaches the monitor, and while the
// screen stays still the idle ticks keep the adapter refreshing parts of it.
TEST_F(ScreenDetectorPass, StreamedPictureReachesTheMonitorAndIdleTicksFollow) {
  auto adapters = PlugAndCapture({Adapter()});
  const uint32_t v = DisplayOf(*adapters[0]);
  ASSERT_EQ(screens_->capture().threads().size(), 1u);
  EXPECT_EQ(screens_->capture().threads()[0]->capture_mode(), CAPTURE_SCREENCAPTUREKIT);
  const ScreenMonitor screen = *CapturedScreen(v);
  simmac::set_cursor_position(-1000, -1000);  // nowhere near
  const simmac::Bgra colour{200, 60, 20, 255};
  ASSERT_TRUE(simmac::fill_display_rect(v, 0, 0, screen.pixel_width, screen.pixel_height, colour));
  // A stream delivers only changes, and an adapter still being reprogrammed ignores the
  // frames it is offered; a ticking pixel in the corner, as on a real desktop, keeps
  // frames coming until one arrives after the reprogramming.
  bool tick = false;
  ASSERT_TRUE(MonitorShows(*adapters[0], screen, 640, 512, colour, [&] {
    tick = !tick;
    simmac::set_display_pixel(v, 0, 0, tick ? simmac::Bgra{0, 0, 0, 255} : colour);
  }));

  // The stream delivers only changes; packages keep coming from the idle ticks.
  const size_t packages = adapters[0]->bulks().size();
  EXPECT_TRUE(adapters[0]->wait_until([&](const emu::EmulatedAdapter::View& view) {
    return view.bulks.size() >= packages + 2;
  }, 10s));
}

// An adapter pulled out while its screen is captured at full rate: capture stops before its
// object goes, the other adapter's screen is captured again, and a mirroring change later
// still brings the mirrored screen to the remaining monitor.
TEST_F(ScreenDetectorPass, UnplugDuringFullRateCaptureKeepsTheOtherAdapterServed) {
  simmac::set_os_version("12.6");  // AVFoundation: 60 frames a second feed both adapters
  auto adapters = PlugAndCapture({Adapter(), Adapter()});
  const uint32_t v1 = DisplayOf(*adapters[0]);
  const uint32_t v2 = DisplayOf(*adapters[1]);
  ASSERT_EQ(screens_->capture().threads().size(), 2u);
  const ScreenMonitor s1 = *CapturedScreen(v1);
  const ScreenMonitor s2 = *CapturedScreen(v2);
  const simmac::Bgra red{20, 20, 220, 255}, green{20, 200, 20, 255}, blue{220, 40, 40, 255};
  simmac::set_cursor_position(-1000, -1000);
  ASSERT_TRUE(simmac::fill_display_rect(v1, 0, 0, s1.pixel_width, s1.pixel_height, red));
  ASSERT_TRUE(simmac::fill_display_rect(v2, 0, 0, s2.pixel_width, s2.pixel_height, green));
  ASSERT_TRUE(MonitorShows(*adapters[0], s1, 640, 512, red));
  ASSERT_TRUE(MonitorShows(*adapters[1], s2, 640, 512, green));
  // The first screen keeps changing, so its thread hands frames on without pause.
  ASSERT_TRUE(simmac::set_display_animated(v1, true));

  log_.clear();
  bus_->unplug(*adapters[0]);
  ASSERT_TRUE(PassUntil([&] { return Slot(0) == nullptr; }));
  const std::vector<std::string> texts = log_.texts();
  auto index = [&](const std::string& text) {
    for (size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == text) return static_cast<int>(i);
    return -1;
  };
  const int stopped = index("DirectXImpl stop_captured");
  const int deleted = index("device 0 device terminated");
  ASSERT_GE(stopped, 0);
  ASSERT_GE(deleted, 0);
  EXPECT_LT(stopped, deleted);

  // The same pass started capture again for the screen that remains.
  using Capture = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;
  EXPECT_EQ(Captured(), (Capture{{v2, {v2}}}));
  ASSERT_TRUE(simmac::fill_display_rect(v2, 0, 0, s2.pixel_width, s2.pixel_height, blue));
  EXPECT_TRUE(MonitorShows(*adapters[1], s2, 640, 512, blue));

  // Mirroring the built-in display: its picture reaches the remaining monitor.
  ASSERT_TRUE(simmac::set_display_mirror(v2, 1));
  ASSERT_TRUE(PassUntil([&] { return CapturedScreen(1) != nullptr; }));
  const ScreenMonitor built_in = *CapturedScreen(1);
  ASSERT_TRUE(simmac::fill_display_rect(1, 0, 0, built_in.pixel_width, built_in.pixel_height, red));
  EXPECT_TRUE(MonitorShows(*adapters[1], built_in, 700, 450, red));
}


using testing_support::Psnr;

// The default scenario end to end through ScreenCaptureKit: the adapter's virtual display
// shows the animated desktop; once it changes and then holds still, the monitor comes to
// match it (PSNR of at least 30 dB). The deadline only bounds a hang on a loaded machine;
// how fast a change arrives is measured by bench/e2e_bench.
TEST_F(ScreenDetectorPass, MonitorMatchesTheAnimatedScreenOnceItHoldsStill) {
  auto adapters = PlugAndCapture({Adapter()});
  const uint32_t v = DisplayOf(*adapters[0]);
  ASSERT_NE(v, 0u);
  simmac::set_cursor_position(-1000, -1000);
  // The animation keeps frames coming; wait until packages stream.
  ASSERT_TRUE(PassUntil([&] { return adapters[0]->state().counters.accepted >= 4; }));

  simmac::freeze_animation(simmac::animation_time_ms() + 1500);  // one more change, then still
  const auto changed = Clock::now();
  double psnr = 0;
  const bool matched = PassUntil(
      [&] {
        const auto screen = simmac::display_picture(v);
        psnr = screen ? Psnr(adapters[0]->picture(), *screen) : 0;
        return psnr >= 30.0;
      },
      30s);
  EXPECT_TRUE(matched) << "PSNR " << psnr << " dB after " << std::chrono::duration<double>(Clock::now() - changed).count()
                       << " s";
}

}  // namespace
}  // namespace manager_test
