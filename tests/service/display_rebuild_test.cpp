// The display rebuild of a streaming job, against the real state loop with its job: the
// device manager, the hot-plug detector, the screen detector with its capture threads and
// adapter threads on emulated adapters. The test's thread plays the service's main thread
// and runs the loop's passes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "job_devices.h"
#include "kalvoscope_main.h"
#include "manager_fixture.h"
#include "screencapture/screendetect.h"
#include "support/picture_psnr.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using manager_test::adapter_config;
using manager_test::Clock;
using manager_test::poll_until;
using manager_test::second_monitor_edid;

using testing_support::Psnr;

class ServiceRebuild : public testing::Test {
 protected:
  void SetUp() override {
    simmac::reset_to_default();
    // The testbed before any thread of the job exists.
    bus_ = std::make_unique<emu::AdapterBus>();
    osfree_init_display_lock();
    create_event_semaphore();
    update_state(0);
    state_loop_pass();  // starts the job
    ASSERT_EQ(current_sys_state(), 1);
    ASSERT_NE(g_ScreenDetector, nullptr);
  }

  void TearDown() override {
    stop_job();
    update_state(0);
    bus_.reset();
  }

  template <typename Condition>
  bool PassUntil(Condition&& condition, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      state_loop_pass();
      if (condition()) return true;
      if (Clock::now() >= deadline) return false;
    }
  }

  // The adapter runs with a virtual display, and that display is the one screen captured.
  static bool Streaming(const emu::EmulatedAdapter& adapter) {
    const KalvoscopeDevice* d = DeviceOf(adapter);
    if (!d || d->state() != DEVICE_RUNNING || d->get_display_id() == 0 || !g_ScreenDetector) return false;
    const auto& threads = g_ScreenDetector->capture().threads();
    return threads.size() == 1 && threads[0]->get_screen_id() == d->get_display_id();
  }

  // The monitor shows the adapter's screen as it is now, within 30 dB.
  static bool ShowsItsScreen(const emu::EmulatedAdapter& adapter) {
    const KalvoscopeDevice* d = DeviceOf(adapter);
    if (!d) return false;
    const std::optional<simmac::Picture> screen = simmac::display_picture(d->get_display_id());
    return screen && Psnr(adapter.picture(), *screen) >= 30.0;
  }

  testing_support::LogCapture log_;
  std::unique_ptr<emu::AdapterBus> bus_;
};

// The monitor leaves and is back before the rebuild removes its display: the same rebuild
// (2 s or more, as it settles after the creation) removes that display and creates the new
// one, while the capture thread of the removed screen still runs and keeps handing the
// adapter idle ticks, until the pass has compared the screens and restarts capture. The
// adapter has no output mode in that time: no error is logged for what it cannot compose,
// and once capture runs again the monitor shows the new screen, which does not change.
TEST_F(ServiceRebuild, MonitorBackBeforeItsDisplayIsRemovedShowsTheNewStillScreenWithoutAnError) {
  simmac::freeze_animation(1000);  // every screen still
  simmac::set_cursor_present(false);
  emu::AdapterConfig config = adapter_config(emu::Chip::N2, true);
  config.edid = second_monitor_edid();  // 1280 x 1024
  auto adapter = bus_->plug(config);
  ASSERT_TRUE(PassUntil([&] { return Streaming(*adapter) && ShowsItsScreen(*adapter); }));

  // The adapter thread finds the monitor again within about 250 ms of the removal, well
  // inside the removal's 500 ms pause; a machine too busy for that gets another attempt.
  bool rebuilt_while_captured = false;
  for (int attempt = 0; attempt < 5 && !rebuilt_while_captured; ++attempt) {
    const uint32_t removed = DeviceOf(*adapter)->get_display_id();
    adapter->unplug_monitor();
    ASSERT_TRUE(poll_until([&] { return InState(*adapter, DEVICE_WAIT_REMOVE); }, 30s));
    adapter->plug_monitor(second_monitor_edid());
    log_.clear();
    state_loop_pass();
    const KalvoscopeDevice* d = DeviceOf(*adapter);
    rebuilt_while_captured = d && d->state() == DEVICE_RUNNING && d->get_display_id() != 0 &&
                             d->get_display_id() != removed && !simmac::find_display(removed);
    if (!rebuilt_while_captured) {
      ASSERT_TRUE(PassUntil([&] { return Streaming(*adapter); }));
    }
  }
  ASSERT_TRUE(rebuilt_while_captured);
  EXPECT_EQ(log_.count_containing("cannot compose the output picture"), 0);

  EXPECT_TRUE(PassUntil([&] { return Streaming(*adapter) && ShowsItsScreen(*adapter); }, 30s));
  EXPECT_EQ(log_.count_containing("cannot compose the output picture"), 0);
}

}  // namespace
}  // namespace service_test
