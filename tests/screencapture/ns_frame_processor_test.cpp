// The AVFoundation capture (capture mode 1) on the simulated Mac of an older system: the
// processor's session settings and its failures, frames with padded rows, the stop and the
// destruction while a frame is under way, runtime errors of sessions, and the capture
// thread's use of it (creation, replacement while no frame comes, destruction).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kalvoscope_main.h"
#include "os_adapter/os_adapter.h"
#include "screencapture/DirectXThread.h"
#include "screencapture/NSFrameProcessor.h"
#include "screencapture/screen_fixtures.h"
#include "simmac/simmac.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Screen_Capture::ScreenMonitor;

using capture_test::BuiltIn;
using capture_test::Screen;
using capture_test::WaitUntil;

// How long a condition here is waited for unless a case says otherwise.
constexpr auto kDeadline = 15s;

// A frame period of the sessions is 1/60 s; this many of them show that nothing comes.
constexpr auto kQuietPeriod = 300ms;

int32_t SessionCount() { return static_cast<int32_t>(simmac::capture_sessions().size()); }

// Waits until `thread` has received `frames` frames from its own capture. The thread
// replaces a capture that has delivered nothing for 3 s, and on a loaded machine a session
// may well need longer than that for its first picture (under ThreadSanitizer a frame of
// the built-in display takes a quarter of a second on an idle machine). Each replacement is
// a new capture session of the machine and gets a deadline of its own, so the wait gives up
// only when the latest session has run kDeadline without bringing the frames, or after
// kLongestWait in all.
testing::AssertionResult FramesArrive(const DirectXThread& thread, int32_t frames) {
  constexpr auto kLongestWait = 60s;
  const auto start = Clock::now();
  auto deadline = start + kDeadline;
  const int32_t sessions_before = SessionCount();
  int32_t sessions = sessions_before;
  while (thread.frame_count() < frames) {
    const auto now = Clock::now();
    if (const int32_t now_sessions = SessionCount(); now_sessions != sessions) {
      sessions = now_sessions;
      deadline = now + kDeadline;
    }
    if (now >= deadline || now - start >= kLongestWait)
      return testing::AssertionFailure() << thread.frame_count() << " of " << frames << " frames after "
                                         << std::chrono::duration<double>(now - start).count() << " s, "
                                         << sessions - sessions_before << " sessions started meanwhile";
    std::this_thread::sleep_for(2ms);
  }
  return testing::AssertionSuccess();
}

class AVFoundationCapture : public testing::Test {
 protected:
  void SetUp() override {
    simmac::reset_to_default();
    simmac::set_os_version("12.6");
    forget_os_version_for_tests();  // read again: an earlier case may have cached another
    simmac::set_screen_input_refusal(simmac::ScreenInputRefusal::kNone);
    simmac::set_video_output_refused(false);
    simmac::hold_pixel_buffer_locks(false);
  }
  void TearDown() override {
    simmac::hold_pixel_buffer_locks(false);
    simmac::set_screen_input_refusal(simmac::ScreenInputRefusal::kNone);
    simmac::set_video_output_refused(false);
  }

  // A capture thread that was never started (no `init`): it has no capture of its own and
  // its worker makes no passes, so only the processors a test makes feed it. A started one
  // in mode 1 whose own capture could not start would replace it after 3 s without a frame,
  // which a test's processor may need on a loaded machine, with a capture that runs: two
  // sessions would feed it. No slot is freed without the worker, but a frame that finds
  // both slots ready takes the older one's place, so with one processor `frame_count`
  // counts every frame that reached it.
  static std::unique_ptr<DirectXThread> Receiver(const ScreenMonitor& screen = BuiltIn()) {
    return Thread::create<DirectXThread>(screen);
  }

  testing_support::LogCapture log_;
};

TEST_F(AVFoundationCapture, NullWrapperAndNullDestroy) {
  auto thread = Receiver();
  EXPECT_EQ(Screen_Capture::Init(nullptr, thread.get()), 2);
  Screen_Capture::DestroyNSFrameProcessorImpl(nullptr);  // nothing happens
  // A wrapper holds its processor before any session exists; destroying it then is fine.
  Screen_Capture::NSFrameProcessorImpl* wrapper = Screen_Capture::CreateNSFrameProcessorImpl();
  ASSERT_NE(wrapper, nullptr);
  ASSERT_NE(wrapper->processor(), nullptr);
  EXPECT_EQ(wrapper->processor()->avcapturesession, nullptr);
  Screen_Capture::DestroyNSFrameProcessorImpl(wrapper);
}

TEST_F(AVFoundationCapture, SessionRunsWithTheSettingsOfTheCapture) {
  auto thread = Receiver();
  const int32_t before = SessionCount();
  Screen_Capture::NSFrameProcessorImpl* wrapper = Screen_Capture::CreateNSFrameProcessorImpl();
  ASSERT_EQ(Screen_Capture::Init(wrapper, thread.get()), 0);
  ASSERT_TRUE(WaitUntil([&] { return thread->frame_count() >= 3; }, kDeadline));
  const auto sessions = simmac::capture_sessions();
  ASSERT_EQ(static_cast<int32_t>(sessions.size()), before + 1);
  const simmac::CaptureSessionRecord& s = sessions.back();
  EXPECT_EQ(s.display_id, 1u);
  EXPECT_EQ(s.min_frame_duration_value, 1);
  EXPECT_EQ(s.min_frame_duration_timescale, 60);
  EXPECT_EQ(s.scale_factor, 1.0);
  EXPECT_TRUE(s.captures_cursor);
  EXPECT_FALSE(s.captures_mouse_clicks);
  EXPECT_EQ(s.pixel_format, static_cast<uint32_t>(kCVPixelFormatType_32BGRA));
  EXPECT_TRUE(s.discards_late_frames);
  EXPECT_TRUE(s.delegate_queue_serial);
  EXPECT_EQ(s.delegate_queue_priority, DISPATCH_QUEUE_PRIORITY_HIGH);
  EXPECT_TRUE(s.running);
  // Started once only.
  EXPECT_EQ(wrapper->Init(thread.get()), 2);
  Screen_Capture::DestroyNSFrameProcessorImpl(wrapper);
  EXPECT_FALSE(simmac::capture_sessions().back().running);
}

struct RefusalRow {
  const char* name;
  simmac::ScreenInputRefusal input;
  bool output_refused;
};

class AVFoundationSetUpFailure : public AVFoundationCapture, public testing::WithParamInterface<RefusalRow> {};

TEST_P(AVFoundationSetUpFailure, InitAnswers2AndNothingRuns) {
  auto thread = Receiver();
  simmac::set_screen_input_refusal(GetParam().input);
  simmac::set_video_output_refused(GetParam().output_refused);
  Screen_Capture::NSFrameProcessorImpl* wrapper = Screen_Capture::CreateNSFrameProcessorImpl();
  EXPECT_EQ(Screen_Capture::Init(wrapper, thread.get()), 2);
  EXPECT_EQ(simmac::running_capture_sessions(0), 0);
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(thread->frame_count(), 0);
  Screen_Capture::DestroyNSFrameProcessorImpl(wrapper);
}

INSTANTIATE_TEST_SUITE_P(Refusals, AVFoundationSetUpFailure,
                         testing::Values(RefusalRow{"InputNotCreated", simmac::ScreenInputRefusal::kAtCreation, false},
                                         RefusalRow{"InputNotAdded", simmac::ScreenInputRefusal::kAtAdd, false},
                                         RefusalRow{"OutputNotAdded", simmac::ScreenInputRefusal::kNone, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The session's buffers have rows padded beyond width x 4 (1440 x 4 = 5760, padded to
// 5760; 1000 x 4 = 4000, padded to 4032): the capture thread receives them as they are
// and stores them packed, pixel for pixel.
TEST_F(AVFoundationCapture, PaddedRowsArePassedOnAndStoredPacked) {
  simmac::DisplayState odd;
  odd.bounds = {3000, 0, 1000, 700};
  odd.modes = {{1000, 700, 60.0}};
  const uint32_t id = simmac::add_display(odd);
  ASSERT_NE(id, 0u);
  simmac::set_cursor_position(-500, -500);  // not over the display
  simmac::fill_display_rect(id, 0, 0, 1000, 700, {10, 20, 30, 255});
  simmac::fill_display_rect(id, 999, 699, 1, 1, {200, 100, 50, 255});  // the last pixel
  auto thread = Receiver(Screen(id, 1000, 700, 1000, 700));
  Screen_Capture::NSFrameProcessorImpl* wrapper = Screen_Capture::CreateNSFrameProcessorImpl();
  ASSERT_EQ(Screen_Capture::Init(wrapper, thread.get()), 0);
  ASSERT_TRUE(WaitUntil([&] { return thread->frame_count() >= 2; }, kDeadline));
  Screen_Capture::DestroyNSFrameProcessorImpl(wrapper);
  // Both slots were filled at least once; the last frame stored lies in one of them.
  bool seen = false;
  for (int i = 0; i < 2; ++i) {
    const FrameSlot& slot = thread->frames().slot(i);
    if (!slot.data) continue;
    ASSERT_EQ(slot.width, 1000);
    ASSERT_EQ(slot.height, 700);
    const uint8_t* last = slot.data + (699 * 1000 + 999) * 4;
    const uint8_t* row1 = slot.data + 1000 * 4;  // packed: row 1 starts 4000 bytes in
    EXPECT_EQ(last[0], 200);
    EXPECT_EQ(last[1], 100);
    EXPECT_EQ(last[2], 50);
    EXPECT_EQ(row1[0], 10);
    EXPECT_EQ(row1[2], 30);
    seen = true;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(log_.count_containing("frame rejected"), 0);
}

TEST_F(AVFoundationCapture, FrameAfterStopReachesNoCaptureThread) {
  auto thread = Receiver();
  Screen_Capture::NSFrameProcessorImpl* wrapper = Screen_Capture::CreateNSFrameProcessorImpl();
  ASSERT_EQ(Screen_Capture::Init(wrapper, thread.get()), 0);
  ASSERT_TRUE(WaitUntil([&] { return thread->frame_count() >= 3; }, kDeadline));
  wrapper->processor()->Stop();
  const int32_t at_stop = thread->frame_count();
  // The session hands nothing more: its sample without an image, and its frames, stop.
  EXPECT_EQ(simmac::deliver_session_sample_without_image(1), 0);
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(thread->frame_count(), at_stop);
  Screen_Capture::DestroyNSFrameProcessorImpl(wrapper);
}

TEST_F(AVFoundationCapture, SampleWithoutImageIsDropped) {
  auto thread = Receiver();
  Screen_Capture::NSFrameProcessorImpl* wrapper = Screen_Capture::CreateNSFrameProcessorImpl();
  ASSERT_EQ(Screen_Capture::Init(wrapper, thread.get()), 0);
  ASSERT_TRUE(WaitUntil([&] { return thread->frame_count() >= 1; }, kDeadline));
  // An offline display gives the session no pictures: the samples below are what arrives
  // (a frame taken before may still be on its way).
  ASSERT_TRUE(simmac::set_display_online(1, false));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(WaitUntil([&] { return simmac::deliver_session_sample_without_image(1) == 1; }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return !wrapper->processor()->Working.load(); }, kDeadline));
  // None reached the capture thread as a frame without pixels.
  EXPECT_EQ(log_.count_containing("frame rejected"), 0);
  Screen_Capture::DestroyNSFrameProcessorImpl(wrapper);
}

// The destruction waits for a frame callback under way: the frame held in its buffer lock
// still reaches the capture thread, before the destruction returns, and nothing after it.
TEST_F(AVFoundationCapture, DestroyWhileAFrameIsDeliveredReturnsAfterItsCallback) {
  auto thread = Receiver();
  Screen_Capture::NSFrameProcessorImpl* wrapper = Screen_Capture::CreateNSFrameProcessorImpl();
  ASSERT_EQ(Screen_Capture::Init(wrapper, thread.get()), 0);
  ASSERT_TRUE(WaitUntil([&] { return thread->frame_count() >= 2; }, kDeadline));
  simmac::hold_pixel_buffer_locks(true);
  ASSERT_TRUE(WaitUntil([&] { return simmac::held_pixel_buffer_locks() == 1; }, kDeadline));
  const int32_t before = thread->frame_count();
  EXPECT_TRUE(wrapper->processor()->Working.load());

  std::atomic<bool> returned{false};
  std::atomic<int32_t> at_return{-1};
  std::thread destroyer([&] {
    Screen_Capture::DestroyNSFrameProcessorImpl(wrapper);
    at_return.store(thread->frame_count());
    returned.store(true);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load()) << "the destruction did not wait for the callback";
  simmac::hold_pixel_buffer_locks(false);
  destroyer.join();
  EXPECT_EQ(at_return.load(), before + 1);  // the held frame, delivered before the return
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(thread->frame_count(), before + 1);
}

// Every living processor hears every session's runtime error: one error, two processors,
// two log lines and two reports.
TEST_F(AVFoundationCapture, RuntimeErrorOfOneSessionIsReportedByEveryProcessor) {
  auto thread = Receiver();
  Screen_Capture::NSFrameProcessorImpl* a = Screen_Capture::CreateNSFrameProcessorImpl();
  Screen_Capture::NSFrameProcessorImpl* b = Screen_Capture::CreateNSFrameProcessorImpl();
  ASSERT_EQ(Screen_Capture::Init(a, thread.get()), 0);
  ASSERT_EQ(Screen_Capture::Init(b, thread.get()), 0);
  const int64_t session_of_a = SessionCount() - 2;
  const uint32_t reports = screen_error_report_count();

  ASSERT_EQ(simmac::post_capture_session_runtime_error(-11819, session_of_a), 1);
  ASSERT_TRUE(WaitUntil([&] { return log_.count("Got error notification.-11819") == 2; }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return screen_error_report_count() - reports == 2u; }, kDeadline));
  for (const auto& line : log_.lines()) {
    if (line.text == "Got error notification.-11819") {
      EXPECT_EQ(line.level, spdlog::level::info);
    }
  }
  // The failed session stopped; the other runs on.
  EXPECT_FALSE(a->processor()->avcapturesession->isRunning());
  EXPECT_TRUE(b->processor()->avcapturesession->isRunning());

  // A processor that is gone hears nothing.
  Screen_Capture::DestroyNSFrameProcessorImpl(a);
  ASSERT_EQ(simmac::post_capture_session_runtime_error(-11800), 1);
  ASSERT_TRUE(WaitUntil([&] { return log_.count("Got error notification.-11800") == 1; }, kDeadline));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_.count("Got error notification.-11800"), 1);
  EXPECT_EQ(screen_error_report_count() - reports, 3u);
  Screen_Capture::DestroyNSFrameProcessorImpl(b);
}

// --- the capture thread in mode 1 --------------------------------------------------------------

struct ModeRow {
  const char* name;
  const char* version;
  int32_t w, h, pw, ph;
  int32_t mode;
};

class CaptureModeOnTheMachine : public AVFoundationCapture, public testing::WithParamInterface<ModeRow> {};

// The service reads the system's version once per process, so every row is an older
// system; the choice on macOS 13 and later is in the capture rules' table.
TEST_P(CaptureModeOnTheMachine, ModeOneOnlyWithTheSameAspect) {
  const ModeRow& r = GetParam();
  simmac::set_os_version(r.version);
  auto thread = Thread::create<DirectXThread>(Screen(1, r.w, r.h, r.pw, r.ph));
  const int32_t before = SessionCount();
  thread->init();
  EXPECT_EQ(thread->capture_mode(), r.mode);
  EXPECT_EQ(SessionCount() - before, r.mode == CAPTURE_AVFOUNDATION ? 1 : 0);
  EXPECT_EQ(log_.count("CreateNSFrameProcessorImpl 1"), r.mode == CAPTURE_AVFOUNDATION ? 1 : 0);
  if (r.mode == CAPTURE_AVFOUNDATION) {
    ASSERT_TRUE(FramesArrive(*thread, 2));
  }
  thread.reset();
  EXPECT_EQ(simmac::running_capture_sessions(0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, CaptureModeOnTheMachine,
    testing::Values(ModeRow{"Monterey4kSameAspect", "12.6", 1920, 1080, 3840, 2160, CAPTURE_AVFOUNDATION},
                    ModeRow{"MontereyOtherAspect", "12.6", 1280, 1024, 1920, 1080, CAPTURE_POLLING},
                    ModeRow{"MontereySameSize", "12.6", 1440, 900, 1440, 900, CAPTURE_AVFOUNDATION},
                    ModeRow{"MontereyRoundedAspect", "12.6", 1366, 768, 1920, 1080, CAPTURE_POLLING}),
    [](const auto& info) { return std::string(info.param.name); });

// A capture that never delivers is replaced every 3 s: destroyed, then created anew.
TEST_F(AVFoundationCapture, CaptureWithoutDataIsReplacedEveryThreeSeconds) {
  simmac::set_screen_input_refusal(simmac::ScreenInputRefusal::kAtAdd);
  const auto start = Clock::now();
  auto thread = Thread::create<DirectXThread>(BuiltIn());
  thread->init();
  ASSERT_EQ(thread->capture_mode(), CAPTURE_AVFOUNDATION);
  const std::string recovery = "Display 1 Long time no data, recovery it";
  ASSERT_TRUE(WaitUntil([&] { return log_.count("CreateNSFrameProcessorImpl 1") >= 3; }, 30s));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(elapsed, 6.0);  // two replacements, each after more than 3 s
  EXPECT_EQ(log_.count(recovery), 2);
  EXPECT_GE(log_.count("DestroyNSFrameProcessorImpl 1"), 2);

  // Once the system lets the capture run, a replacement delivers (the next one, unless the
  // machine is too slow for its first frame) and no more follow.
  simmac::set_screen_input_refusal(simmac::ScreenInputRefusal::kNone);
  ASSERT_TRUE(FramesArrive(*thread, 2));
  const int replacements = log_.count(recovery);
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(log_.count(recovery), replacements);
  thread.reset();
  EXPECT_EQ(simmac::running_capture_sessions(0), 0);
  EXPECT_TRUE(log_.contains("DirectXThread Terminated"));
}

// Capture threads deleted while their session delivers frames (up to 60 a second): once
// the destructor returns, no frame callback of its capture runs (the slots it would write
// are gone; AddressSanitizer and ThreadSanitizer see any late one). In every round frames
// have reached the thread and its session still runs when it is deleted, however many
// times the thread replaced its capture before the first frame.
TEST_F(AVFoundationCapture, ThreadDeletedWhileFramesArriveGetsNoLateCallback) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto thread = Thread::create<DirectXThread>(BuiltIn());
    thread->init();
    ASSERT_EQ(thread->capture_mode(), CAPTURE_AVFOUNDATION);
    ASSERT_TRUE(FramesArrive(*thread, 2 + round % 3));
    // Frames came, so the thread replaces nothing any more: its one session is delivering.
    EXPECT_EQ(simmac::running_capture_sessions(1), 1);
    thread.reset();
    EXPECT_EQ(simmac::running_capture_sessions(0), 0);
  }
}

}  // namespace
