// The watchdog against the real state loop with its job: the device manager, the hot-plug
// detector, the screen detector with its capture threads, adapter threads on emulated
// adapters, and a watchdog thread checking once a second. The test's thread plays the
// service's main thread and runs the loop's passes.
//
// A bark in the running state ends the process at the end of the main thread's pass with
// status 0; these tests arm an exit guard that turns any such end into a failure of the
// test executable (status 1 and a message), so a bark cannot pass unseen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kalvoscope_main.h"
#include "job_devices.h"
#include "manager_fixture.h"
#include "screencapture/screendetect.h"
#include "system/watchdog.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using manager_test::adapter_config;
using manager_test::Clock;
using manager_test::poll_until;
using manager_test::second_monitor_edid;

// Under ThreadSanitizer every thread runs several times slower, and calls that take a
// fraction of a second in other builds (an adapter's buffers, a screen's first JPEG) last
// longer than the watchdog's 3 s; there the scenarios run without the watchdog thread and
// check the rest (and ThreadSanitizer the threads).
#if defined(__SANITIZE_THREAD__)
constexpr bool kWatchdogRuns = false;
#else
constexpr bool kWatchdogRuns = true;
#endif

// While armed, a process end through std::exit (the service's exits) fails the run.
std::atomic<bool> g_exit_forbidden{false};
void fail_forbidden_exit() {
  if (!g_exit_forbidden.load()) return;
  std::fputs("the service ended the process during a test that forbids it\n", stderr);
  std::_Exit(1);
}

class ServiceWatchdog : public testing::Test {
 protected:
  void SetUp() override {
    static const bool registered = std::atexit(fail_forbidden_exit) == 0;
    ASSERT_TRUE(registered);
    simmac::reset_to_default();
    // The testbed before any thread of the job exists.
    bus_ = std::make_unique<emu::AdapterBus>();
    osfree_init_display_lock();
    create_event_semaphore();
    g_exit_forbidden.store(true);
    update_state(0);
    state_loop_pass();  // starts the job
    ASSERT_EQ(current_sys_state(), 1);
    ASSERT_NE(g_ScreenDetector, nullptr);
    stop_watchdog_.store(false);
    if (kWatchdogRuns) watchdog_ = std::thread([this] { watchdog_run(stop_watchdog_); });
  }

  void TearDown() override {
    stop_watchdog_.store(true);
    if (watchdog_.joinable()) watchdog_.join();
    stop_job();
    g_exit_forbidden.store(false);
    update_state(0);
    bus_.reset();
  }

  // Runs the loop's passes until `condition` holds after one; the longest pass is kept.
  template <typename Condition>
  bool PassUntil(Condition&& condition, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto start = Clock::now();
      state_loop_pass();
      longest_pass_ = std::max(longest_pass_, Clock::now() - start);
      if (condition()) return true;
      if (Clock::now() >= deadline) return false;
    }
  }

  // Screens captured by the job's screen detector.
  static size_t CapturedScreens() { return g_ScreenDetector ? g_ScreenDetector->capture().threads().size() : 0; }

  static size_t VirtualDisplays() {
    size_t n = 0;
    for (const simmac::DisplayState& d : simmac::display_list()) n += d.kind == simmac::DisplayKind::kVirtual;
    return n;
  }

  static emu::AdapterConfig Adapter(bool monitor) {
    emu::AdapterConfig config = adapter_config(emu::Chip::N2, monitor);
    config.edid = second_monitor_edid();  // 1280 x 1024
    return config;
  }

  // Plugs one adapter whose display is then created and captured by the loop.
  std::shared_ptr<emu::EmulatedAdapter> PlugStreaming() {
    auto adapter = bus_->plug(Adapter(true));
    const size_t screens = CapturedScreens();
    EXPECT_TRUE(PassUntil([&] { return InState(*adapter, DEVICE_RUNNING) && CapturedScreens() == screens + 1; }));
    return adapter;
  }

  testing_support::LogCapture log_;
  std::unique_ptr<emu::AdapterBus> bus_;
  std::atomic<bool> stop_watchdog_{false};
  std::thread watchdog_;
  Clock::duration longest_pass_{};
};

// Monitors that arrive on four more adapters about a second after each display was created,
// while the first adapter streams: each arrival restarts the rebuild's 2 s settle, so one
// pass holds the main thread for well over 4 s, all of it in deliberate waits.
TEST_F(ServiceWatchdog, RebuildThatKeepsSettlingForMoreThanFourSecondsDoesNotBark) {
  auto first = PlugStreaming();
  ASSERT_NE(first, nullptr);
  std::vector<std::shared_ptr<emu::EmulatedAdapter>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(bus_->plug(Adapter(false)));
  ASSERT_TRUE(PassUntil([&] {
    return std::all_of(waiting.begin(), waiting.end(), [](const auto& a) { return InState(*a, DEVICE_WAIT_HPD); });
  }));
  longest_pass_ = {};

  // Plugs the next monitor one second after the display of the previous one appeared.
  std::thread arrivals([&] {
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (i > 0) {
        // Displays of the first adapter and of the i adapters whose monitors came.
        if (!poll_until([&] { return VirtualDisplays() >= i + 1; }, 60s)) return;
        std::this_thread::sleep_for(1s);
      }
      waiting[i]->plug_monitor(second_monitor_edid());
    }
  });
  const bool all_captured = PassUntil([&] { return CapturedScreens() == 5; });
  arrivals.join();
  ASSERT_TRUE(all_captured) << CapturedScreens() << " screens captured";
  // The scenario happened: one pass held the main thread for more than 4 s.
  EXPECT_GT(longest_pass_, 4s) << std::chrono::duration<double>(longest_pass_).count() << " s";
  EXPECT_EQ(log_.count("watchdog: Wang! Wang! Wang!"), 0);
  EXPECT_EQ(log_.count("exit program"), 0);
}

// Ordinary passes of a streaming job make no deliberate wait: only the loop's own feeding
// keeps the watchdog quiet for these seconds.
TEST_F(ServiceWatchdog, OrdinaryPassesWhileStreamingKeepItQuiet) {
  auto adapter = PlugStreaming();
  const auto until = Clock::now() + 6s;
  longest_pass_ = {};
  ASSERT_TRUE(PassUntil([&] { return Clock::now() >= until; }));
  EXPECT_LT(longest_pass_, 2s);  // none of them rebuilt displays
  EXPECT_EQ(log_.count("watchdog: Wang! Wang! Wang!"), 0);
  EXPECT_TRUE(InState(*adapter, DEVICE_RUNNING));
}

// Two adapters plugged in and pulled out again and again at moments drawn from a fixed
// seed (during their initialisation, during a rebuild, while they stream), while a third
// streams throughout: the rebuild passes and the departures never end the service, and the
// third adapter is still served afterwards.
TEST_F(ServiceWatchdog, HotPlugStormWhileStreamingNeverEndsTheService) {
  auto steady = PlugStreaming();
  ASSERT_TRUE(simmac::set_display_animated(DeviceOf(*steady)->get_display_id(), true));
  constexpr int kCycles = 12;
  std::atomic<bool> storm_done{false};
  std::atomic<int> cycles_with_displays{0};
  std::thread storm([&] {
    std::mt19937 random(20261219);
    auto ms = [&](int lo, int hi) { return std::chrono::milliseconds(std::uniform_int_distribution(lo, hi)(random)); };
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      auto a = bus_->plug(Adapter(true));
      // The second one's monitor arrives while the first one's display settles, or later.
      std::this_thread::sleep_for(ms(300, 1800));
      auto b = bus_->plug(Adapter(true));
      if (cycle % 3 == 0) {
        std::this_thread::sleep_for(ms(0, 600));  // pulled out wherever they are
      } else {
        const bool shown = poll_until([&] { return VirtualDisplays() == 3; }, 30s);
        cycles_with_displays.fetch_add(shown);
        std::this_thread::sleep_for(ms(0, 2500));
      }
      bus_->unplug(*a);
      std::this_thread::sleep_for(ms(0, 400));
      bus_->unplug(*b);
      poll_until([&] { return VirtualDisplays() == 1; }, 30s);
    }
    storm_done.store(true);
  });
  const bool calm = PassUntil(
      [&] { return storm_done.load() && CapturedScreens() == 1 && InState(*steady, DEVICE_RUNNING); }, 240s);
  storm.join();
  ASSERT_TRUE(calm);
  EXPECT_EQ(cycles_with_displays.load(), kCycles - (kCycles + 2) / 3);
  EXPECT_GT(longest_pass_, 2s);  // rebuilds happened
  EXPECT_EQ(log_.count("watchdog: Wang! Wang! Wang!"), 0);
  // The adapter that streamed throughout still receives the animated screen.
  const size_t packages = steady->bulks().size();
  EXPECT_TRUE(PassUntil([&] { return steady->bulks().size() >= packages + 3; }, 20s));
}

}  // namespace
}  // namespace service_test
