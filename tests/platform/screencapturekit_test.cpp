// The ScreenCaptureKit stand-in: shareable content, what streams deliver and when, stops,
// faults, and the system log behind NSLog.
#include <Foundation/Foundation.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/condition_wait.h"
#include "platform/sck_fixtures.h"
#include "simmac/simmac.h"

using testing_support::add_animated_display;
using testing_support::add_still_display;
using testing_support::kBlue;
using testing_support::kGreen;
using testing_support::kRed;
using testing_support::kWhite;
using testing_support::RecordingOutput;
using testing_support::wait_until;

namespace {

// Drives the simulated machine through the simmac control calls and checks what the
// ScreenCaptureKit, CoreVideo and NSLog calls then answer. Completion handlers may run on another
// thread, so ContentRequest and TestStream turn them into blocking calls that give up after ten
// seconds. A stream's samples and errors both end in a RecordingOutput, which the cases wait on
// and then inspect. The machine is shared by the whole process, so each case starts by resetting
// it. Where a case must show that nothing arrives, a second, animated stream serves as the clock.
struct ContentAnswer {
  std::shared_ptr<SCShareableContent> content;
  std::shared_ptr<NSError> error;
};

// One request for shareable content, issued on construction. The handler captures this, so the
// object has to stay alive until the answer is in; in ContentRequest().wait() the temporary lives
// to the end of the full expression, and the answer is returned as a copy that outlasts it.
class ContentRequest {
 public:
  ContentRequest() {
    SCShareableContent::getShareableContentExcludingDesktopWindows(
        true, true, [this](std::shared_ptr<SCShareableContent> content, std::shared_ptr<NSError> error) {
          std::lock_guard lock(mutex_);
          answer_ = {std::move(content), std::move(error)};
          answered_ = true;
          // Notified with the mutex held, so a waiter cannot leave wait() and destroy the
          // condition variable while the notification is still under way.
          changed_.notify_all();
        });
  }
  bool answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  // The predicate on answered_ covers an answer that came before the wait began as well as
  // spurious wakeups. After ten seconds the expectation fails and an answer with neither content
  // nor error is returned, so callers assert on the part they need before they dereference it.
  ContentAnswer wait() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return answered_; }));
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  // Guarded by mutex_ together with answered_; the handler writes both under one lock, so a reader
  // that sees answered_ set also sees the whole answer.
  ContentAnswer answer_;
};

std::shared_ptr<SCDisplay> content_display(uint32_t id) { return testing_support::shareable_display(id); }

// A stream of `display` at its point size into `output`, on its own serial queue.
struct TestStream {
  TestStream(const std::shared_ptr<SCDisplay>& display, const std::shared_ptr<RecordingOutput>& output,
             NSInteger queue_depth = 5, bool cursor = true) {
    SCStreamConfiguration config;
    // The display's size in points is used as the output size in pixels, so one pixel of a
    // received frame stands for one point, whatever the display's own pixel density.
    config.width = static_cast<size_t>(display->width());
    config.height = static_cast<size_t>(display->height());
    config.queueDepth = queue_depth;
    // One sixtieth of a second between frames at the least; the rate bound and the ten-period
    // waits in the cases below rest on this value.
    config.minimumFrameInterval = CMTimeMake(1, 60);
    config.showsCursor = cursor;
    // The same output is passed twice: here as the delegate that hears of errors, and below as the
    // receiver of samples.
    stream = SCStream::initWithFilter(SCContentFilter(display, {}), config, output);
    queue = dispatch_queue_create("test.samples", DISPATCH_QUEUE_SERIAL);
    // EXPECT rather than ASSERT, because the fatal form returns from the function and does not
    // compile in a constructor.
    EXPECT_TRUE(stream->addStreamOutput(output, SCStreamOutputTypeScreen, queue, nullptr));
  }
  // The stream is dropped before this object gives up its own reference to the sample queue, the
  // reverse of the order in which they were made. The release balances dispatch_queue_create,
  // since the plain handle does not count references by itself.
  ~TestStream() {
    stream.reset();
    dispatch_release(queue);
  }
  // Null means the start succeeded, which is why the cases write EXPECT_FALSE(s.start()).
  std::shared_ptr<NSError> start() { return call([&](auto done) { stream->startCaptureWithCompletionHandler(done); }); }
  std::shared_ptr<NSError> stop() { return call([&](auto done) { stream->stopCaptureWithCompletionHandler(done); }); }

  // Makes an asynchronous stream call synchronous: issue receives a completion handler, passes it
  // to the stream, and call blocks until that handler has stored its error. The handler refers to
  // locals of this frame, so it has to run before call returns.
  template <typename Issue>
  std::shared_ptr<NSError> call(Issue issue) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::shared_ptr<NSError> result;
    issue([&](std::shared_ptr<NSError> error) {
      std::lock_guard lock(mutex);
      result = std::move(error);
      done = true;
      // Still under the lock: the waiter owns the condition variable on its stack and could
      // otherwise see done, return and destroy it before notify_all has finished.
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    return result;
  }

  std::shared_ptr<SCStream> stream;
  dispatch_queue_t queue;
};

// Every case starts from the default machine: the displays, the capture-stream settings
// and records, and the system log of earlier cases are gone.
class SimulatedMac : public ::testing::Test {
 protected:
  // The reset comes before the log is cleared, so a line logged during the reset would not show up
  // in the case either.
  void SetUp() override {
    simmac::reset_to_default();
    simmac::clear_system_log();
  }
};
using ShareableContent = SimulatedMac;
using CaptureStream = SimulatedMac;
using PixelBuffer = SimulatedMac;
using SystemLog = SimulatedMac;

// --- shareable content ---------------------------------------------------------------------

TEST_F(ShareableContent, ListsTheActiveDisplaysWithTheirSizeInPoints) {
  const uint32_t extra = add_still_display(50, 30, kRed);
  const uint32_t inactive = add_still_display(20, 20, kRed);
  // An inactive display stays configured but must be missing from the answer, so only the default
  // display and the extra one are expected.
  simmac::set_display_active(inactive, false);
  ContentAnswer answer = ContentRequest().wait();
  ASSERT_TRUE(answer.content);
  EXPECT_FALSE(answer.error);
  std::vector<std::tuple<uint32_t, NSInteger, NSInteger>> seen;
  for (const auto& d : answer.content->displays()) seen.emplace_back(d->displayID(), d->width(), d->height());
  std::sort(seen.begin(), seen.end());  // no order is promised
  EXPECT_EQ(seen, (std::vector<std::tuple<uint32_t, NSInteger, NSInteger>>{{1, 1440, 900}, {extra, 50, 30}}));
}

// An answer without content yields an empty list, which then fails the caller's comparison instead
// of crashing here.
std::vector<uint32_t> answer_order() {
  ContentAnswer answer = ContentRequest().wait();
  std::vector<uint32_t> ids;
  if (answer.content)
    for (const auto& d : answer.content->displays()) ids.push_back(d->displayID());
  return ids;
}

// The system promises no order of the displays: the stand-in draws one from a seed, the
// same sequence for the same seed; seed 0 keeps the display list's order.
TEST_F(ShareableContent, DisplayOrderIsDrawnFromTheSeedAndPromisesNothing) {
  // The default display has id 1. The sorted answers are compared with this list further down, so
  // the case also relies on new displays getting ascending ids.
  std::vector<uint32_t> listed = {1};
  for (int i = 0; i < 4; ++i) listed.push_back(add_still_display(10, 10, kRed));
  simmac::set_shareable_content_order_seed(0);
  EXPECT_EQ(answer_order(), listed);

  // Setting the seed restarts the sequence, so two calls with the same seed have to return the
  // same six orders even though requests were made in between.
  auto orders_of = [](uint32_t seed) {
    simmac::set_shareable_content_order_seed(seed);
    std::vector<std::vector<uint32_t>> orders;
    for (int i = 0; i < 6; ++i) orders.push_back(answer_order());
    return orders;
  };
  const auto first = orders_of(7);
  EXPECT_EQ(orders_of(7), first) << "deterministic for a seed";
  int reordered = 0;
  // Taken by value because the order is sorted below; first itself stays as it was drawn.
  for (auto order : first) {
    reordered += order != listed ? 1 : 0;
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, listed) << "every active display, once";
  }
  // Without this check, an implementation that ignored the seed and kept the list order would pass
  // everything above. One differing order out of six is enough.
  EXPECT_GT(reordered, 0);
}

TEST_F(ShareableContent, HeldAnswersWaitUntilReleasedAndDescribeTheMachineThen) {
  simmac::hold_shareable_content(true);
  // Both requests are sent by their constructors and stay pending. They are named objects, not
  // temporaries, because their handlers write into them only at the release.
  ContentRequest first;
  ContentRequest second;
  EXPECT_EQ(simmac::pending_shareable_content_requests(), 2);
  EXPECT_FALSE(first.answered());
  // Added after the requests but before the release. Finding it in both answers, two displays in
  // all with the default one, shows that content is gathered at the release and not at the
  // request.
  const uint32_t added_while_held = add_still_display(40, 40, kRed);
  EXPECT_EQ(simmac::release_shareable_content(), 2);
  EXPECT_EQ(simmac::pending_shareable_content_requests(), 0);
  for (ContentRequest* request : {&first, &second}) {
    ContentAnswer answer = request->wait();
    ASSERT_TRUE(answer.content);
    ASSERT_EQ(answer.content->displays().size(), 2u);
    const auto& displays = answer.content->displays();
    EXPECT_TRUE(std::any_of(displays.begin(), displays.end(),
                            [&](const auto& d) { return d->displayID() == added_while_held; }));
  }
}

TEST_F(ShareableContent, AnswersAnErrorWithoutPermissionOrWhenToldTo) {
  // A forced value of 0 means no forced error. Each row sets both controls, so the second row
  // grants the permission that the first one withdrew and its code can only come from the forced
  // error.
  struct Row {
    const char* name;
    bool permission;
    int64_t forced;
    NSInteger expected;
  };
  const Row rows[] = {
      {"no screen-recording permission", false, 0, SCStreamErrorUserDeclined},
      {"forced error", true, -3805, -3805},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    simmac::set_permission_granted(row.permission);
    simmac::set_shareable_content_error(row.forced);
    ContentAnswer answer = ContentRequest().wait();
    EXPECT_FALSE(answer.content);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code(), row.expected);
    EXPECT_EQ(answer.error->domain(), SCStreamErrorDomain);
  }
}

// --- what a stream delivers ------------------------------------------------------------------

TEST_F(CaptureStream, FramesAreThePictureBoxScaledToPointsWithTheCursorDrawnIn) {
  // 50 x 30 points at 100 x 60 pixels: left half red, right half blue, one green 2 x 2
  // pixel block that becomes the single point (5, 5).
  const uint32_t id = add_still_display(50, 30, kRed);
  // Rectangles are given in pixels at two per point: x from 50 to 99 becomes points 25 to 49, so
  // column 24 is the last red one and column 25 the first blue one.
  simmac::fill_display_rect(id, 50, 0, 50, 60, kBlue);
  simmac::fill_display_rect(id, 10, 10, 2, 2, kGreen);
  // Three by three opaque white BGRA pixels with the hot spot at (1, 1). The added display starts
  // at global x 1440, right of the default one, so the position is local (40, 20), and taking off
  // the hot spot gives (39, 19).
  simmac::Picture cursor{3, 3, {}};
  for (int i = 0; i < 9; ++i) cursor.bgra.insert(cursor.bgra.end(), {255, 255, 255, 255});
  ASSERT_TRUE(simmac::set_cursor_image(cursor, {1.0, 1.0}));
  simmac::set_cursor_position(1440.0 + 40.0, 20.0);  // global points; the picture's top left lands on (39, 19)

  auto output = std::make_shared<RecordingOutput>();
  TestStream s(content_display(id), output);
  EXPECT_FALSE(s.start());
  ASSERT_TRUE(output->wait_for_samples(1));
  const testing_support::ReceivedSample frame = output->samples()[0];
  ASSERT_TRUE(frame.has_image);
  EXPECT_EQ(frame.width, 50u);
  EXPECT_EQ(frame.height, 30u);
  EXPECT_EQ(frame.bytes_per_row, 256u);  // 200 bytes of pixels padded to 64
  EXPECT_EQ(frame.format, kCVPixelFormatType_32BGRA);
  EXPECT_EQ(frame.at(0, 0), kRed);
  EXPECT_EQ(frame.at(24, 29), kRed);
  EXPECT_EQ(frame.at(25, 0), kBlue);
  EXPECT_EQ(frame.at(5, 5), kGreen);
  EXPECT_EQ(frame.at(4, 5), kRed);
  // The cursor image counts in points, not display pixels: its three pixels cover three points, 39
  // to 41 across and 19 to 21 down, and the neighbours at 38 and 42 keep the picture's blue.
  for (int y = 19; y <= 21; ++y)
    for (int x = 39; x <= 41; ++x) EXPECT_EQ(frame.at(x, y), kWhite) << x << "," << y;
  EXPECT_EQ(frame.at(42, 20), kBlue);
  EXPECT_EQ(frame.at(38, 20), kBlue);
}

TEST_F(CaptureStream, WithoutCursorTheFrameIsThePictureAlone) {
  const uint32_t id = add_still_display(20, 20, kBlue);
  // The cursor is put in the middle of this display, at local (10, 10), so one drawn by mistake
  // would break the uniform blue checked below.
  simmac::set_cursor_position(1440.0 + 10.0, 10.0);
  auto output = std::make_shared<RecordingOutput>();
  TestStream s(content_display(id), output, 5, /*cursor=*/false);
  EXPECT_FALSE(s.start());
  ASSERT_TRUE(output->wait_for_samples(1));
  const auto frame = output->samples()[0];
  for (size_t y = 0; y < 20; ++y)
    for (size_t x = 0; x < 20; ++x) ASSERT_EQ(frame.at(x, y), kBlue) << x << "," << y;
}

TEST_F(CaptureStream, StillPictureIsDeliveredOnlyWhenItChangesAndNeverAbove60PerSecond) {
  simmac::set_cursor_position(-5000, -5000);  // off every display
  const uint32_t still = add_still_display(20, 20, kRed);
  const uint32_t animated = add_animated_display(64, 40);
  auto still_out = std::make_shared<RecordingOutput>();
  auto clock_out = std::make_shared<RecordingOutput>();
  TestStream still_stream(content_display(still), still_out);
  TestStream clock_stream(content_display(animated), clock_out);
  // Taken before either stream starts, so the measured time covers every frame counted at the end.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock_stream.start());
  EXPECT_FALSE(still_stream.start());
  ASSERT_TRUE(still_out->wait_for_samples(1));
  // The animated stream's frames are at least a frame period apart: ten of them are
  // ten periods in which the still display did not change.
  ASSERT_TRUE(clock_out->wait_for_samples(10));
  EXPECT_EQ(still_out->samples().size(), 1u);

  simmac::fill_display_rect(still, 0, 0, 4, 4, kGreen);
  ASSERT_TRUE(still_out->wait_for_samples(2));
  EXPECT_EQ(still_out->samples()[1].at(0, 0), kGreen);
  // The first sample keeps its red although the display has changed since, so a delivered frame
  // does not follow later drawing.
  EXPECT_EQ(still_out->samples()[0].at(0, 0), kRed);

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // At 60 frames a second, half a second allows 30 frames. The extra two leave room for the first
  // frame, which has no period to wait for, and for one that arrives between reading the time and
  // reading the count.
  EXPECT_LE(static_cast<double>(clock_out->samples().size()), seconds * 60.0 + 2.0);
}

// The holder keeps its samples, and with them their buffers, so a queue depth of 2 is used up
// after two frames although the picture goes on changing. Ten frames on the second stream show
// that enough time passed for a third to have come.
TEST_F(CaptureStream, NoMoreBuffersThanTheQueueDepthAreAliveAtOnce) {
  const uint32_t held = add_animated_display(32, 32);
  const uint32_t clock = add_animated_display(16, 16);
  auto holder = std::make_shared<RecordingOutput>(/*hold_samples=*/true);
  auto clock_out = std::make_shared<RecordingOutput>();
  TestStream held_stream(content_display(held), holder, /*queue_depth=*/2);
  TestStream clock_stream(content_display(clock), clock_out);
  EXPECT_FALSE(held_stream.start());
  EXPECT_FALSE(clock_stream.start());
  ASSERT_TRUE(holder->wait_for_samples(2));
  ASSERT_TRUE(clock_out->wait_for_samples(10));
  EXPECT_EQ(holder->samples().size(), 2u) << "a third buffer while two are held";
  // Giving back a single buffer is enough for the held stream to go on, so the third sample must
  // now arrive.
  ASSERT_TRUE(holder->release_oldest());
  EXPECT_TRUE(holder->wait_for_samples(3));
  holder->release_held();
}

// A stopped stream samples nothing more; by default one frame it had in flight still
// arrives after the stop, as the system does not rule out.
TEST_F(CaptureStream, StoppedStreamSamplesNoFurtherFramesButOneMayBeInFlight) {
  struct Row {
    const char* name;
    bool in_flight;
  };
  const Row rows[] = {{"frame in flight (default)", true}, {"no frame in flight", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Repeated for each row so that records[0] below is this row's s, the first stream made after
    // the reset, and so that the in-flight setting is back at its default.
    simmac::reset_to_default();
    if (!row.in_flight) simmac::set_frame_in_flight_at_stop(false);
    const uint32_t id = add_animated_display(32, 32);
    const uint32_t clock = add_animated_display(16, 16);
    auto output = std::make_shared<RecordingOutput>();
    auto clock_out = std::make_shared<RecordingOutput>();
    TestStream s(content_display(id), output);
    TestStream clock_stream(content_display(clock), clock_out);
    EXPECT_FALSE(s.start());
    EXPECT_FALSE(clock_stream.start());
    ASSERT_TRUE(output->wait_for_samples(2));
    EXPECT_FALSE(s.stop());
    EXPECT_EQ(simmac::running_capture_streams(id), 0);
    if (row.in_flight) {
      // The late frame arrives on its own time after stop() has returned, so it is polled for
      // before the quiet period is measured.
      ASSERT_TRUE(wait_until([] { return simmac::capture_streams()[0].frames_after_stop == 1; }));
    }
    // Ten frame periods of the other stream later, nothing more has come.
    const size_t clock_at_stop = clock_out->samples().size();
    ASSERT_TRUE(clock_out->wait_for_samples(clock_at_stop + 10));
    // The queue is serial, so this empty block runs only after every sample block queued before it
    // has finished; the counts read next are then complete.
    dispatch_sync(s.queue, [] {});  // whatever was queued has arrived
    const auto records = simmac::capture_streams();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].frames_after_stop, row.in_flight ? 1u : 0u);
    // Frames before the stop and after it are counted separately, so their sum has to match what
    // the output received. With a frame in flight, 5 before and 1 after would make 6 samples.
    EXPECT_EQ(output->samples().size(), records[0].frames + records[0].frames_after_stop);
    EXPECT_TRUE(records[0].stopped);
    EXPECT_FALSE(records[0].stopped_with_error);
  }
}

TEST_F(CaptureStream, StartAndStopOutOfTurnAnswerStateErrors) {
  const uint32_t id = add_still_display(10, 10, kRed);
  auto output = std::make_shared<RecordingOutput>();
  TestStream never_started(content_display(id), output);
  std::shared_ptr<NSError> error = never_started.stop();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), SCStreamErrorAttemptToStopStreamState);

  TestStream s(content_display(id), output);
  EXPECT_FALSE(s.start());
  // The second start is refused without harming the running capture: the stop that follows still
  // succeeds.
  error = s.start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), SCStreamErrorAttemptToStartStreamState);
  EXPECT_FALSE(s.stop());
}

TEST_F(CaptureStream, SystemStopsReachTheDelegateWithTheirCode) {
  struct Row {
    const char* name;
    bool remove_display;  // else the control call stops it
    NSInteger expected;
  };
  const Row rows[] = {
      {"stopped with an error", false, -3821},
      {"display removed", true, SCStreamErrorNoCaptureSource},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own display, since one of the rows removes it.
    const uint32_t id = add_still_display(10, 10, kRed);
    auto output = std::make_shared<RecordingOutput>();
    TestStream s(content_display(id), output);
    EXPECT_FALSE(s.start());
    ASSERT_TRUE(output->wait_for_samples(1));
    EXPECT_EQ(simmac::running_capture_streams(id), 1);
    if (row.remove_display) {
      ASSERT_TRUE(simmac::remove_display(id));
    } else {
      EXPECT_EQ(simmac::stop_capture_streams_with_error(id, row.expected), 1);
    }
    // Both kinds of stop arrive at the delegate asynchronously, so the error has to be waited for
    // before it is read.
    ASSERT_TRUE(output->wait_for_error());
    EXPECT_EQ(output->errors()[0]->code(), row.expected);
    EXPECT_EQ(simmac::running_capture_streams(id), 0);
    // The return value counts the streams that were stopped; this display's only stream is already
    // down, so a further call finds none.
    EXPECT_EQ(simmac::stop_capture_streams_with_error(id, -1), 0);
    // There is no reset between the rows, so the records pile up and this row's stream is the last
    // one.
    EXPECT_TRUE(simmac::capture_streams().back().stopped_with_error);
  }
}

TEST_F(CaptureStream, StatusSampleCarriesNoImage) {
  const uint32_t id = add_still_display(10, 10, kRed);
  auto output = std::make_shared<RecordingOutput>();
  TestStream s(content_display(id), output);
  EXPECT_EQ(simmac::deliver_sample_without_image(id), 0);  // not running yet
  EXPECT_FALSE(s.start());
  ASSERT_TRUE(output->wait_for_samples(1));
  EXPECT_EQ(simmac::deliver_sample_without_image(id), 1);
  // The picture stands still, so no ordinary frame follows the first one and the second sample has
  // to be the one without an image.
  ASSERT_TRUE(output->wait_for_samples(2));
  EXPECT_FALSE(output->samples()[1].has_image);
}

TEST_F(CaptureStream, RefusedOutputsAndFailedStartsAnswerErrors) {
  const uint32_t id = add_still_display(10, 10, kRed);
  auto display = content_display(id);
  auto output = std::make_shared<RecordingOutput>();
  simmac::set_stream_output_refused(true);
  // Built by hand because TestStream expects its output to be accepted. The refusal is lifted
  // again before the TestStream below is made, for the same reason.
  auto stream = SCStream::initWithFilter(SCContentFilter(display, {}), SCStreamConfiguration(), output);
  std::shared_ptr<NSError> error;
  EXPECT_FALSE(stream->addStreamOutput(output, SCStreamOutputTypeScreen, nullptr, &error));
  ASSERT_TRUE(error);
  simmac::set_stream_output_refused(false);

  simmac::set_stream_start_error(SCStreamErrorFailedToStart);
  TestStream s(display, output);
  error = s.start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), SCStreamErrorFailedToStart);
  // A start that answered an error must not leave the stream counted as running.
  EXPECT_EQ(simmac::running_capture_streams(id), 0);
}

TEST_F(CaptureStream, RecordsTheConfigurationAndOutputs) {
  const uint32_t id = add_still_display(10, 10, kRed);
  auto output = std::make_shared<RecordingOutput>();
  TestStream s(content_display(id), output, 4);
  // The record exists from the stream's creation, before any start, and already holds the
  // configuration and the added output with its queue's label.
  const auto records = simmac::capture_streams();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].display_id, id);
  EXPECT_EQ(records[0].width, 10u);
  EXPECT_EQ(records[0].queue_depth, 4);
  EXPECT_EQ(records[0].frame_interval_value, 1);
  EXPECT_EQ(records[0].frame_interval_timescale, 60);
  EXPECT_EQ(records[0].output_types, (std::vector<int64_t>{SCStreamOutputTypeScreen}));
  EXPECT_EQ(records[0].output_queues, (std::vector<std::string>{"test.samples"}));
  EXPECT_FALSE(records[0].started);
}

// --- pixel buffers -----------------------------------------------------------------------------

TEST_F(PixelBuffer, BaseAddressOnlyWhileLockedAndLockFailureOnRequest) {
  const uint32_t id = add_still_display(10, 10, kRed);
  auto output = std::make_shared<RecordingOutput>();
  TestStream s(content_display(id), output);
  EXPECT_FALSE(s.start());
  ASSERT_TRUE(output->wait_for_samples(1));
  // Set only after the first sample has arrived, so that one could still be locked. The second
  // sample keeps its image and only its lock fails.
  simmac::set_pixel_buffer_lock_fails(true);
  simmac::fill_display_rect(id, 0, 0, 2, 2, kGreen);  // a change, so a second frame comes
  ASSERT_TRUE(output->wait_for_samples(2));
  const auto samples = output->samples();
  EXPECT_TRUE(samples[0].unlocked_base_null);
  EXPECT_TRUE(samples[0].locked);
  EXPECT_TRUE(samples[1].has_image);
  EXPECT_FALSE(samples[1].locked);
  EXPECT_EQ(CVPixelBufferLockBaseAddress(nullptr, kCVPixelBufferLock_ReadOnly), kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(nullptr), nullptr);
}

// --- NSLog ----------------------------------------------------------------------------------------

TEST_F(SystemLog, NSLogFormatsErrorsAndKeepsLinesInOrder) {
  simmac::clear_system_log();
  auto error = std::make_shared<NSError>("Domain", -7, "it broke");
  NSLog("[Display %u] failed: %@", 3u, error);
  NSLog("[Display %u] none: %@", 4u, std::shared_ptr<NSError>());
  // The doubled percent sign is a literal one and ends there: the @ after it is plain text and
  // uses up no argument, so the two sizes still go to their own %zu.
  NSLog("100%%@ and %zux%zu", static_cast<size_t>(1440), static_cast<size_t>(900));
  EXPECT_EQ(simmac::system_log(), (std::vector<std::string>{
                                      "[Display 3] failed: Error Domain=Domain Code=-7 \"it broke\"",
                                      "[Display 4] none: (null)",
                                      "100%@ and 1440x900",
                                  }));
  // The line is in the log already, so a wait of 0 finds it; the next call asks for a line that
  // was never written and has to come back false.
  EXPECT_TRUE(simmac::wait_for_system_log("[Display 4] none: (null)", 0));
  EXPECT_FALSE(simmac::wait_for_system_log("[Display 5]", 1));
}

}  // namespace
