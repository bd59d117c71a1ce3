// The AVFoundation stand-in: what a session promises its delegate (frame rate, padded BGRA
// buffers of the display's picture, serial delivery, stopRunning's wait for a running
// callback, late frames discarded), the runtime error, and the control channel that a
// parent process uses to post one.
#include <AVFoundation/AVFoundation.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/condition_wait.h"
#include "simmac/across_processes.h"
#include "simmac/simmac.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts its callbacks and what they saw; can hold each callback until released.
class Recorder : public AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  void captureOutputDidOutputSampleBuffer(AVCaptureOutput*, CMSampleBufferRef sample, AVCaptureConnection*) override {
    // Raised on entry and lowered on exit, so a value above 1 means that two callbacks ran at
    // once, which serial delivery rules out.
    const int inside = ++inside_;
    if (inside > 1) overlapped_ = true;
    CVPixelBufferRef image = CMSampleBufferGetImageBuffer(sample);
    // The base address may be read only between this lock and its unlock.
    if (image && CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly) == kCVReturnSuccess) {
      // Guards the plain fields, which the test thread reads while frames may still arrive. The
      // lock ends with this block, ahead of the holding loop, so a held callback does not keep the
      // test from reading.
      std::lock_guard lock(mutex_);
      width_ = CVPixelBufferGetWidth(image);
      height_ = CVPixelBufferGetHeight(image);
      bytes_per_row_ = CVPixelBufferGetBytesPerRow(image);
      format_ = CVPixelBufferGetPixelFormatType(image);
      const auto* p = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(image));
      first_ = {p[0], p[1], p[2], p[3]};
      CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    }
    while (hold_.load()) std::this_thread::sleep_for(1ms);
    // Raised after the hold, so it counts finished callbacks; one that is being held shows in
    // inside_ but not here.
    ++frames_;
    --inside_;
  }
  std::atomic<int> frames_{0};
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> hold_{false};
  std::mutex mutex_;
  size_t width_ = 0, height_ = 0, bytes_per_row_ = 0;
  OSType format_ = 0;
  simmac::Bgra first_;
};

// A whole capture chain from a display to a delegate. The delegate is passed as a plain pointer,
// so the tests declare their Recorder first and it outlives this object.
struct Capture {
  std::shared_ptr<AVCaptureSession> session = std::make_shared<AVCaptureSession>();
  std::shared_ptr<AVCaptureScreenInput> input;
  std::shared_ptr<AVCaptureVideoDataOutput> output = std::make_shared<AVCaptureVideoDataOutput>();
  dispatch_queue_t queue = dispatch_queue_create("test.frames", DISPATCH_QUEUE_SERIAL);

  Capture(uint32_t display, AVCaptureVideoDataOutputSampleBufferDelegate* delegate, bool bgra = true,
          dispatch_queue_t on = nullptr) {
    input = AVCaptureScreenInput::initWithDisplayID(display);
    // Without an input the session stays empty, and the null input is left for the test to see.
    if (!input) return;
    session->addInput(input);
    if (bgra) output->setVideoSettings({{kCVPixelBufferPixelFormatTypeKey, kCVPixelFormatType_32BGRA}});
    // A queue given by the caller takes the place of the built-in one but stays the caller's to
    // release: the destructor releases its own queue alone.
    output->setSampleBufferDelegate(delegate, on ? on : queue);
    session->addOutput(output);
  }
  ~Capture() {
    // Stopping comes first because it waits for a callback under way; after it no frame needs the
    // queue that is released next.
    session->stopRunning();
    dispatch_release(queue);
  }
};

class AVFoundationStandIn : public testing::Test {
 protected:
  void SetUp() override {
    simmac::reset_to_default();
    simmac::freeze_animation(2000);
    // Negative coordinates keep the pointer away from the captured pixels that are checked.
    simmac::set_cursor_position(-500, -500);
  }
};

TEST_F(AVFoundationStandIn, SessionDeliversPaddedBgraFramesOfTheScreenAtMost60ASecond) {
  simmac::DisplayState odd;
  // The width is picked to need padding: 1000 pixels of 4 bytes make 4000, which is no multiple of
  // 64 and rounds up to 4032.
  odd.bounds = {3000, 0, 1000, 700};
  odd.modes = {{1000, 700, 60.0}};
  const uint32_t id = simmac::add_display(odd);
  // One known colour over the whole display makes the first pixel predictable, in the order blue,
  // green, red, alpha.
  ASSERT_TRUE(simmac::fill_display_rect(id, 0, 0, 1000, 700, {10, 20, 30, 255}));
  Recorder recorder;
  Capture capture(id, &recorder);
  ASSERT_TRUE(capture.input);
  capture.input->setMinFrameDuration(CMTimeMake(1, 600));  // asks for more than the system gives
  const auto start = Clock::now();
  capture.session->startRunning();
  ASSERT_TRUE(capture.session->isRunning());
  ASSERT_TRUE(testing_support::wait_until([&] { return recorder.frames_.load() >= 30; }));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Thirty frames have 29 gaps between them, so at 60 a second they take at least 29 / 60, about
  // 0.48 seconds, even if the first came at once.
  EXPECT_GE(seconds, 29.0 / 60.0);  // never more than 60 a second
  std::lock_guard lock(recorder.mutex_);
  EXPECT_EQ(recorder.width_, 1000u);
  EXPECT_EQ(recorder.height_, 700u);
  EXPECT_EQ(recorder.bytes_per_row_, 4032u);  // padded to 64 bytes
  EXPECT_EQ(recorder.format_, kCVPixelFormatType_32BGRA);
  EXPECT_EQ(recorder.first_, (simmac::Bgra{10, 20, 30, 255}));
  EXPECT_FALSE(recorder.overlapped_.load());
}

TEST_F(AVFoundationStandIn, WithoutVideoSettingsTheBuffersAreNotBgra) {
  Recorder recorder;
  Capture capture(1, &recorder, /*bgra=*/false);
  capture.session->startRunning();
  ASSERT_TRUE(testing_support::wait_until([&] { return recorder.frames_.load() >= 1; }));
  std::lock_guard lock(recorder.mutex_);
  EXPECT_NE(recorder.format_, kCVPixelFormatType_32BGRA);
}

// stopRunning returns only after a callback under way has returned, and nothing is
// delivered afterwards; a late frame is discarded while one is in its callback.
TEST_F(AVFoundationStandIn, StopWaitsForTheRunningCallbackAndEndsDelivery) {
  Recorder recorder;
  Capture capture(1, &recorder);
  capture.session->startRunning();
  ASSERT_TRUE(testing_support::wait_until([&] { return recorder.frames_.load() >= 2; }));
  recorder.hold_.store(true);
  // There must be a callback under way before stopRunning is called, or it would have nothing to
  // wait for.
  ASSERT_TRUE(testing_support::wait_until([&] { return recorder.inside_.load() == 1; }));
  std::this_thread::sleep_for(100ms);  // frame periods pass while the callback is held
  EXPECT_EQ(recorder.inside_.load(), 1);
  std::atomic<bool> stopped{false};
  // Stopping needs a thread of its own: it blocks until the callback returns, and the callback
  // returns when this thread clears hold_.
  std::thread stopper([&] {
    capture.session->stopRunning();
    stopped.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load());
  // The held callback is not yet in this number, so exactly one more is expected once it is let
  // go.
  const int held = recorder.frames_.load();
  recorder.hold_.store(false);
  stopper.join();
  EXPECT_EQ(recorder.frames_.load(), held + 1);
  // About twelve frame periods at 60 a second, time enough for a stray frame to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.frames_.load(), held + 1);  // the discarded late frames never came
  EXPECT_FALSE(capture.session->isRunning());
}

TEST_F(AVFoundationStandIn, RuntimeErrorStopsTheSessionAndIsPostedWithItsError) {
  struct Listener : NSObject {
    void onError(const NSNotification& n) {
      // The test thread reads these vectors while it waits, so both sides take the lock.
      std::lock_guard lock(mutex);
      objects.push_back(n.object());
      const auto e = std::dynamic_pointer_cast<NSError>(n.userInfo().at(AVCaptureSessionErrorKey));
      // A payload that is no NSError is recorded as 0, which cannot pass for the code the test
      // posts.
      codes.push_back(e ? e->code() : 0);
    }
    std::mutex mutex;
    std::vector<const void*> objects;
    std::vector<NSInteger> codes;
  };
  auto listener = std::make_shared<Listener>();
  // The null object subscribes to every sender, which is why the test checks separately that the
  // notification names its own session.
  NSNotificationCenter::defaultCenter()->addObserver(listener, &Listener::onError,
                                                     AVCaptureSessionRuntimeErrorNotification, nullptr);
  Recorder recorder;
  Capture capture(1, &recorder);
  capture.session->startRunning();
  ASSERT_TRUE(testing_support::wait_until([&] { return recorder.frames_.load() >= 1; }));
  // The return value is the number of sessions the error reached.
  EXPECT_EQ(simmac::post_capture_session_runtime_error(-11819), 1);
  EXPECT_FALSE(capture.session->isRunning());
  // The session has stopped by the time the call returns, but the notification is given time to
  // arrive, so it is waited for.
  ASSERT_TRUE(testing_support::wait_until([&] {
    std::lock_guard lock(listener->mutex);
    return listener->codes.size() == 1;
  }));
  std::lock_guard lock(listener->mutex);
  EXPECT_EQ(listener->codes[0], -11819);
  EXPECT_EQ(listener->objects[0], capture.session.get());
  EXPECT_TRUE(simmac::capture_sessions().back().stopped_by_error);
  NSNotificationCenter::defaultCenter()->removeObserver(listener.get());
}

// A parent posts into a child through the control channel; here this process serves it.
TEST_F(AVFoundationStandIn, ControlChannelPostsRuntimeErrorsAndAnswersBadCommands) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/control.sock";
  // Has to be set before the control channel is started, which takes its socket path from this
  // variable.
  ASSERT_EQ(setenv("SIMMAC_CONTROL", path.c_str(), 1), 0);
  simmac::start_control_from_environment();
  Recorder recorder;
  Capture capture(1, &recorder);
  capture.session->startRunning();
  EXPECT_EQ(simmac::send_control_command(path, "capture-sessions", 10000), "ok 1");
  EXPECT_EQ(simmac::send_control_command(path, "capture-session-error -11800", 10000), "ok 1");
  // Checked without waiting: the session must have stopped before the command was answered.
  EXPECT_FALSE(capture.session->isRunning());
  // The count covers running sessions: the stopped one still exists here but is no longer
  // included.
  EXPECT_EQ(simmac::send_control_command(path, "capture-sessions", 10000), "ok 0");
  // An argument that is not a number gets the same answer as a command that does not exist.
  EXPECT_EQ(simmac::send_control_command(path, "capture-session-error many", 10000), "error unknown command");
  EXPECT_EQ(simmac::send_control_command(path, "reboot", 10000), "error unknown command");
  EXPECT_EQ(simmac::send_control_command(path, "freeze-animation 7000", 10000), "ok");
  EXPECT_EQ(simmac::animation_time_ms(), 7000);
  // Nothing listens on this path, and the sender gets an empty result instead of an error text.
  EXPECT_FALSE(simmac::send_control_command(dir.path() + "/nobody.sock", "capture-sessions", 200).has_value());
}

}  // namespace
