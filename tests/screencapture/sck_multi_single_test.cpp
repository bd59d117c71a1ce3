// ScreenCaptureKit capture: starts through the shareable content, the frame handler, the
// coordinator's replacement and stop rules, failures, and the system-log messages.
#include "screencapture/sck_multi_single.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/condition_wait.h"
#include "platform/sck_fixtures.h"
#include "screencapture/fake_capture_thread.h"
#include "simmac/simmac.h"
#include "support/log_capture.h"

using testing_support::add_animated_display;
using testing_support::add_still_display;
using testing_support::FakeCaptureThread;
using testing_support::kBlue;
using testing_support::kGreen;
using testing_support::kRed;
using testing_support::wait_until;

namespace {

// Builds the exact text the log checks compare against: line(7, "Capture stopped") gives "[Display
// 7] Capture stopped".
std::string line(uint32_t id, const std::string& rest) { return "[Display " + std::to_string(id) + "] " + rest; }

// Counts entries equal to the whole text, so a message with anything added does not match. SetUp
// clears the log, so the count covers the current case alone.
int log_count(const std::string& text) {
  const auto lines = simmac::system_log();
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// Matches the beginning of an entry, for messages whose tail varies, such as the size after
// "Capture started successfully".
bool log_has_prefix(const std::string& prefix) {
  // rfind with position 0 can match only at the start of the entry, which makes it a starts-with
  // test.
  for (const auto& l : simmac::system_log())
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

uint64_t stream_frames(size_t index) {
  const auto records = simmac::capture_streams();
  return index < records.size() ? records[index].frames : 0;
}

// Shared fixture of the capture cases. The coordinator and the simulated system are process-wide,
// so each case begins from a reset and ends with all captures stopped.
class SckCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    simmac::reset_to_default();  // nothing of an earlier case: displays, settings, records
    simmac::set_cursor_position(-5000, -5000);  // off every display
    simmac::clear_system_log();
  }
  // GoogleTest also runs this after a failed ASSERT, so a case that returns early still stops its
  // captures before the fixture's threads are destroyed.
  void TearDown() override { stopAllMultiDisplayCaptures(); }

  // Starts as the capture thread does and waits until the stream runs. The shareable
  // content is held until the handler is in place: the stand-in answers at once, and a
  // still display's only frame would otherwise race the handler's installation.
  static void start_and_wait(uint32_t id, FakeCaptureThread* thread) {
    simmac::hold_shareable_content(true);
    startMultiDisplayCapture(id, 0, 0);
    setDisplayFrameHandler(id, thread);
    simmac::hold_shareable_content(false);
    // A failure here returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(wait_until([&] { return isDisplayCapturing(id); }));
  }

  // A capture thread that outlives every capture of the test (TearDown stops them first).
  FakeCaptureThread& make_thread() { return *threads_.emplace_back(std::make_unique<FakeCaptureThread>()); }

  testing_support::LogCapture service_log_;
  // Each thread is its own heap object, so the references from make_thread and the pointers given
  // to handlers stay valid when the vector grows.
  std::vector<std::unique_ptr<FakeCaptureThread>> threads_;
};

TEST_F(SckCapture, FramesReachTheHandlerAtPointSizeThroughTheConfiguredStream) {
  // 50 x 30 points at 100 x 60 pixels, left half red, right half blue.
  const uint32_t id = add_still_display(50, 30, kRed);
  // The rectangle is in pixels: x 50 to 99 of 100. At two pixels per point that is x 25 to 49 in
  // the delivered frame, hence the colour change between columns 24 and 25 checked below.
  simmac::fill_display_rect(id, 50, 0, 50, 60, kBlue);
  FakeCaptureThread& thread = make_thread();
  simmac::hold_shareable_content(true);
  startMultiDisplayCapture(id, 640, 480);  // a requested size has no effect
  setDisplayFrameHandler(id, &thread);
  simmac::hold_shareable_content(false);
  ASSERT_TRUE(thread.wait_for_frames(1));
  // A stream can run before its start completion has been handled, so a frame alone does not prove
  // the start is over. The success line is awaited before the state is asked for.
  ASSERT_TRUE(simmac::wait_for_system_log(line(id, "Capture started successfully (50x30)"), 10000));
  EXPECT_TRUE(isDisplayCapturing(id));
  EXPECT_FALSE(isDisplayCaptureStarting(id));

  const auto frame = thread.frames()[0];
  EXPECT_EQ(frame.width, 50);
  EXPECT_EQ(frame.height, 30);
  // Fifty pixels of four bytes need 200 bytes, and the row is padded to 256. Code that steps by
  // width times four would read the wrong pixels from the second row on.
  EXPECT_EQ(frame.bytes_per_row, 256);  // the buffer's own rows, padded
  EXPECT_EQ(frame.at(0, 0), kRed);
  EXPECT_EQ(frame.at(24, 15), kRed);
  EXPECT_EQ(frame.at(25, 15), kBlue);
  EXPECT_EQ(frame.at(49, 29), kBlue);

  const auto records = simmac::capture_streams();
  ASSERT_EQ(records.size(), 1u);
  const simmac::CaptureStreamRecord& r = records[0];
  EXPECT_EQ(r.display_id, id);
  // The filter is built without exclusions, so every window on the display is part of the picture.
  EXPECT_EQ(r.excluded_windows, 0u);
  EXPECT_EQ(r.width, 50u);
  EXPECT_EQ(r.height, 30u);
  EXPECT_TRUE(r.scales_to_fit);
  EXPECT_EQ(r.queue_depth, 5);
  // An interval of 1/60 second caps the stream at 60 frames per second.
  EXPECT_EQ(r.frame_interval_value, 1);
  EXPECT_EQ(r.frame_interval_timescale, 60);
  EXPECT_EQ(r.pixel_format, 0x42475241u);  // 'BGRA'
  EXPECT_TRUE(r.shows_cursor);
  EXPECT_EQ(r.output_types, (std::vector<int64_t>{SCStreamOutputTypeScreen}));
  // The display id is part of the queue label, so each display's samples arrive on a queue of
  // their own name.
  EXPECT_EQ(r.output_queues, (std::vector<std::string>{"com.kalvoscope.sck.display" + std::to_string(id)}));

  // The messages go to the system log only.
  EXPECT_EQ(service_log_.count_containing("[Display"), 0);
}

// The cursor is placed before the start because a still display delivers a single frame; a later
// move would not be in it.
TEST_F(SckCapture, FramesCarryTheCursorAtItsPointPosition) {
  const uint32_t id = add_still_display(40, 40, kRed);
  simmac::Picture cursor{2, 2, {}};
  // Each pixel is blue, green, red, alpha, so 0, 255, 0, 255 is opaque green; four of them fill
  // the 2 x 2 picture.
  for (int i = 0; i < 4; ++i) cursor.bgra.insert(cursor.bgra.end(), {0, 255, 0, 255});
  ASSERT_TRUE(simmac::set_cursor_image(cursor, {0.0, 0.0}));
  // The position is in the coordinates shared by all displays. The added display begins at x 1440,
  // so 1470 lands in column 30 of its frame.
  simmac::set_cursor_position(1440.0 + 30.0, 10.0);
  FakeCaptureThread& thread = make_thread();
  start_and_wait(id, &thread);
  ASSERT_TRUE(thread.wait_for_frames(1));
  const auto frame = thread.frames().back();
  EXPECT_EQ(frame.at(30, 10), kGreen);
  EXPECT_EQ(frame.at(31, 11), kGreen);
  // The cursor covers columns 30 and 31, so 29 and 32 must keep the display's colour. This catches
  // both a shifted cursor and one drawn at twice its size.
  EXPECT_EQ(frame.at(29, 10), kRed);
  EXPECT_EQ(frame.at(32, 10), kRed);
}

TEST_F(SckCapture, SecondStartBeforeTheShareableContentAnswersLeavesTheFirstWithoutEffect) {
  const uint32_t id = add_still_display(20, 20, kRed);
  simmac::hold_shareable_content(true);
  startMultiDisplayCapture(id, 0, 0);
  // Waiting for the pending request makes sure the first start has really got as far as asking for
  // the content before the second one replaces it.
  ASSERT_TRUE(wait_until([] { return simmac::pending_shareable_content_requests() == 1; }));
  EXPECT_FALSE(isDisplayCapturing(id));
  EXPECT_TRUE(isDisplayCaptureStarting(id));

  startMultiDisplayCapture(id, 0, 0);
  FakeCaptureThread& thread = make_thread();
  // Set after the second start, so the handler belongs to the second manager, the one whose stream
  // is expected to run.
  setDisplayFrameHandler(id, &thread);
  ASSERT_TRUE(wait_until([] { return simmac::pending_shareable_content_requests() == 2; }));
  // Both held requests are answered together, so the outdated answer does arrive and has to be
  // ignored, not merely missed.
  EXPECT_EQ(simmac::release_shareable_content(), 2);

  ASSERT_TRUE(simmac::wait_for_system_log(line(id, "Capture started successfully (20x20)"), 10000));
  ASSERT_TRUE(thread.wait_for_frames(1));
  // Whichever answer came first, the first start's manager was gone by then: its answer
  // found no manager and created nothing.
  EXPECT_EQ(simmac::capture_streams().size(), 1u);
  EXPECT_EQ(log_count(line(id, "Capture started successfully (20x20)")), 1);
  EXPECT_EQ(simmac::running_capture_streams(id), 1);
  EXPECT_TRUE(isDisplayCapturing(id));
}

// The shareable content lists displays in no promised order: the start finds its own by id.
TEST_F(SckCapture, StartFindsItsDisplayWhateverTheOrderOfTheAnswer) {
  // The three widths differ (20, 30, 40), so a frame from the wrong display shows up in its size
  // as well as in the record's id.
  const uint32_t ids[] = {add_still_display(20, 10, kRed), add_still_display(30, 12, kBlue),
                          add_still_display(40, 14, kGreen)};
  for (uint32_t seed : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The seed must be set before the start, since the start's own request is the one that
    // receives the reordered list.
    simmac::set_shareable_content_order_seed(seed);
    for (size_t i = 0; i < 3; ++i) {
      FakeCaptureThread& thread = make_thread();
      start_and_wait(ids[i], &thread);
      ASSERT_TRUE(thread.wait_for_frames(1));
      EXPECT_EQ(thread.frames()[0].width, static_cast<int>(20 + 10 * i));
      // Records of stopped streams remain in the list, so the stream just started is the last one.
      EXPECT_EQ(simmac::capture_streams().back().display_id, ids[i]);
      // Stopped here so that the next seed starts this display afresh instead of replacing a
      // running capture.
      stopMultiDisplayCapture(ids[i]);
    }
  }
}

TEST_F(SckCapture, IsDisplayCapturingOnlyOnceTheStreamRuns) {
  const uint32_t id = add_still_display(20, 20, kRed);
  EXPECT_FALSE(isDisplayCapturing(id)) << "no manager";
  simmac::hold_shareable_content(true);
  startMultiDisplayCapture(id, 0, 0);
  ASSERT_TRUE(wait_until([] { return simmac::pending_shareable_content_requests() == 1; }));
  EXPECT_FALSE(isDisplayCapturing(id)) << "start in progress";
  simmac::hold_shareable_content(false);
  // Ending the hold also answers the request that is still pending, so no separate release is
  // needed.
  EXPECT_TRUE(wait_until([&] { return isDisplayCapturing(id); })) << "stream started";
  stopMultiDisplayCapture(id);
  EXPECT_FALSE(isDisplayCapturing(id)) << "stopped";
  // The state turns false as soon as the stop call returns, but the stop message may come later.
  // It is awaited before the running streams are counted.
  EXPECT_TRUE(simmac::wait_for_system_log(line(id, "Capture stopped"), 10000));
  EXPECT_EQ(simmac::running_capture_streams(id), 0);
}

// No display 99 was ever added or started. The calls must neither create a manager or stream nor
// write a message, and a handler set this way must not be called.
TEST_F(SckCapture, WithoutAManagerEveryCallDoesNothing) {
  FakeCaptureThread& thread = make_thread();
  stopAllMultiDisplayCaptures();
  stopMultiDisplayCapture(99);
  clearDisplayFrameHandler(99);
  setDisplayFrameHandler(99, &thread);
  setDisplayFrameHandler(99, nullptr);
  EXPECT_FALSE(isDisplayCapturing(99));
  EXPECT_FALSE(isDisplayCaptureStarting(99));
  stopAllMultiDisplayCaptures();
  EXPECT_TRUE(simmac::capture_streams().empty());
  EXPECT_TRUE(simmac::system_log().empty());
  EXPECT_EQ(thread.frame_count(), 0u);
}

// --- clearing the handler ----------------------------------------------------------------

enum class ClearBy { kClearCall, kNullPointer, kTypedNullPointer };

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as ClearBy.
void PrintTo(ClearBy by, std::ostream* out) { *out << static_cast<int>(by); }

class SckClear : public SckCapture, public ::testing::WithParamInterface<ClearBy> {};

TEST_P(SckClear, NoFrameReachesAClearedHandlerWhileTheStreamRunsOn) {
  const uint32_t id = add_animated_display(64, 40);
  FakeCaptureThread& thread = make_thread();
  start_and_wait(id, &thread);
  ASSERT_TRUE(thread.wait_for_frames(2));
  // A bare nullptr and a null FakeCaptureThread pointer have different types and may select
  // different overloads. Both must clear the handler just as the explicit call does.
  switch (GetParam()) {
    case ClearBy::kClearCall: clearDisplayFrameHandler(id); break;
    case ClearBy::kNullPointer: setDisplayFrameHandler(id, nullptr); break;
    case ClearBy::kTypedNullPointer: setDisplayFrameHandler(id, static_cast<FakeCaptureThread*>(nullptr)); break;
  }
  thread.retire();
  // The baseline is read after the clearing call has returned. A frame delivered while that call
  // was under way is allowed; one more after it fails the case.
  const size_t at_clear = thread.frame_count();
  const uint64_t stream_at_clear = stream_frames(0);
  // Five further frames prove that the stream still produces. Without this wait, an unchanged
  // handler count could simply mean that nothing had been sent.
  ASSERT_TRUE(wait_until([&] { return stream_frames(0) >= stream_at_clear + 5; }));
  EXPECT_EQ(thread.frame_count(), at_clear);
  EXPECT_EQ(thread.late_calls(), 0);
  EXPECT_TRUE(isDisplayCapturing(id)) << "clearing the handler does not stop the capture";
}

INSTANTIATE_TEST_SUITE_P(Ways, SckClear,
                         ::testing::Values(ClearBy::kClearCall, ClearBy::kNullPointer, ClearBy::kTypedNullPointer),
                         [](const auto& info) {
                           // GoogleTest requires these names to be unique and to consist of
                           // letters, digits and underscores, as they become part of the test
                           // names.
                           switch (info.param) {
                             case ClearBy::kClearCall: return std::string("ClearDisplayFrameHandler");
                             case ClearBy::kNullPointer: return std::string("SetNullHandler");
                             case ClearBy::kTypedNullPointer: return std::string("SetNullThreadPointer");
                           }
                           return std::string();
                         });

// --- sample buffers and the frame handler ---------------------------------------------------

// One real sample buffer with an image, taken from a stream of the stand-in.
class SampleGrabber : public SCStreamOutput {
 public:
  // Gives back the reference taken by CFRetain, so a sample borrowed from the grabber must not be
  // used after the grabber is gone.
  ~SampleGrabber() override {
    if (sample_) CFRelease(sample_);
  }
  void streamDidOutputSampleBuffer(SCStream*, CMSampleBufferRef sample, SCStreamOutputType) override {
    // Samples arrive from the stream while the test thread polls sample(), so both sides take the
    // mutex.
    std::lock_guard lock(mutex_);
    // Keeps the first sample that has an image and ignores the rest. It is retained because the
    // stream only lends the buffer for the duration of the callback.
    if (!sample_ && CMSampleBufferGetImageBuffer(sample))
      sample_ = static_cast<CMSampleBufferRef>(const_cast<__CFType*>(CFRetain(sample)));
  }
  // Returns a borrowed pointer, null until a sample has arrived. The grabber keeps ownership.
  CMSampleBufferRef sample() {
    std::lock_guard lock(mutex_);
    return sample_;
  }

 private:
  std::mutex mutex_;
  CMSampleBufferRef sample_ = nullptr;
};

// Runs a short stream of its own, without the coordinator, to obtain a real sample for cases that
// call the callbacks directly. The result belongs to the grabber, and is null if the display is
// not shareable or no image arrived.
CMSampleBufferRef grab(uint32_t id, const std::shared_ptr<SampleGrabber>& grabber) {
  std::shared_ptr<SCDisplay> display = testing_support::shareable_display(id);
  if (!display) return nullptr;
  auto stream = SCStream::initWithFilter(SCContentFilter(display, {}), makeStreamConfiguration(*display), {});
  stream->addStreamOutput(grabber, SCStreamOutputTypeScreen, nullptr, nullptr);
  stream->startCaptureWithCompletionHandler(nullptr);
  // The result of the wait is not checked here: after a timeout the function returns null, which
  // the callers' ASSERT_NE reports.
  wait_until([&] { return grabber->sample() != nullptr; });
  stream->stopCaptureWithCompletionHandler(nullptr);
  return grabber->sample();
}

TEST_F(SckCapture, ManagerHandsOnlyScreenSamplesWithAnImageToItsHandler) {
  const uint32_t id = add_still_display(16, 8, kBlue);
  auto grabber = std::make_shared<SampleGrabber>();
  CMSampleBufferRef with_image = grab(id, grabber);
  ASSERT_NE(with_image, nullptr);

  struct Row {
    const char* name;
    bool image;
    SCStreamOutputType type;
    int calls;
  };
  const Row rows[] = {
      {"screen sample with an image", true, SCStreamOutputTypeScreen, 1},
      {"screen sample without an image", false, SCStreamOutputTypeScreen, 0},
      {"audio sample", true, SCStreamOutputTypeAudio, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh manager for each row, with no stream started, so the only possible calls are those
    // caused by the direct callback below.
    auto manager = SingleDisplayCaptureManager::initWithDisplayID(id);
    int calls = 0;
    uint32_t value = 0;
    manager->setOnFrameReceived([&](CVPixelBufferRef buffer, uint32_t v) {
      // A call without a buffer adds 100 instead of 1, so it can never pass for the single correct
      // call a row expects.
      calls += buffer != nullptr ? 1 : 100;
      value = v;
    });
    // The row without an image passes a null sample. A delivered sample that has no image is
    // covered by StatusSampleWithoutAnImageReachesNoHandler.
    manager->streamDidOutputSampleBuffer(nullptr, row.image ? with_image : nullptr, row.type);
    EXPECT_EQ(calls, row.calls);
    if (row.calls) {
      // With an image, the second argument is the display id.
      EXPECT_EQ(value, id);
    }
  }
}

TEST_F(SckCapture, FrameHandlerForwardsLockedFramesAndErrorsAndDropsUnlockableFrames) {
  const uint32_t id = add_still_display(16, 8, kBlue);
  auto grabber = std::make_shared<SampleGrabber>();
  CMSampleBufferRef sample = grab(id, grabber);
  ASSERT_NE(sample, nullptr);
  CVPixelBufferRef image = CMSampleBufferGetImageBuffer(sample);

  FakeCaptureThread& thread = make_thread();
  // The handler is called directly on the test thread, so its effects can be checked right after
  // each call without waiting.
  DisplayFrameHandler handler = makeDisplayFrameHandler(&thread);
  handler(image, id);
  ASSERT_EQ(thread.frame_count(), 1u);
  EXPECT_EQ(thread.frames()[0].width, 16);
  EXPECT_EQ(thread.frames()[0].height, 8);
  // Sixteen pixels of four bytes make exactly 64, so this row has no padding, unlike the 50-pixel
  // frame above.
  EXPECT_EQ(thread.frames()[0].bytes_per_row, 64);
  EXPECT_EQ(thread.frames()[0].at(15, 7), kBlue);
  // The base address of this buffer is available only while it is locked, so null shows that the
  // handler released its lock after forwarding the frame.
  EXPECT_EQ(CVPixelBufferGetBaseAddress(image), nullptr) << "unlocked again";

  simmac::set_pixel_buffer_lock_fails(true);
  handler(image, id);
  EXPECT_EQ(thread.frame_count(), 1u) << "a frame that cannot be locked is dropped";
  simmac::set_pixel_buffer_lock_fails(false);

  // A null buffer marks an error, and the second argument is then the error code instead of a
  // display id. It is forwarded as the same unsigned 32-bit value.
  handler(nullptr, 0xFFFFF111u);
  EXPECT_EQ(thread.errors(), (std::vector<uint32_t>{0xFFFFF111u}));
}

TEST_F(SckCapture, StatusSampleWithoutAnImageReachesNoHandler) {
  const uint32_t id = add_still_display(20, 20, kRed);
  FakeCaptureThread& thread = make_thread();
  start_and_wait(id, &thread);
  ASSERT_TRUE(thread.wait_for_frames(1));
  // The returned 1 is the number of streams that received the sample, which rules out passing
  // because none was sent.
  EXPECT_EQ(simmac::deliver_sample_without_image(id), 1);
  clearDisplayFrameHandler(id);  // waits on the capture queue, so the sample was handled
  EXPECT_EQ(thread.frame_count(), 1u);
  EXPECT_TRUE(thread.errors().empty());
}

// --- errors, restarts and failures --------------------------------------------------------

TEST_F(SckCapture, StopWithAnErrorReachesOnErrorAndTheDisplayCanBeStartedAgain) {
  const uint32_t id = add_still_display(20, 20, kRed);
  FakeCaptureThread& thread = make_thread();
  start_and_wait(id, &thread);
  ASSERT_TRUE(thread.wait_for_frames(1));
  EXPECT_EQ(simmac::stop_capture_streams_with_error(id, -3821), 1);
  ASSERT_TRUE(thread.wait_for_error());
  // The handler's value is unsigned, so the negative code arrives wrapped: -3821 becomes
  // 4294963475.
  EXPECT_EQ(thread.errors(), (std::vector<uint32_t>{static_cast<uint32_t>(-3821)}));
  EXPECT_FALSE(isDisplayCapturing(id)) << "already false when the handler hears of the error";
  EXPECT_EQ(log_count(line(id, "Stream stopped with error: Error Domain=com.apple.ScreenCaptureKit.SCStreamErrorDomain "
                               "Code=-3821 \"The stream was stopped by the system\"")),
            1);

  // What the capture thread does next; the new stream's first frame reaches it.
  const size_t before = thread.frame_count();
  // A start makes a new manager without a handler, so the handler has to be installed again, which
  // the helper does.
  start_and_wait(id, &thread);
  // The thread keeps counting across both streams, so the new frame is the one after those already
  // received.
  ASSERT_TRUE(thread.wait_for_frames(before + 1));
  EXPECT_EQ(simmac::running_capture_streams(id), 1);
}

// The system stops a stream with an error before the stream's start has answered: the late
// success must not make the dead stream count as capturing, or the capture thread would
// never start it again.
TEST_F(SckCapture, StartCompletionAfterAStopWithAnErrorLeavesTheDisplayNotCapturing) {
  const uint32_t id = add_still_display(20, 20, kRed);
  FakeCaptureThread& thread = make_thread();
  simmac::hold_stream_start_completions(true);
  startMultiDisplayCapture(id, 0, 0);
  setDisplayFrameHandler(id, &thread);
  // Both conditions are needed: the stream must be running so that it can be stopped, and its
  // completion must be held back so that it arrives after the error.
  ASSERT_TRUE(wait_until([&] {
    return simmac::running_capture_streams(id) == 1 && simmac::pending_stream_start_completions() == 1;
  }));
  EXPECT_FALSE(isDisplayCapturing(id));
  EXPECT_EQ(simmac::stop_capture_streams_with_error(id, -3821), 1);
  ASSERT_TRUE(thread.wait_for_error());
  EXPECT_EQ(simmac::release_stream_start_completions(), 1);  // has run when this returns
  simmac::hold_stream_start_completions(false);
  EXPECT_FALSE(isDisplayCapturing(id));
  EXPECT_FALSE(isDisplayCaptureStarting(id)) << "the capture thread may start it again at once";
  // The late success must not be logged either, as the stream it speaks of has already ended.
  EXPECT_FALSE(log_has_prefix(line(id, "Capture started successfully")));
}

// One way for a start to fail: arrange sets up the failure, and message is the exact line the
// start must then log.
struct FailureRow {
  const char* name;
  std::function<void(uint32_t id)> arrange;
  std::string message;  // after "[Display <id>] "
};

void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class SckFailure : public SckCapture, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(SckFailure, IsLoggedAndLeavesTheDisplayNotCapturingWithoutFrames) {
  const uint32_t id = add_still_display(20, 20, kRed);
  // Runs after the display exists, because one row needs its id, and before the start, so that the
  // failure is in place when the start reaches it.
  GetParam().arrange(id);
  FakeCaptureThread& thread = make_thread();
  startMultiDisplayCapture(id, 0, 0);
  setDisplayFrameHandler(id, &thread);
  // The whole outcome, not the log line alone: the line may come before the start counts
  // as over.
  const std::string message = line(id, GetParam().message);
  // Requires the message exactly once, so a failure reported twice never satisfies the wait. The
  // newest log entry is printed if the wait fails.
  ASSERT_TRUE(wait_until([&] { return log_count(message) == 1 && !isDisplayCaptureStarting(id); }))
      << (simmac::system_log().empty() ? "" : simmac::system_log().back());
  EXPECT_FALSE(isDisplayCapturing(id));
  EXPECT_FALSE(isDisplayCaptureStarting(id)) << "a failed start may be tried again at once";
  clearDisplayFrameHandler(id);
  EXPECT_EQ(thread.frame_count(), 0u);
  EXPECT_TRUE(thread.errors().empty());
  EXPECT_EQ(simmac::running_capture_streams(id), 0);
  EXPECT_FALSE(log_has_prefix(line(id, "Capture started successfully")));
}

// The rows follow the path of a start: asking for the shareable content, finding the display in
// it, adding the output, and starting the stream. Each step has its own message, so a row also
// shows where the start gave up.
INSTANTIATE_TEST_SUITE_P(
    Starts, SckFailure,
    ::testing::Values(
        FailureRow{"ShareableContentUnavailable", [](uint32_t) { simmac::set_shareable_content_error(-3805); },
                   "Error getting shareable content: Error Domain=com.apple.ScreenCaptureKit.SCStreamErrorDomain "
                   "Code=-3805 \"The shareable content is unavailable\""},
        FailureRow{"NoPermission", [](uint32_t) { simmac::set_permission_granted(false); },
                   "Error getting shareable content: Error Domain=com.apple.ScreenCaptureKit.SCStreamErrorDomain "
                   "Code=-3801 \"The user declined TCCs for application, window, display capture\""},
        FailureRow{"DisplayNotShareable", [](uint32_t id) { simmac::set_display_active(id, false); },
                   "Display not found"},
        FailureRow{"OutputRefused", [](uint32_t) { simmac::set_stream_output_refused(true); },
                   "Error adding stream output: Error Domain=com.apple.ScreenCaptureKit.SCStreamErrorDomain "
                   "Code=-3812 \"The stream output could not be added\""},
        FailureRow{"StartFails", [](uint32_t) { simmac::set_stream_start_error(SCStreamErrorFailedToStart); },
                   "Error starting capture: Error Domain=com.apple.ScreenCaptureKit.SCStreamErrorDomain "
                   "Code=-3802 \"The stream failed to start\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SckCapture, StartingAgainReplacesTheManagerAndTheOldHandlerHearsNoMore) {
  const uint32_t id = add_animated_display(64, 40);
  FakeCaptureThread& thread = make_thread();
  start_and_wait(id, &thread);
  ASSERT_TRUE(thread.wait_for_frames(2));
  // Replaces a running capture without stopping it first; the replacement has to stop the old
  // stream itself.
  startMultiDisplayCapture(id, 0, 0);  // no handler set again
  isDisplayCapturing(id);              // the replacement has run once this returns
  thread.retire();
  const size_t at_replacement = thread.frame_count();
  // The second stream must deliver frames of its own before the counts are compared. It has no
  // handler, so none of them may reach the old thread.
  ASSERT_TRUE(wait_until([] { return simmac::capture_streams().size() == 2 && stream_frames(1) >= 5; }));
  EXPECT_EQ(thread.frame_count(), at_replacement);
  EXPECT_EQ(thread.late_calls(), 0);
  const auto records = simmac::capture_streams();
  EXPECT_TRUE(records[0].stopped);
  EXPECT_FALSE(records[1].stopped);
  EXPECT_EQ(simmac::running_capture_streams(id), 1);
}

// Blocks run on the coordination queue may themselves use the public calls. A synchronous dispatch
// onto the serial queue one is already on would deadlock, so these calls must notice where they
// are and run directly.
TEST_F(SckCapture, SynchronousCallsFromTheCoordinationQueueRunThereDirectly) {
  const uint32_t id = add_still_display(20, 20, kRed);
  FakeCaptureThread& thread = make_thread();
  start_and_wait(id, &thread);
  MultiDisplayCaptureCoordinator& coordinator = MultiDisplayCaptureCoordinator::sharedCoordinator();
  std::string label;
  bool capturing = false;
  bool nested = false;
  coordinator.performOnCoordinationQueueSync([&] {
    // Read inside the block, the label shows which queue the block really runs on.
    label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
    capturing = isDisplayCapturing(id);
    setDisplayFrameHandler(id, nullptr);
    coordinator.performOnCoordinationQueueSync([&] { nested = true; });
    // Comes last in the block because the calls before it need the running capture.
    stopMultiDisplayCapture(id);
  });
  EXPECT_EQ(label, "com.kalvoscope.sck.coordination");
  EXPECT_TRUE(capturing);
  EXPECT_TRUE(nested);
  // Asked from the test thread again, so it also shows that the queue still accepts work after the
  // nested calls.
  EXPECT_FALSE(isDisplayCapturing(id));
  EXPECT_EQ(simmac::running_capture_streams(id), 0);
}

}  // namespace
