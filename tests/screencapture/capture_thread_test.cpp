// The capture thread and the capture controller on the simulated Mac, without adapters:
// ScreenCaptureKit mode with its first polled picture, the restart of a stream stopped by
// an error (and a start in progress left alone), the teardown, and the frame hand-over
// between real threads. Polling on older systems is in capture_polling_test.cpp: the
// system version is read once per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os_adapter/os_adapter.h"
#include "screencapture/DirectXImpl.h"
#include "common/statistic/statistic.h"
#include "screencapture/DirectXThread.h"
#include "platform/sck_fixtures.h"
#include "screencapture/fake_capture_thread.h"
#include "screencapture/screen_fixtures.h"
#include "screencapture/sck_multi_single.h"
#include "simmac/simmac.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Screen_Capture::ScreenMonitor;

using capture_test::BuiltIn;
using capture_test::WaitUntil;

// Index of the first log line containing `part`, or -1.
int LineIndex(const testing_support::LogCapture& log, const std::string& part) {
  const std::vector<std::string> texts = log.texts();
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i].find(part) != std::string::npos) return static_cast<int>(i);
  return -1;
}

bool SlotsFree(const DirectXThread& thread) {
  return thread.frames().slot(0).state.load() == 0 && thread.frames().slot(1).state.load() == 0;
}

class CaptureThread : public testing::Test {
 protected:
  void SetUp() override {
    simmac::reset_to_default();
    simmac::freeze_animation(1000);  // still pictures: a stream delivers only changes
  }
  testing_support::LogCapture log_;
};

TEST_F(CaptureThread, ScreenCaptureKitTakesAPolledFirstPictureThenStartsTheStream) {
  auto thread = Thread::create<DirectXThread>(BuiltIn());
  ASSERT_EQ(thread->init(), 0);
  EXPECT_EQ(thread->capture_mode(), CAPTURE_SCREENCAPTUREKIT);
  EXPECT_TRUE(log_.contains("KalvoscopeDevice not exist for display 99"));
  EXPECT_EQ(thread->monitor().usb_monitors[0].device, nullptr);

  // The first picture is in before init returns, and before the stream was asked for.
  EXPECT_GE(thread->frame_count(), 1);
  const int first = LineIndex(log_, "First data coming, 1440 x 900");
  const int start = LineIndex(log_, "startMultiDisplayCapture 1, ");
  ASSERT_GE(first, 0);
  ASSERT_GE(start, 0);
  EXPECT_LT(first, start);
  EXPECT_EQ(log_.count_containing("First data coming"), 1);

  ASSERT_TRUE(WaitUntil([] { return simmac::running_capture_streams(1) == 1; }));
  // The stream's own first frame reaches the slots and is taken by the worker.
  ASSERT_TRUE(WaitUntil([&] { return thread->frame_count() >= 2 && SlotsFree(*thread); }));

  thread.reset();
  EXPECT_EQ(simmac::running_capture_streams(1), 0);
  const int destroy = LineIndex(log_, "Destroy DirectXThread");
  const int leaving = LineIndex(log_, "Leaving DirectX thread");
  const int done = LineIndex(log_, "DirectXThread Terminated");
  ASSERT_GE(destroy, 0);
  EXPECT_LT(destroy, leaving);
  EXPECT_LT(leaving, done);
}

// Restarting a stopped stream: a start still waiting for its stream is not replaced by
// the passes that follow; a start that failed is tried again.
TEST_F(CaptureThread, StreamStoppedByAnErrorIsStartedAgainOnceAtATime) {
  auto thread = Thread::create<DirectXThread>(BuiltIn());
  thread->init();
  // The stream runs and its start has answered: the error below stops a capturing display.
  ASSERT_TRUE(WaitUntil([] { return simmac::running_capture_streams(1) == 1 && isDisplayCapturing(1); }));

  simmac::hold_shareable_content(true);
  ASSERT_EQ(simmac::stop_capture_streams_with_error(1, -3821), 1);
  ASSERT_TRUE(log_.wait_for("[1] DirectXThread::OnError 0xfffff113", 5s));
  ASSERT_TRUE(log_.wait_for("[1] screen capture stopped, restart it!", 5s));
  ASSERT_TRUE(WaitUntil([] { return simmac::pending_shareable_content_requests() == 1; }));

  // Let the worker run pass after pass while that start waits: every frame wakes it, and
  // it frees the slot in the same pass.
  std::vector<uint8_t> pixels(1440 * 900 * 4, 0x40);
  for (int pass = 0; pass < 8; ++pass) {
    thread->OnScreenUpdate(pixels.data(), 1440 * 4, 1440, 900);
    ASSERT_TRUE(WaitUntil([&] { return SlotsFree(*thread); }));
  }
  EXPECT_EQ(log_.count("[1] screen capture stopped, restart it!"), 1);
  EXPECT_EQ(simmac::pending_shareable_content_requests(), 1);

  simmac::hold_shareable_content(false);
  simmac::release_shareable_content();
  ASSERT_TRUE(WaitUntil([] { return simmac::running_capture_streams(1) == 1; }));
  // Every start has answered before the next error, so no earlier start can bring the
  // stream back behind the failing ones.
  ASSERT_TRUE(WaitUntil([] {
    return simmac::pending_shareable_content_requests() == 0 && !isDisplayCaptureStarting(1) &&
           isDisplayCapturing(1);
  }));

  // A restart whose start fails is tried again until one succeeds.
  simmac::set_stream_start_error(-3802);
  ASSERT_EQ(simmac::stop_capture_streams_with_error(1, -3821), 1);
  ASSERT_TRUE(WaitUntil([&] { return log_.count("[1] screen capture stopped, restart it!") >= 3; }));
  simmac::set_stream_start_error(0);
  ASSERT_TRUE(WaitUntil([] { return simmac::running_capture_streams(1) == 1; }));

  thread.reset();
  EXPECT_EQ(simmac::running_capture_streams(1), 0);
}

// Hands the worker one frame and waits until it has taken it: the worker has been through
// a whole pass (its restart check comes before its wait).
void OnePass(DirectXThread& thread) {
  static std::vector<uint8_t> pixels(1440 * 900 * 4, 0x40);
  thread.OnScreenUpdate(pixels.data(), 1440 * 4, 1440, 900);
  ASSERT_TRUE(WaitUntil([&] { return SlotsFree(thread); }));
}

// Once a stream stopped by an error runs again, the mark of that error is gone: when the
// controller then stops every capture (before it deletes the threads), the worker does not
// start the stream again.
TEST_F(CaptureThread, StopOfEveryCaptureAfterAnEarlierErrorRestartsNothing) {
  auto thread = Thread::create<DirectXThread>(BuiltIn());
  thread->init();
  ASSERT_TRUE(WaitUntil([] { return isDisplayCapturing(1); }));
  ASSERT_EQ(simmac::stop_capture_streams_with_error(1, -3821), 1);
  ASSERT_TRUE(log_.wait_for("[1] screen capture stopped, restart it!", 5s));
  ASSERT_TRUE(WaitUntil([] { return isDisplayCapturing(1) && simmac::running_capture_streams(1) == 1; }));
  // The second pass's restart check comes after the first pass, so after the display
  // captured again.
  OnePass(*thread);
  OnePass(*thread);

  stopAllMultiDisplayCaptures();
  for (int pass = 0; pass < 3; ++pass) OnePass(*thread);
  EXPECT_EQ(log_.count("[1] screen capture stopped, restart it!"), 1);
  EXPECT_EQ(simmac::running_capture_streams(1), 0);
  EXPECT_FALSE(isDisplayCaptureStarting(1));
  thread.reset();
}

// A restart's start that answers while the worker is checking the display: the worker,
// passing again and again (a frame every pass), must see either a start in progress or a
// capturing display, never neither, so it never replaces the stream that just started.
TEST_F(CaptureThread, StartAnsweringWhileTheWorkerChecksIsNotStartedAgain) {
  auto thread = Thread::create<DirectXThread>(BuiltIn());
  thread->init();
  ASSERT_TRUE(WaitUntil([] { return isDisplayCapturing(1) && simmac::running_capture_streams(1) == 1; }));

  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    std::vector<uint8_t> pixels(4 * 4 * 4, 0x20);
    while (feeding.load()) {
      thread->OnScreenUpdate(pixels.data(), 4 * 4, 4, 4);
      std::this_thread::yield();
    }
  });
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    simmac::hold_stream_start_completions(true);
    ASSERT_EQ(simmac::stop_capture_streams_with_error(1, -3821), 1);
    ASSERT_TRUE(WaitUntil([] { return simmac::pending_stream_start_completions() == 1; }));
    // Answers on this thread while the worker's passes run.
    simmac::hold_stream_start_completions(false);
    ASSERT_TRUE(WaitUntil([] {
      return isDisplayCapturing(1) && !isDisplayCaptureStarting(1) && simmac::running_capture_streams(1) == 1 &&
             simmac::pending_stream_start_completions() == 0;
    }));
  }
  feeding.store(false);
  feeder.join();
  // Two more passes: a restart decided in the last round has been logged by then.
  OnePass(*thread);
  OnePass(*thread);
  EXPECT_EQ(log_.count("[1] screen capture stopped, restart it!"), kRounds);
  EXPECT_EQ(simmac::running_capture_streams(1), 1);
  thread.reset();
  EXPECT_EQ(simmac::running_capture_streams(1), 0);
}

// The process's counters, which the capture thread counts generated frames in.
ZTStatistic& Statistic() {
  static ZTStatistic* statistic = new ZTStatistic();
  return *statistic;
}

// Capture threads deleted while their stream delivers up to 60 frames a second (the
// animated built-in display), some at once after their start, some after many frames: once
// a destructor returns, no frame or error call reaches that thread (under the sanitizers a
// late call touches freed memory; here the counter of generated frames, counted only by
// capture threads, stays put while another display's stream runs on).
TEST_F(CaptureThread, DeletedWhileStreamFramesArriveAt60PerSecondHearsNothingAfterward) {
  ZTStatistic& statistic = Statistic();
  simmac::unfreeze_animation();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto thread = Thread::create<DirectXThread>(BuiltIn());
    thread->init();
    // Even rounds end as soon as the stream's frames flow, odd rounds after a few more.
    const int32_t frames = round % 2 == 0 ? 2 : 8;
    // The first picture is polled, a whole 2880 x 1800 image: under ThreadSanitizer on a
    // loaded machine that alone has taken 9 s.
    ASSERT_TRUE(WaitUntil([&] { return thread->frame_count() >= frames; }, 60s));
    thread.reset();
  }
  const uint32_t generated = statistic.value(FRAME_GENERATED);
  // Ten frames of another display's stream: time in which a stream still bound to a
  // deleted thread would have called it.
  const uint32_t other = testing_support::add_animated_display(64, 40);
  testing_support::FakeCaptureThread witness;
  startMultiDisplayCapture(other, 0, 0);
  setDisplayFrameHandler(other, &witness);
  ASSERT_TRUE(witness.wait_for_frames(10));
  stopMultiDisplayCapture(other);
  EXPECT_EQ(statistic.value(FRAME_GENERATED), generated);
  EXPECT_EQ(simmac::running_capture_streams(1), 0);
  EXPECT_EQ(log_.count("DirectXThread Terminated"), 8);
}

TEST_F(CaptureThread, ControllerStartsOneThreadPerScreenFromItsOwnCopy) {
  simmac::DisplayState second;
  second.bounds = {1440, 0, 1280, 1024};
  second.modes = {{1920, 1080, 60.0}};
  const uint32_t second_id = simmac::add_display(second);
  ASSERT_NE(second_id, 0u);

  DirectXImpl controller;
  std::vector<ScreenMonitor> screens = {BuiltIn(98), BuiltIn(99)};
  screens[1].id = second_id;
  screens[1].rect_width = 1280;
  screens[1].rect_height = 1024;
  screens[1].pixel_width = 1920;
  screens[1].pixel_height = 1080;
  EXPECT_EQ(controller.start_capture(screens), 0);
  screens[0].id = 555;
  screens[1].usb_monitors.clear();

  ASSERT_EQ(controller.threads().size(), 2u);
  EXPECT_EQ(controller.threads()[0]->get_screen_id(), 1u);
  EXPECT_EQ(controller.threads()[1]->get_screen_id(), second_id);
  ASSERT_EQ(controller.threads()[1]->monitor().usb_monitors.size(), 1u);
  EXPECT_EQ(controller.threads()[1]->monitor().usb_monitors[0].id, 99u);
  ASSERT_TRUE(WaitUntil([&] {
    return simmac::running_capture_streams(1) == 1 && simmac::running_capture_streams(second_id) == 1;
  }));

  EXPECT_EQ(controller.stop_capture(), 0);
  EXPECT_TRUE(controller.threads().empty());
  EXPECT_EQ(simmac::running_capture_streams(1), 0);
  EXPECT_EQ(simmac::running_capture_streams(second_id), 0);
  EXPECT_EQ(log_.count("DirectXImpl stop_captured"), 1);
  EXPECT_EQ(log_.count("DirectXThread Terminated"), 2);
}

// The worker has waited on the thread's semaphore and taken frames from it: deleting the
// thread releases the semaphore, which libdispatch (and the stand-in) trap on when its
// count is below the one it was created with.
TEST_F(CaptureThread, ScreenCaptureKitStopAfterFramesReleasesTheSemaphoreWithoutATrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DirectXImpl controller;
        controller.start_capture({BuiltIn()});
        const DirectXThread& thread = *controller.threads()[0];
        // The stream's own frame (after the polled one) was taken and its count consumed.
        if (!WaitUntil([&] { return thread.frame_count() >= 2 && SlotsFree(thread); })) std::_Exit(2);
        controller.stop_capture();
        std::_Exit(log_.count("DirectXThread Terminated") == 1 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(CaptureThread, IdleControllerStartsNothingButStillStopsEveryStream) {
  DirectXImpl controller;
  EXPECT_EQ(controller.start_capture({}), 0);
  EXPECT_TRUE(log_.contains("DirectXImpl start_capture"));
  EXPECT_TRUE(controller.threads().empty());

  startMultiDisplayCapture(1, 0, 0);  // a stream nobody's thread owns
  ASSERT_TRUE(WaitUntil([] { return simmac::running_capture_streams(1) == 1; }));
  EXPECT_EQ(controller.stop_capture(), 0);
  EXPECT_EQ(simmac::running_capture_streams(1), 0);
  EXPECT_EQ(log_.count("DirectXImpl stop_captured"), 0);
}

// --- the hand-over between threads ----------------------------------------------------------

// Frames whose every 32-bit word is their sequence number, from `producers` threads at
// once, against one consumer that holds each frame for `hold` (an adapter taking its
// time): no frame is seen torn, the frames the consumer sees are never older than the one
// before, and with one producer the last frame stored is the last one delivered (a newer
// frame replaces a ready one instead of being dropped).
void RunHandOver(int producers, int frames_each, std::chrono::microseconds hold) {
  FrameHandOver hand_over;
  constexpr int kW = 64, kH = 32;
  std::atomic<int32_t> next{1};
  std::atomic<int> running{producers};
  std::atomic<int32_t> last_stored_seq{0};  // one producer: the last frame it offered
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      std::vector<int32_t> frame(kW * kH);
      for (int i = 0; i < frames_each; ++i) {
        const int32_t seq = next.fetch_add(1);
        std::fill(frame.begin(), frame.end(), seq);
        if (hand_over.store(reinterpret_cast<const uint8_t*>(frame.data()), kW * 4, kW, kH) ==
            FrameHandOver::StoreResult::kStored)
          last_stored_seq.store(seq);
      }
      running.fetch_sub(1);
    });
  }
  int taken = 0;
  int32_t last_ready = 0;
  int32_t last_seq = 0;
  int torn = 0;
  for (;;) {
    const bool done = running.load() == 0;
    FrameSlot* slot = hand_over.take_newest();
    if (slot == nullptr) {
      if (done) break;
      std::this_thread::yield();
      continue;
    }
    EXPECT_EQ(slot->state.load(), FrameSlot::kDelivering);
    // The frame numbers grow with every frame taken (no wrap in this run), also with two
    // producers, which may publish out of number order: a frame numbered first and stored
    // after a later one was taken is dropped.
    EXPECT_GT(slot->ready, last_ready);
    last_ready = slot->ready;
    EXPECT_EQ(slot->width, kW);
    const auto* words = reinterpret_cast<const int32_t*>(slot->data);
    last_seq = words[0];
    for (int i = 0; i < kW * kH; ++i)
      if (words[i] != last_seq) {
        ++torn;
        break;
      }
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    hand_over.release(slot);
    ++taken;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(taken, 0);
  if (producers == 1) {
    // The newest frame stored (the largest number) was the last one delivered.
    EXPECT_EQ(last_ready, hand_over.frame_count() + 1);
    EXPECT_EQ(last_seq, frames_each) << "the last frame offered was dropped or displaced";
    EXPECT_EQ(last_stored_seq.load(), frames_each);
  }
  EXPECT_EQ(hand_over.slot(0).state.load(), 0);
  EXPECT_EQ(hand_over.slot(1).state.load(), 0);
}

TEST(FrameHandOverThreads, OneProducerAndTheWorker) { RunHandOver(1, 3000, 0us); }
TEST(FrameHandOverThreads, OneProducerAndASlowWorkerEndOnTheLastFrame) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunHandOver(1, 200, 50us);
  }
}
// One producer, as every capture source is, against a worker that takes every frame and,
// every other time, offers it again (an adapter that was busy): a frame is never refused,
// since the producer holds no slot while it claims one and the worker holds one at most, so
// a slot is always free or holds an older ready frame to take over; and the worker never
// receives a frame older than one it took before, nor one it released a second time. Each
// frame's every 32-bit word is its sequence number. Millions of frames: a claim that lost
// its race with the worker is a window of a few instructions.
TEST(FrameHandOverThreads, OneProducerIsNeverRefusedAndTheWorkerNeverGoesBack) {
  constexpr int kRounds = 20;
  constexpr int32_t kFrames = 200000;
  constexpr int kW = 4, kH = 2;
  int64_t refused = 0, failed = 0, backwards = 0, twice = 0, torn = 0, not_last = 0;
  for (int round = 0; round < kRounds; ++round) {
    FrameHandOver hand_over;
    std::atomic<bool> done{false};
    std::thread producer([&] {
      int32_t frame[kW * kH];
      for (int32_t seq = 1; seq <= kFrames; ++seq) {
        std::fill(std::begin(frame), std::end(frame), seq);
        const FrameHandOver::StoreResult result =
            hand_over.store(reinterpret_cast<const uint8_t*>(frame), kW * 4, kW, kH);
        if (result == FrameHandOver::StoreResult::kNoFreeSlot) ++refused;
        else if (result != FrameHandOver::StoreResult::kStored) ++failed;
      }
      done.store(true);
    });
    int32_t last_seq = 0;
    bool last_offered_again = false;
    bool offer_again = false;
    for (;;) {
      const bool finished = done.load();
      FrameSlot* slot = hand_over.take_newest();
      if (slot == nullptr) {
        if (finished) break;
        continue;
      }
      const auto* words = reinterpret_cast<const int32_t*>(slot->data);
      const int32_t seq = words[0];
      if (std::any_of(words, words + kW * kH, [seq](int32_t w) { return w != seq; })) ++torn;
      if (seq < last_seq) ++backwards;
      else if (seq == last_seq && !last_offered_again) ++twice;
      last_seq = seq;
      offer_again = !offer_again;
      if (offer_again) hand_over.offer_again(slot);
      else hand_over.release(slot);
      last_offered_again = offer_again;
    }
    producer.join();
    if (last_seq != kFrames) ++not_last;
  }
  EXPECT_EQ(refused, 0) << "frames refused with one producer, of " << kRounds * int64_t{kFrames};
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(backwards, 0) << "frames older than one taken before";
  EXPECT_EQ(twice, 0) << "released frames taken again";
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(not_last, 0) << "rounds whose last frame stored was not the last one taken";
}
TEST(FrameHandOverThreads, TwoProducersNeverShareASlot) { RunHandOver(2, 2000, 0us); }
TEST(FrameHandOverThreads, TwoProducersAndASlowWorker) { RunHandOver(2, 500, 50us); }

}  // namespace
