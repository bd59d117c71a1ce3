// The capture thread on a system older than macOS 13: polled screen images on the worker.
// Its own executable because the service reads the system version once per process, so
// every case here runs on the same older system.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "os_adapter/os_adapter.h"
#include "screencapture/DirectXThread.h"
#include "screencapture/screen_fixtures.h"
#include "simmac/simmac.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Screen_Capture::ScreenMonitor;

using capture_test::BuiltIn;
using capture_test::WaitUntil;

class CaptureThread : public testing::Test {
 protected:
  void SetUp() override {
    simmac::reset_to_default();
    simmac::set_os_version("12.6");
    forget_os_version_for_tests();  // read again: an earlier case may have cached another
    simmac::freeze_animation(1000);
    ASSERT_FALSE(isUsingScreenCaptureKit());
  }
  testing_support::LogCapture log_;
};

TEST_F(CaptureThread, OlderSystemPollsAScreenOfAnotherAspectContinuously) {
  ScreenMonitor screen = BuiltIn();
  screen.pixel_height = 1600;  // not 16:10 like its points: no AVFoundation capture
  auto thread = Thread::create<DirectXThread>(screen);
  thread->init();
  EXPECT_EQ(thread->capture_mode(), CAPTURE_POLLING);
  EXPECT_TRUE(log_.contains("use original capture mode 1440 x 900 -- 2880 x 1600"));
  // Frames keep coming without a stream. Each is a whole polled image, copied and scaled,
  // which under ThreadSanitizer on a loaded machine takes most of a second: the wait asks
  // for a few and allows for many times that.
  ASSERT_TRUE(WaitUntil([&] { return thread->frame_count() >= 3; }, 30s));
  EXPECT_TRUE(simmac::capture_streams().empty());
  thread.reset();
  EXPECT_TRUE(log_.contains("Leaving DirectX thread"));
}

// A display that gives no image (one that is being removed) is asked again after a pause,
// not in a tight loop that floods the log.
TEST_F(CaptureThread, PollingADisplayWithoutImagePausesBetweenTries) {
  ScreenMonitor gone = BuiltIn();
  gone.id = 4242;
  gone.pixel_height = 1600;  // another aspect than its points: polled
  auto thread = Thread::create<DirectXThread>(gone);
  const auto start = Clock::now();
  thread->init();
  ASSERT_TRUE(WaitUntil([&] { return log_.count("imageRef is NULL, frame count:0!") >= 10; }));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(elapsed, 9 * 16);
  thread.reset();
}

}  // namespace
