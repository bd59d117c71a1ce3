// AVFoundation screen capture on the simulated machine: sessions that sample their
// display's picture on the dispatch stand-in's timer and hand frames to their output's
// delegate queue.
//
// Lock order: a session's engine mutex, then an output's or input's own mutex, or the
// registry mutex, or the display model mutex; never two of the latter together.
#include <AVFoundation/AVFoundation.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture_buffers.h"
#include "capture_frames.h"
#include "dispatch_queues.h"
#include "displays.h"

// Runs each capture session as a chain of ticks on a global queue, where a tick composes a
// picture, offers it to the delegate queue and schedules its successor. Every start and stop
// advances a generation number, by which ticks and queued frames of an earlier run recognise that
// they are out of date. The session's engine is shared with this pending work and can outlive the
// session object. A process-wide registry keeps a record of each session ever made, along with the
// refusals that control calls set up. stopRunning returns once callbacks on other threads have
// ended.
const char* const AVFoundationErrorDomain = "AVFoundationErrorDomain";
// Never destroyed, as the system's string constants: the system queue may post it while the
// process exits.
const NSNotificationName& AVCaptureSessionRuntimeErrorNotification =
    *new NSNotificationName("AVCaptureSessionRuntimeErrorNotification");
const char* const AVCaptureSessionErrorKey = "AVCaptureSessionErrorKey";

namespace {

constexpr int kMaxQueuedFrames = 8;  // without alwaysDiscardsLateVideoFrames
// Limit in pixels for either side of a composed frame; compose delivers nothing beyond it.
constexpr size_t kLargestSide = 16384;
constexpr OSType kSystemFormat = 0x32767579;  // '2vuy', the format without video settings

// Ends the process, so code after a failed check can rely on the argument being valid.
[[noreturn]] void invalid_argument(const char* what) {
  std::fprintf(stderr, "*** Terminating app due to uncaught exception 'NSInvalidArgumentException', reason: '%s'\n",
               what);
  std::abort();
}

dispatch_queue_t system_queue() { return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0); }

}  // namespace

// The state of one session, held by shared pointer. Queued deliveries keep it alive, while a
// waiting timer holds it weakly, so a dropped session does not live on through its own ticks.
struct AVCaptureSession::Engine {
  const void* session = nullptr;  // identity of the notifications' object
  // Records are appended and not removed, so this index stays valid for the life of the process.
  size_t record = 0;              // index into the registry's records
  AVCaptureConnection connection;

  std::mutex mutex;
  // Signalled by deliver after a callback has ended; stopRunning waits on it until in_callback is
  // low enough.
  std::condition_variable callbacks_done;
  // Under mutex.
  int configuring = 0;
  // Filled once by addInput and not replaced afterwards, because canAddInput refuses while it is
  // set. The output follows the same rule.
  std::shared_ptr<AVCaptureScreenInput> input;
  std::shared_ptr<AVCaptureVideoDataOutput> output;
  bool running = false;
  uint64_t generation = 0;  // one step per start and stop; work of an older one is dropped
  // Rises in offer and falls in deliver after the callback, so a frame still being handled counts
  // against the limit for late frames.
  int queued = 0;           // frames on the delegate queue, or in their callback
  // Counts callbacks alone, since a stop has to wait for those, whereas frames still in the queue
  // are dropped when their turn comes.
  int in_callback = 0;
  std::vector<uint8_t> next_frame;  // the memory the next frame is composed in, reused

  // The memory of the session's pixel buffers, reused from frame to frame.
  const std::shared_ptr<simmac::PixelBufferPool> pool = std::make_shared<simmac::PixelBufferPool>();

  // Touched only by the chain of ticks, which run one after another.
  dispatch_time_t next_tick = 0;
};

namespace {

// The engine whose delegate callback the calling thread is running, if any.
thread_local AVCaptureSession::Engine* t_delivering = nullptr;

struct Registry {
  std::mutex mutex;
  // All under mutex.
  std::vector<std::weak_ptr<AVCaptureSession::Engine>> engines;
  std::vector<simmac::CaptureSessionRecord> records;
  simmac::ScreenInputRefusal input_refusal = simmac::ScreenInputRefusal::kNone;
  bool output_refused = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // leaked, like the machine
  return *r;
}

// Runs the change with the registry mutex held, so the change itself must not call anything that
// takes that mutex.
template <typename Change>
void update_record(size_t index, Change change) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  change(r.records[index]);
}

std::vector<std::shared_ptr<AVCaptureSession::Engine>> live_engines() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Sessions do not sign off when they end; their expired entries are swept out here.
  std::erase_if(r.engines, [](const auto& weak) { return weak.expired(); });
  // Returns strong pointers and gives up the registry mutex before a caller locks any engine.
  // Locking engines inside this loop would reverse the order in which the mutexes are taken.
  std::vector<std::shared_ptr<AVCaptureSession::Engine>> out;
  for (const auto& weak : r.engines)
    if (auto e = weak.lock()) out.push_back(std::move(e));
  return out;
}

// --- frames ----------------------------------------------------------------------------------

// The display's picture as the screen input delivers it; false when there is none now (the
// display is gone, offline or without a mode). Takes the display model mutex.
bool compose(uint32_t display_id, double scale, bool with_cursor, simmac::Frame& frame) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(display_id);
  if (!d || !d->online) return false;
  const simmac::DisplayBounds bounds = d->bounds;
  // Written as negated comparisons so that a NaN scale is refused along with zero and negative
  // values.
  if (!(scale > 0.0) || !(bounds.width > 0) || !(bounds.height > 0)) return false;
  // Sides are rounded down: 1440 by 900 at scale 0.5 gives 720 by 450. A scale so small that a
  // side falls below one pixel yields no frame.
  const double w = std::floor(bounds.width * scale), h = std::floor(bounds.height * scale);
  if (w < 1 || h < 1 || w > kLargestSide || h > kLargestSide) return false;
  return simmac::compose_frame(m, *d, static_cast<size_t>(w), static_cast<size_t>(h), with_cursor, frame);
}

CVPixelBufferRef pixel_buffer_of(const simmac::Frame& frame, OSType format,
                                 const std::shared_ptr<simmac::PixelBufferPool>& pool) {
  simmac::PixelBuffer* buffer = simmac::new_pixel_buffer(frame.width, frame.height, nullptr, pool);
  if (format == kCVPixelFormatType_32BGRA) {
    simmac::copy_rows(frame, *buffer);
  } else {
    // Not BGRA: a reader that takes it for BGRA sees the wrong picture, as on the system.
    buffer->format = kSystemFormat;
    // Two bytes per pixel, rounded up to a multiple of 64: a width of 100 needs 200 bytes and gets
    // a row of 256.
    buffer->bytes_per_row = (frame.width * 2 + 63) / 64 * 64;
    // Every byte gets the same value, so nothing of the composed picture reaches this buffer.
    buffer->bytes.assign(buffer->bytes_per_row * frame.height, 0x80);
  }
  return buffer;
}

// The delegate call of one queued frame, on the delegate queue.
void deliver(const std::shared_ptr<AVCaptureSession::Engine>& e, uint64_t generation, CMSampleBufferRef sample) {
  AVCaptureVideoDataOutputSampleBufferDelegate* delegate = nullptr;
  std::shared_ptr<AVCaptureVideoDataOutput> output;
  {
    std::lock_guard lock(e->mutex);
    // The session may have stopped, or stopped and started again, while the frame waited in the
    // queue. The generation catches the second case, which the running flag alone would miss.
    if (e->running && e->generation == generation && e->output) {
      output = e->output;
      delegate = output->sampleBufferDelegate();
    }
    if (delegate) {
      // Counted under the same lock as the check above, so a concurrent stopRunning either
      // prevents this callback or sees it and waits.
      ++e->in_callback;
    } else {
      --e->queued;
    }
  }
  if (delegate) {
    // The outer value is saved because a callback may run inside another one on the same thread;
    // it is put back afterwards.
    AVCaptureSession::Engine* outer = t_delivering;
    t_delivering = e.get();
    // Called without the engine mutex, so the delegate may call stopRunning or isRunning on its
    // session. The local `output` keeps that object alive throughout.
    delegate->captureOutputDidOutputSampleBuffer(output.get(), sample, &e->connection);
    t_delivering = outer;
    {
      std::lock_guard lock(e->mutex);
      --e->in_callback;
      --e->queued;
    }
    e->callbacks_done.notify_all();
  }
  // Drops the reference taken over from offer, whether or not the delegate was called.
  CFRelease(sample);
}

// Queues `sample` for the delegate unless the session stopped, it has no delegate, or a
// late frame is to be discarded. Takes over the sample's reference. True when queued.
bool offer(const std::shared_ptr<AVCaptureSession::Engine>& e, uint64_t generation, CMSampleBufferRef sample) {
  bool queued = false;
  {
    std::lock_guard lock(e->mutex);
    if (e->running && e->generation == generation && e->output) {
      // When late frames are discarded, one frame waiting or in its callback is enough to refuse
      // the next. Otherwise up to eight may be outstanding, and the ninth is dropped.
      const int limit = e->output->alwaysDiscardsLateVideoFrames() ? 1 : kMaxQueuedFrames;
      // The queue comes with a reference of its own, so a delegate change on another thread cannot
      // free it before the dispatch below; it is released after use.
      dispatch_queue_t queue = e->output->copySampleBufferCallbackQueue();
      if (queue && e->output->sampleBufferDelegate() && e->queued < limit) {
        ++e->queued;
        // The block keeps the engine alive and owns the sample from here on; deliver releases it.
        dispatch_async(queue, [e, generation, sample] { deliver(e, generation, sample); });
        queued = true;
      }
      if (queue) dispatch_release(queue);
    }
  }
  if (!queued) CFRelease(sample);
  return queued;
}

void tick(const std::shared_ptr<AVCaptureSession::Engine>& e, uint64_t generation);

void schedule_tick(const std::shared_ptr<AVCaptureSession::Engine>& e, uint64_t generation, CMTime minimum) {
  const int64_t interval = simmac::frame_interval_ns(minimum);
  const dispatch_time_t now = dispatch_time(DISPATCH_TIME_NOW, 0);
  // The next tick is planned from the previous due time, not from now, so small delays do not add
  // up. A due time already past becomes now: with 100 ms due last, an interval of 40 ms and the
  // clock at 170 ms, the tick runs at 170 and missed periods are not made up.
  e->next_tick = std::max<dispatch_time_t>(e->next_tick + static_cast<uint64_t>(interval), now);
  // The weak pointer lets the engine go while the timer is pending; the tick then simply does not
  // happen.
  dispatch_after(e->next_tick, system_queue(), [weak = std::weak_ptr<AVCaptureSession::Engine>(e), generation] {
    if (auto engine = weak.lock()) tick(engine, generation);
  });
}

// One frame period of a running session, on a global queue.
void tick(const std::shared_ptr<AVCaptureSession::Engine>& e, uint64_t generation) {
  std::shared_ptr<AVCaptureScreenInput> input;
  std::shared_ptr<AVCaptureVideoDataOutput> output;
  simmac::Frame frame;
  {
    std::lock_guard lock(e->mutex);
    // Returning without scheduling ends this chain. A restart has its own chain under a new
    // generation, so two never continue side by side.
    if (!e->running || e->generation != generation) return;
    // Both are set here, since startRunning refuses to run without them, and they are used below
    // without the engine mutex.
    input = e->input;
    output = e->output;
    // Takes the reusable memory out of the engine, so composing can go on without the lock.
    frame.bgra = std::move(e->next_frame);
  }
  // With no picture available the tick delivers nothing but still schedules the next one, so
  // frames resume once the display is back.
  if (compose(input->displayID(), input->scaleFactor(), input->capturesCursor(), frame)) {
    const AVVideoSettings settings = output->videoSettings();
    const auto format = settings.find(kCVPixelBufferPixelFormatTypeKey);
    const OSType type = format == settings.end() ? kSystemFormat : static_cast<OSType>(format->second);
    // Only a frame that was really queued is counted; dropped ones leave the record unchanged.
    if (offer(e, generation, simmac::new_sample_buffer(pixel_buffer_of(frame, type, e->pool))))
      update_record(e->record, [](simmac::CaptureSessionRecord& r) { ++r.frames; });
  }
  {
    std::lock_guard lock(e->mutex);
    // Hands the memory back for the next tick, even when nothing was composed.
    e->next_frame = std::move(frame.bgra);
  }
  // The duration is read anew in each tick, so a change during a run takes effect from the next
  // period.
  schedule_tick(e, generation, input->minFrameDuration());
}

// Ends a running session: no frame is queued from now on, and queued ones are dropped.
// False when it was not running. Called with the engine mutex held.
bool stop_locked(AVCaptureSession::Engine& e) {
  if (!e.running) return false;
  e.running = false;
  // Makes pending ticks and queued frames stale. A start gives generation 1, a stop 2 and the next
  // start 3, so work marked 1 no longer matches.
  ++e.generation;
  return true;
}

}  // namespace

// --- AVCaptureScreenInput --------------------------------------------------------------------

std::shared_ptr<AVCaptureScreenInput> AVCaptureScreenInput::initWithDisplayID(CGDirectDisplayID displayID) {
  {
    // This block ends before the display model is locked, so the two mutexes are not held
    // together.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.input_refusal == simmac::ScreenInputRefusal::kAtCreation) return nullptr;
  }
  {
    simmac::DisplayModel& m = simmac::display_model();
    std::lock_guard lock(m.mutex);
    const simmac::DisplayState* d = m.find(displayID);
    // A display that is unknown or offline gives a null pointer here; one that goes offline later
    // only makes compose return false.
    if (!d || !d->online) return nullptr;
  }
  return std::make_shared<AVCaptureScreenInput>(displayID);
}

CMTime AVCaptureScreenInput::minFrameDuration() const {
  std::lock_guard lock(mutex_);
  return minFrameDuration_;
}
void AVCaptureScreenInput::setMinFrameDuration(CMTime duration) {
  std::lock_guard lock(mutex_);
  minFrameDuration_ = duration;
}
CGFloat AVCaptureScreenInput::scaleFactor() const {
  std::lock_guard lock(mutex_);
  return scaleFactor_;
}
void AVCaptureScreenInput::setScaleFactor(CGFloat factor) {
  std::lock_guard lock(mutex_);
  scaleFactor_ = factor;
}
bool AVCaptureScreenInput::capturesCursor() const {
  std::lock_guard lock(mutex_);
  return capturesCursor_;
}
void AVCaptureScreenInput::setCapturesCursor(bool captures) {
  std::lock_guard lock(mutex_);
  capturesCursor_ = captures;
}
bool AVCaptureScreenInput::capturesMouseClicks() const {
  std::lock_guard lock(mutex_);
  return capturesMouseClicks_;
}
void AVCaptureScreenInput::setCapturesMouseClicks(bool captures) {
  std::lock_guard lock(mutex_);
  capturesMouseClicks_ = captures;
}

// --- AVCaptureVideoDataOutput ----------------------------------------------------------------

AVCaptureVideoDataOutput::~AVCaptureVideoDataOutput() {
  if (queue_) dispatch_release(queue_);
}

AVVideoSettings AVCaptureVideoDataOutput::videoSettings() const {
  std::lock_guard lock(mutex_);
  return videoSettings_;
}
void AVCaptureVideoDataOutput::setVideoSettings(const AVVideoSettings& settings) {
  std::lock_guard lock(mutex_);
  videoSettings_ = settings;
}
bool AVCaptureVideoDataOutput::alwaysDiscardsLateVideoFrames() const {
  std::lock_guard lock(mutex_);
  return alwaysDiscardsLateVideoFrames_;
}
void AVCaptureVideoDataOutput::setAlwaysDiscardsLateVideoFrames(bool discards) {
  std::lock_guard lock(mutex_);
  alwaysDiscardsLateVideoFrames_ = discards;
}

void AVCaptureVideoDataOutput::setSampleBufferDelegate(AVCaptureVideoDataOutputSampleBufferDelegate* delegate,
                                                       dispatch_queue_t queue) {
  // A delegate without a queue ends the process, as there would be nowhere to call it.
  if (delegate && !queue) invalid_argument("-[AVCaptureVideoDataOutput setSampleBufferDelegate:queue:] NULL queue");
  // Clearing the delegate also clears the queue, whatever the caller passed along with it.
  if (!delegate) queue = nullptr;
  // The new queue is retained before the old one is released, so setting the same queue again does
  // not let it go in between.
  if (queue) dispatch_retain(queue);
  dispatch_queue_t old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = queue_;
    delegate_ = delegate;
    queue_ = queue;
  }
  if (old) dispatch_release(old);
}

AVCaptureVideoDataOutputSampleBufferDelegate* AVCaptureVideoDataOutput::sampleBufferDelegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

dispatch_queue_t AVCaptureVideoDataOutput::copySampleBufferCallbackQueue() const {
  std::lock_guard lock(mutex_);
  if (queue_) dispatch_retain(queue_);
  // Returns null when no queue is set; otherwise the caller owns a reference and must release it.
  return queue_;
}

// --- AVCaptureSession ----------------------------------------------------------------------------

AVCaptureSession::AVCaptureSession() : engine_(std::make_shared<Engine>()) {
  engine_->session = this;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Taken before the record is appended, so the size is the index of the new entry: the first
  // session gets 0.
  engine_->record = r.records.size();
  r.records.emplace_back();
  r.engines.push_back(engine_);
}

// Stopping also waits for callbacks on other threads, so those have ended before the session is
// destroyed.
AVCaptureSession::~AVCaptureSession() { stopRunning(); }

void AVCaptureSession::beginConfiguration() {
  std::lock_guard lock(engine_->mutex);
  ++engine_->configuring;
}

void AVCaptureSession::commitConfiguration() {
  std::lock_guard lock(engine_->mutex);
  // A commit without a matching begin leaves the count at zero.
  if (engine_->configuring > 0) --engine_->configuring;
}

bool AVCaptureSession::canAddInput(const std::shared_ptr<AVCaptureInput>& input) const {
  // The cast also turns a null input into false, so addInput treats it as an invalid argument.
  if (!std::dynamic_pointer_cast<AVCaptureScreenInput>(input)) return false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.input_refusal == simmac::ScreenInputRefusal::kAtAdd) return false;
  }
  std::lock_guard lock(engine_->mutex);
  return !engine_->input;
}

void AVCaptureSession::addInput(const std::shared_ptr<AVCaptureInput>& input) {
  // canAddInput locks the engine itself, so it has to run before the lock below; the mutex is not
  // recursive.
  if (!canAddInput(input)) invalid_argument("-[AVCaptureSession addInput:] Cannot add the input to the session");
  std::lock_guard lock(engine_->mutex);
  engine_->input = std::dynamic_pointer_cast<AVCaptureScreenInput>(input);
}

bool AVCaptureSession::canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const {
  if (!std::dynamic_pointer_cast<AVCaptureVideoDataOutput>(output)) return false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.output_refused) return false;
  }
  std::lock_guard lock(engine_->mutex);
  return !engine_->output;
}

void AVCaptureSession::addOutput(const std::shared_ptr<AVCaptureOutput>& output) {
  if (!canAddOutput(output)) invalid_argument("-[AVCaptureSession addOutput:] Cannot add the output to the session");
  std::lock_guard lock(engine_->mutex);
  engine_->output = std::dynamic_pointer_cast<AVCaptureVideoDataOutput>(output);
}

void AVCaptureSession::startRunning() {
  uint64_t generation = 0;
  simmac::CaptureSessionRecord seen;
  {
    std::lock_guard lock(engine_->mutex);
    // Starting twice, or without an input or output, does nothing and reports nothing; isRunning
    // shows the result.
    if (engine_->running || !engine_->input || !engine_->output) return;
    engine_->running = true;
    generation = ++engine_->generation;
    // The first tick is due at once, and schedule_tick counts later ones from this time.
    engine_->next_tick = dispatch_time(DISPATCH_TIME_NOW, 0);
    const AVCaptureScreenInput& in = *engine_->input;
    const AVCaptureVideoDataOutput& out = *engine_->output;
    seen.display_id = in.displayID();
    const CMTime minimum = in.minFrameDuration();
    // An invalid duration leaves the two record fields at their initial values.
    if (minimum.flags & kCMTimeFlags_Valid) {
      seen.min_frame_duration_value = minimum.value;
      seen.min_frame_duration_timescale = minimum.timescale;
    }
    seen.scale_factor = in.scaleFactor();
    seen.captures_cursor = in.capturesCursor();
    seen.captures_mouse_clicks = in.capturesMouseClicks();
    const AVVideoSettings settings = out.videoSettings();
    const auto format = settings.find(kCVPixelBufferPixelFormatTypeKey);
    // The record shows 0 when no format was set, although tick then uses kSystemFormat.
    seen.pixel_format = format == settings.end() ? 0 : static_cast<uint32_t>(format->second);
    seen.discards_late_frames = out.alwaysDiscardsLateVideoFrames();
    if (dispatch_queue_t queue = out.copySampleBufferCallbackQueue()) {
      seen.delegate_queue = dispatch_queue_get_label(queue);
      seen.delegate_queue_serial = simmac::queue_is_serial(queue);
      seen.delegate_queue_priority = simmac::queue_priority(queue);
      dispatch_release(queue);
    }
  }
  update_record(engine_->record, [&](simmac::CaptureSessionRecord& r) {
    // The settings are replaced on every start, but the frame count carries on over all runs of
    // the session.
    const uint64_t frames = r.frames;
    r = seen;
    r.frames = frames;
    r.started = true;
    r.running = true;
  });
  // Queued after the engine mutex is released and run on another thread, so startRunning does not
  // wait for the first frame.
  dispatch_async(system_queue(), [e = engine_, generation] { tick(e, generation); });
}

void AVCaptureSession::stopRunning() {
  Engine& e = *engine_;
  std::unique_lock lock(e.mutex);
  const bool stopped = stop_locked(e);
  // A callback of this session on the calling thread cannot be waited for.
  const int own = t_delivering == &e ? 1 : 0;
  // Called from the session's own callback, the count includes that callback, so waiting for zero
  // would never end; one is allowed then. The wait lets go of the mutex, which deliver needs to
  // lower the count. A call on a session already stopped waits as well.
  e.callbacks_done.wait(lock, [&] { return e.in_callback <= own; });
  lock.unlock();
  if (stopped) update_record(e.record, [](simmac::CaptureSessionRecord& r) { r.running = false; });
}

bool AVCaptureSession::isRunning() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->running;
}

// --- control calls ------------------------------------------------------------------------------

namespace simmac {

void set_screen_input_refusal(ScreenInputRefusal refusal) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Affects inputs created or added from now on; one already in a session keeps working.
  r.input_refusal = refusal;
}

void set_video_output_refused(bool refused) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.output_refused = refused;
}

std::vector<CaptureSessionRecord> capture_sessions() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.records;
}

int running_capture_sessions(uint32_t display_id) {
  int running = 0;
  for (const auto& e : live_engines()) {
    std::lock_guard lock(e->mutex);
    // Display 0 matches any display, so it counts all running sessions.
    if (e->running && e->input && (display_id == 0 || e->input->displayID() == display_id)) ++running;
  }
  return running;
}

int post_capture_session_runtime_error(int64_t code, int64_t session) {
  int failed = 0;
  for (const auto& e : live_engines()) {
    // A negative number selects every session; otherwise it is the position in capture_sessions.
    if (session >= 0 && e->record != static_cast<size_t>(session)) continue;
    {
      std::lock_guard lock(e->mutex);
      // Sessions that are not running are passed over and get no notification. Unlike stopRunning,
      // this does not wait for a callback in progress.
      if (!stop_locked(*e)) continue;
    }
    ++failed;
    update_record(e->record, [](CaptureSessionRecord& r) {
      r.running = false;
      r.stopped_by_error = true;
    });
    auto error = std::make_shared<NSError>(AVFoundationErrorDomain, static_cast<NSInteger>(code),
                                           "The operation could not be completed");
    // Posted from a global queue, so the count may be returned before observers have run. Only the
    // session's address is captured, as the notification's object.
    dispatch_async(system_queue(), [session = e->session, error] {
      NSNotificationCenter::defaultCenter()->postNotification(
          NSNotification(AVCaptureSessionRuntimeErrorNotification, session, {{AVCaptureSessionErrorKey, error}}));
    });
  }
  return failed;
}

int deliver_session_sample_without_image(uint32_t display_id) {
  int delivered = 0;
  for (const auto& e : live_engines()) {
    uint64_t generation = 0;
    {
      std::lock_guard lock(e->mutex);
      if (!e->running || !e->input || e->input->displayID() != display_id) continue;
      // The generation is noted here and checked again by offer, so a stop in between drops the
      // sample.
      generation = e->generation;
    }
    // The sample carries no pixel buffer. It obeys the same limits as ordinary frames but is not
    // added to the record's frame count.
    if (offer(e, generation, new_sample_buffer(nullptr))) ++delivered;
  }
  return delivered;
}

}  // namespace simmac
