// ScreenCaptureKit on the simulated machine: shareable content from the display model and
// streams that sample their display's picture on the dispatch stand-in's timer.
//
// Lock order: a stream's engine mutex, then the registry mutex or the display model mutex;
// the registry and the model mutex are never held together, nor with Machine::mutex.
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <utility>

#include "capture_buffers.h"
#include "capture_frames.h"
#include "machine.h"

// Streams and requests for shareable content share one registry, which holds weak links to the
// engines, a record of each stream and the switches set by the control calls at the end. Starting
// a stream queues its first tick; a tick composes the display's picture, queues it to the screen
// outputs if it changed, and schedules the next tick until the stream stops. Queued ticks hold the
// engine weakly, so the chain also ends when the stream is dropped. Handlers run on dispatch
// queues with no lock held, except held start completions, which run in the thread that releases
// them.
const char* const SCStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";

namespace {

constexpr size_t kLargestSide = 16384;  // pixels; larger configured frames deliver nothing
constexpr uint32_t kDefaultOrderSeed = 0x5CA1AB1Eu;

std::shared_ptr<NSError> stream_error(NSInteger code, const char* text) {
  return std::make_shared<NSError>(SCStreamErrorDomain, code, text);
}

// Where completions and delegate calls arrive.
dispatch_queue_t system_queue() { return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0); }

// Shareable-content answers arrive one after another, in the order they were asked for.
dispatch_queue_t content_queue() {
  // The serial queue is what keeps the answers in order; a new queue per request would let them
  // overtake one another.
  static dispatch_queue_t queue = dispatch_queue_create("com.apple.ScreenCaptureKit.content", DISPATCH_QUEUE_SERIAL);
  return queue;
}

}  // namespace

// The stream owns its engine, and the engine points back weakly through `self`, since a strong
// link would keep both alive forever. Code that delivers to outputs or to the delegate locks
// `self` first and gives up when the stream is gone.
struct SCStream::Engine {
  // A start is accepted only from kIdle and nothing leads back to it, so a stopped stream cannot
  // be started again.
  enum class State { kIdle, kRunning, kStopped };

  struct Output {
    std::weak_ptr<SCStreamOutput> output;
    SCStreamOutputType type;
    // Retained in addStreamOutput and released in ~Engine, so a queued delivery can rely on it
    // while the engine lives.
    dispatch_queue_t queue;  // one reference
  };

  // Fixed at creation.
  uint32_t display_id = 0;
  // Kept apart from `display_id`, which is 0 both without a display and for a display that has
  // that id.
  bool has_display = false;
  // As requested, except that queueDepth is clamped to 1 to 8.
  SCStreamConfiguration config;
  std::weak_ptr<SCStreamDelegate> delegate;
  std::weak_ptr<SCStream> self;
  // Stays valid because records are only appended, even across a reset.
  size_t record = 0;  // index into the registry's records
  // Pixel buffers of this stream still referenced; shared with their release hooks, which
  // may run after the engine is gone.
  std::shared_ptr<std::atomic<int>> alive_buffers = std::make_shared<std::atomic<int>>(0);
  // Their memory, reused from frame to frame.
  std::shared_ptr<simmac::PixelBufferPool> pool = std::make_shared<simmac::PixelBufferPool>();

  std::mutex mutex;
  State state = State::kIdle;   // under mutex
  std::vector<Output> outputs;  // under mutex

  // Touched only by the chain of ticks, which run one after another. The latest delivered
  // frame, and the memory the next one is composed in (the one before it, reused).
  std::vector<uint8_t> last_frame;
  std::vector<uint8_t> next_frame;
  bool delivered = false;
  // When the latest tick was due. The start sets it before the first tick is queued; after that
  // only schedule_tick moves it.
  dispatch_time_t next_tick = 0;

  ~Engine() {
    for (const Output& o : outputs) dispatch_release(o.queue);
  }
};

namespace {

struct Registry {
  std::mutex mutex;
  // All under mutex.
  std::vector<std::weak_ptr<SCStream::Engine>> engines;
  // Every stream's record, by creation; those before `first_record` were made before the
  // last reset and are no longer reported (their streams may still update them).
  std::vector<simmac::CaptureStreamRecord> records;
  size_t first_record = 0;
  // While set, new requests go to `waiting` instead of the content queue.
  bool hold_content = false;
  std::vector<SCShareableContent::CompletionHandler> waiting;
  // 0 means no forced failure; the same holds for `start_error`.
  int64_t content_error = 0;
  bool output_refused = false;
  int64_t start_error = 0;
  bool frame_after_stop = true;
  // The order of the displays in an answer and of released answers: 0 keeps the display
  // list's order and the order asked in; otherwise a permutation drawn from this seed and
  // the answer's number.
  uint32_t order_seed = kDefaultOrderSeed;
  uint32_t answers = 0;  // answers given since the last seed change
  bool hold_starts = false;
  std::vector<std::function<void()>> held_starts;  // start completions waiting, in order
};

Registry& registry() {
  // As it is never destroyed, blocks and stream destructors that run while the process exits still
  // find a valid mutex.
  static Registry* r = new Registry();  // leaked, like the machine
  return *r;
}

template <typename Change>
void update_record(size_t index, Change change) {
  // `change` runs under the registry mutex, so it must not call anything that takes that mutex or
  // the display model's. Callers keep an index rather than a reference because a new stream's
  // push_back can move the records.
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  change(r.records[index]);
}

std::vector<std::shared_ptr<SCStream::Engine>> engines_of(uint32_t display_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::shared_ptr<SCStream::Engine>> out;
  // Engines of dropped streams are cleared out here. The result holds strong pointers so that
  // callers can lock each engine after the registry mutex is released; locking an engine inside
  // this function would reverse the lock order and could deadlock.
  std::erase_if(r.engines, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : r.engines)
    if (auto e = weak.lock(); e && e->has_display && e->display_id == display_id) out.push_back(std::move(e));
  return out;
}

// --- frames ----------------------------------------------------------------------------------

using simmac::Frame;

// kNothing skips one frame and the stream goes on; kGone makes tick end the stream with an error.
enum class Shot { kFrame, kNothing, kGone };

// The display's current picture as the stream delivers it. Takes the display model mutex.
Shot compose(const SCStream::Engine& e, Frame& frame) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(e.display_id);
  if (!d || !d->online) return Shot::kGone;
  const simmac::DisplayBounds bounds = d->bounds;
  // A configured 0 takes the display's bounds: width 0 with bounds 1440 wide gives 1440. The max
  // keeps a negative bound from being converted to an unsigned type, which is undefined, and turns
  // it into 0, rejected below.
  const size_t width = e.config.width ? e.config.width : static_cast<size_t>(std::max(bounds.width, 0.0));
  const size_t height = e.config.height ? e.config.height : static_cast<size_t>(std::max(bounds.height, 0.0));
  if (width == 0 || height == 0 || width > kLargestSide || height > kLargestSide) return Shot::kNothing;
  return simmac::compose_frame(m, *d, width, height, e.config.showsCursor, frame) ? Shot::kFrame : Shot::kNothing;
}

CVPixelBufferRef pixel_buffer_of(const Frame& frame, const std::shared_ptr<std::atomic<int>>& alive,
                                 const std::shared_ptr<simmac::PixelBufferPool>& pool) {
  // Counted before the buffer exists, so its release hook can never bring the count below zero.
  // tick compares this count with queueDepth.
  alive->fetch_add(1);
  simmac::PixelBuffer* buffer =
      simmac::new_pixel_buffer(frame.width, frame.height, [alive] { alive->fetch_sub(1); }, pool);
  // The pixels are copied, not moved, because tick still needs frame.bgra to compare with the next
  // picture.
  simmac::copy_rows(frame, *buffer);
  return buffer;
}

// Hands `sample` to every screen output; called with the engine mutex held.
void deliver_locked(SCStream::Engine& e, const std::shared_ptr<SCStream>& stream, CMSampleBufferRef sample) {
  for (const SCStream::Engine::Output& o : e.outputs) {
    if (o.type != SCStreamOutputTypeScreen) continue;
    // Each queued block owns one reference and gives it back even when its output is gone by then.
    // The caller may therefore release its own reference straight after this call.
    CFRetain(sample);
    // The stream is captured strongly, so the pointer passed to the output is valid during the
    // call. The engine mutex covers only the queuing, not the output's own code.
    dispatch_async(o.queue, [stream, output = o.output, type = o.type, sample] {
      if (auto target = output.lock()) target->streamDidOutputSampleBuffer(stream.get(), sample, type);
      CFRelease(sample);
    });
  }
}

// Moves a running stream to stopped; false when it was not running.
bool stop_engine(SCStream::Engine& e, bool by_system) {
  {
    std::lock_guard lock(e.mutex);
    // Test and change happen under one lock, so of several concurrent stops exactly one gets true
    // and goes on to report it.
    if (e.state != SCStream::Engine::State::kRunning) return false;
    e.state = SCStream::Engine::State::kStopped;
  }
  update_record(e.record, [&](simmac::CaptureStreamRecord& r) {
    r.stopped = true;
    r.stopped_with_error = by_system;
  });
  return true;
}

// The system ends a running stream: no further frames, then the delegate hears of it.
bool fail_engine(const std::shared_ptr<SCStream::Engine>& e, NSInteger code, const char* text) {
  std::shared_ptr<SCStream> stream = e->self.lock();
  // The state changes before the delegate call is queued, so the delegate hears of a stream that
  // has already stopped. Samples queued earlier can still reach the outputs.
  if (!stream || !stop_engine(*e, true)) return false;
  dispatch_async(system_queue(), [stream, delegate = e->delegate, error = stream_error(code, text)] {
    if (auto d = delegate.lock()) d->streamDidStopWithError(stream.get(), error);
  });
  return true;
}

void tick(const std::shared_ptr<SCStream::Engine>& e);

void schedule_tick(const std::shared_ptr<SCStream::Engine>& e) {
  const int64_t interval = simmac::frame_interval_ns(e->config.minimumFrameInterval);
  const dispatch_time_t now = dispatch_time(DISPATCH_TIME_NOW, 0);
  // Counting from the previous due time keeps small delays from adding up, and the max drops
  // missed periods instead of catching up in a burst. With a 10 ms interval and a tick due at 100,
  // finishing at 104 gives 110, while finishing at 125 gives 125.
  e->next_tick = std::max<dispatch_time_t>(e->next_tick + static_cast<uint64_t>(interval), now);
  dispatch_after(e->next_tick, system_queue(), [weak = std::weak_ptr<SCStream::Engine>(e)] {
    if (auto engine = weak.lock()) tick(engine);
  });
}

// One frame period of a running stream, on a global queue.
void tick(const std::shared_ptr<SCStream::Engine>& e) {
  {
    std::lock_guard lock(e->mutex);
    // Stopping cancels no timer; a pending tick finds the new state here and ends the chain by not
    // scheduling another.
    if (e->state != SCStream::Engine::State::kRunning) return;
  }
  Frame frame;
  // Lends the spare memory to this frame; it goes back to `next_frame` at the end of the tick.
  frame.bgra = std::move(e->next_frame);
  const Shot shot = compose(*e, frame);
  if (shot == Shot::kGone) {
    fail_engine(e, SCStreamErrorNoCaptureSource, "The display is no longer available");
    return;
  }
  // This can become the last reference to the stream, in which case leaving the function runs
  // ~SCStream, which locks the engine mutex. That mutex must therefore not be held when `stream`
  // goes out of scope.
  std::shared_ptr<SCStream> stream = e->self.lock();
  if (!stream) return;
  const bool changed = !e->delivered || frame.bgra != e->last_frame;
  // With a queueDepth of 3 and three buffers still referenced, the picture is not sent.
  // `last_frame` then stays as it was, so a later tick still sees a change and delivers once a
  // buffer is released.
  if (shot == Shot::kFrame && changed && e->alive_buffers->load() < e->config.queueDepth) {
    CMSampleBufferRef sample = simmac::new_sample_buffer(pixel_buffer_of(frame, e->alive_buffers, e->pool));
    bool running = false;
    {
      std::lock_guard lock(e->mutex);
      // Checked again because a stop may have come in while the frame was composed. Queuing under
      // the same lock means that tick queues no frame after stop_engine has changed the state.
      running = e->state == SCStream::Engine::State::kRunning;
      if (running) deliver_locked(*e, stream, sample);
    }
    CFRelease(sample);
    if (!running) return;
    update_record(e->record, [](simmac::CaptureStreamRecord& r) { ++r.frames; });
    // After delivering B over an earlier A, `last_frame` holds B and frame.bgra holds A's memory,
    // which the next tick composes into.
    std::swap(e->last_frame, frame.bgra);
    e->delivered = true;
  }
  e->next_frame = std::move(frame.bgra);
  schedule_tick(e);
}

// --- shareable content ----------------------------------------------------------------------

// Reorders `items` by the registry's seed and the next answer number; unchanged with seed 0.
template <typename T>
void shuffle_by_seed(std::vector<T>& items) {
  uint32_t seed = 0;
  uint32_t number = 0;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    seed = r.order_seed;
    // Each call takes a number, even with seed 0 or an empty list. Releasing two held requests
    // right after a seed change uses 0 for their order, then 1 and 2 for the display lists in
    // their answers.
    number = r.answers++;
  }
  if (seed == 0) return;
  // Number 0 draws from the seed itself and later numbers from other values, so the order can vary
  // between answers yet repeats for the same seed and sequence of calls.
  std::mt19937 random(seed ^ (number * 0x9E3779B9u));
  std::shuffle(items.begin(), items.end(), random);
}

void answer_content(const SCShareableContent::CompletionHandler& handler) {
  int64_t forced_error = 0;
  {
    // The three mutexes are taken one after another, each in its own block, to keep to the lock
    // order. Permission and errors are read when the answer is given, so a held request sees the
    // settings at its release.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    forced_error = r.content_error;
  }
  bool allowed = false;
  {
    simmac::Machine& m = simmac::machine();
    std::lock_guard lock(m.mutex);
    allowed = m.permission_now(simmac::monotonic_ms());
  }
  // Missing permission wins over a forced error.
  if (!allowed) {
    handler(nullptr, stream_error(SCStreamErrorUserDeclined,
                                  "The user declined TCCs for application, window, display capture"));
    return;
  }
  if (forced_error != 0) {
    handler(nullptr, stream_error(static_cast<NSInteger>(forced_error), "The shareable content is unavailable"));
    return;
  }
  std::vector<std::shared_ptr<SCDisplay>> displays;
  {
    simmac::DisplayModel& m = simmac::display_model();
    std::lock_guard lock(m.mutex);
    for (const simmac::DisplayState& d : m.list)
      if (d.online && d.active)
        displays.push_back(std::make_shared<SCDisplay>(
            d.id, CGRectMake(d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height)));
  }
  // The system promises no order of the displays.
  shuffle_by_seed(displays);
  handler(std::make_shared<SCShareableContent>(std::move(displays)), nullptr);
}

}  // namespace

void SCShareableContent::getShareableContentExcludingDesktopWindows(bool, bool, CompletionHandler completionHandler) {
  if (!completionHandler) return;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Checking and storing under one lock keeps a request from slipping into `waiting` just after
    // a release has emptied it and cleared the hold.
    if (r.hold_content) {
      r.waiting.push_back(std::move(completionHandler));
      return;
    }
  }
  dispatch_async(content_queue(), [handler = std::move(completionHandler)] { answer_content(handler); });
}

// --- streams ------------------------------------------------------------------------------------

std::shared_ptr<SCStream> SCStream::initWithFilter(const SCContentFilter& filter,
                                                   const SCStreamConfiguration& configuration,
                                                   std::weak_ptr<SCStreamDelegate> delegate) {
  auto engine = std::make_shared<Engine>();
  engine->has_display = filter.display() != nullptr;
  engine->display_id = engine->has_display ? filter.display()->displayID() : 0;
  engine->config = configuration;
  // The engine works with the clamped depth, so 0 becomes 1 and 20 becomes 8, while the record
  // below keeps the value asked for.
  engine->config.queueDepth = std::clamp<NSInteger>(configuration.queueDepth, 1, 8);
  engine->delegate = std::move(delegate);

  simmac::CaptureStreamRecord record;
  record.display_id = engine->display_id;
  record.excluded_windows = filter.excludedWindows().size();
  record.width = configuration.width;
  record.height = configuration.height;
  record.scales_to_fit = configuration.scalesToFit;
  record.queue_depth = configuration.queueDepth;
  record.frame_interval_value = configuration.minimumFrameInterval.value;
  record.frame_interval_timescale = configuration.minimumFrameInterval.timescale;
  record.pixel_format = configuration.pixelFormat;
  record.shows_cursor = configuration.showsCursor;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Index and push_back share one lock, so streams created at the same time get different
    // records.
    engine->record = r.records.size();
    r.records.push_back(std::move(record));
    r.engines.push_back(engine);
  }
  std::shared_ptr<SCStream> stream(new SCStream(engine));
  // Can be set only once a shared_ptr owns the stream.
  engine->self = stream;
  return stream;
}

// Marks a running stream's record as stopped without an error; for an idle or already stopped
// stream it changes nothing.
SCStream::~SCStream() { stop_engine(*engine_, false); }

bool SCStream::addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                               dispatch_queue_t sampleHandlerQueue, std::shared_ptr<NSError>* error) {
  bool refused = false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    refused = r.output_refused;
  }
  if (refused || output.expired()) {
    if (error) *error = stream_error(SCStreamErrorInvalidParameter, "The stream output could not be added");
    return false;
  }
  // Without a queue of its own, an output is served on the global queue.
  dispatch_queue_t queue = sampleHandlerQueue ? sampleHandlerQueue : system_queue();
  dispatch_retain(queue);
  {
    std::lock_guard lock(engine_->mutex);
    // Outputs may be added while the stream runs; the next delivery includes them.
    engine_->outputs.push_back({std::move(output), type, queue});
  }
  update_record(engine_->record, [&](simmac::CaptureStreamRecord& r) {
    r.output_types.push_back(type);
    r.output_queues.emplace_back(dispatch_queue_get_label(queue));
  });
  return true;
}

void SCStream::startCaptureWithCompletionHandler(CompletionHandler completionHandler) {
  int64_t start_error = 0;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    start_error = r.start_error;
  }
  std::shared_ptr<NSError> error;
  {
    std::lock_guard lock(engine_->mutex);
    if (engine_->state != Engine::State::kIdle) {
      error = stream_error(SCStreamErrorAttemptToStartStreamState, "The stream was started before");
    } else if (!engine_->has_display) {
      error = stream_error(SCStreamErrorInvalidParameter, "The filter names no display");
    } else if (start_error != 0) {
      error = stream_error(static_cast<NSInteger>(start_error), "The stream failed to start");
      // A forced failure uses the stream up, so a second attempt reports that it was started
      // before. A filter without a display leaves the state idle, and a second attempt gives the
      // same error again.
      engine_->state = Engine::State::kStopped;
    } else {
      engine_->state = Engine::State::kRunning;
      engine_->next_tick = dispatch_time(DISPATCH_TIME_NOW, 0);
    }
  }
  if (!error) {
    // Recorded before the first tick is queued, so a record never counts frames without being
    // marked as started.
    update_record(engine_->record, [](simmac::CaptureStreamRecord& r) { r.started = true; });
    dispatch_async(system_queue(), [weak = std::weak_ptr<Engine>(engine_)] {
      if (auto e = weak.lock()) tick(e);
    });
  }
  if (!completionHandler) return;
  std::function<void()> answer = [handler = std::move(completionHandler), error] { handler(error); };
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Only the completion is held back: the stream is already running, and its frames can arrive
    // before the completion does.
    if (r.hold_starts) {
      r.held_starts.push_back(std::move(answer));
      return;
    }
  }
  dispatch_async(system_queue(), std::move(answer));
}

namespace {

// The frame a stream had in flight when it was asked to stop: composed and handed to the
// screen outputs shortly after the stop returned, as the system may do.
void deliver_frame_in_flight(const std::shared_ptr<SCStream::Engine>& e) {
  // Holding both stream and engine in the block lets the late frame arrive even if the caller
  // drops the stream right after stopping it.
  std::shared_ptr<SCStream> stream = e->self.lock();
  if (!stream) return;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * static_cast<int64_t>(NSEC_PER_MSEC)), system_queue(),
                 [e, stream] {
                   // Composes into a frame of its own, because a last tick may still be using the
                   // engine's frame memory.
                   Frame frame;
                   if (compose(*e, frame) != Shot::kFrame) return;
                   CMSampleBufferRef sample = simmac::new_sample_buffer(pixel_buffer_of(frame, e->alive_buffers, e->pool));
                   {
                     std::lock_guard lock(e->mutex);
                     // Unlike tick, this does not check the state, as the stream is already
                     // stopped; the record counts the frame in `frames_after_stop`.
                     deliver_locked(*e, stream, sample);
                   }
                   CFRelease(sample);
                   update_record(e->record, [](simmac::CaptureStreamRecord& r) { ++r.frames_after_stop; });
                 });
}

}  // namespace

void SCStream::stopCaptureWithCompletionHandler(CompletionHandler completionHandler) {
  const bool was_running = stop_engine(*engine_, false);
  bool frame_after_stop = false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    frame_after_stop = r.frame_after_stop;
  }
  // Only the call that actually stopped the stream produces the late frame. The completion below
  // is queued without the frame's 2 ms delay, so it does not wait for that frame.
  if (was_running && frame_after_stop) deliver_frame_in_flight(engine_);
  if (!completionHandler) return;
  std::shared_ptr<NSError> error;
  if (!was_running) error = stream_error(SCStreamErrorAttemptToStopStreamState, "The stream was not running");
  dispatch_async(system_queue(), [handler = std::move(completionHandler), error] { handler(error); });
}

// --- control calls ------------------------------------------------------------------------------

namespace simmac {

void hold_shareable_content(bool hold) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.hold_content = hold;
  }
  // Called after the lock is dropped, because releasing takes the same mutex. The hold is cleared
  // first, so requests that arrive in between go straight to the content queue.
  if (!hold) release_shareable_content();
}

int release_shareable_content() {
  std::vector<SCShareableContent::CompletionHandler> waiting;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Takes what waits now and leaves `hold_content` alone, so with the hold still on, later
    // requests wait again.
    waiting.swap(r.waiting);
  }
  // Answers need not come in the order they were asked for.
  shuffle_by_seed(waiting);
  for (auto& handler : waiting)
    dispatch_async(content_queue(), [handler = std::move(handler)] { answer_content(handler); });
  // The handlers have been moved from, but the vector keeps its length, so this is the number
  // released.
  return static_cast<int>(waiting.size());
}

int pending_shareable_content_requests() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return static_cast<int>(r.waiting.size());
}

void hold_stream_start_completions(bool hold) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.hold_starts = hold;
  }
  if (!hold) release_stream_start_completions();
}

int release_stream_start_completions() {
  std::vector<std::function<void()>> waiting;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    waiting.swap(r.held_starts);
  }
  // Run in the caller's thread, in order and finished before this returns. The registry mutex is
  // free by now, so a completion may start another stream or use the control calls.
  for (auto& answer : waiting) answer();
  return static_cast<int>(waiting.size());
}

int pending_stream_start_completions() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return static_cast<int>(r.held_starts.size());
}

void set_shareable_content_error(int64_t code) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Also applies to requests already waiting, as the code is read when they are answered.
  r.content_error = code;
}

void set_stream_output_refused(bool refused) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.output_refused = refused;
}

void set_stream_start_error(int64_t code) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.start_error = code;
}

std::vector<CaptureStreamRecord> capture_streams() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Copies only the records made since the last reset, so positions in the result can differ from
  // the engines' own indexes.
  return {r.records.begin() + static_cast<std::ptrdiff_t>(r.first_record), r.records.end()};
}

void set_shareable_content_order_seed(uint32_t seed) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.order_seed = seed;
  // Numbering starts over, so setting the same seed again repeats the same draws.
  r.answers = 0;
}

void set_frame_in_flight_at_stop(bool deliver) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.frame_after_stop = deliver;
}

void reset_capture_streams_to_default() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.frame_after_stop = true;
    r.order_seed = kDefaultOrderSeed;
    r.answers = 0;
    r.content_error = 0;
    r.output_refused = false;
    r.start_error = 0;
    // The old records are hidden, not erased: streams made before the reset still write to theirs
    // by index.
    r.first_record = r.records.size();
  }
  set_pixel_buffer_lock_fails(false);
  // These two come after the block above, since they take the registry mutex and the waiting
  // requests should be answered with the default settings.
  hold_shareable_content(false);         // answers what waits
  hold_stream_start_completions(false);  // likewise
}

int running_capture_streams(uint32_t display_id) {
  int running = 0;
  // Dropped streams are already left out, and each state is read under its own engine's mutex, so
  // the total is not one snapshot across streams.
  for (const auto& e : engines_of(display_id)) {
    std::lock_guard lock(e->mutex);
    if (e->state == SCStream::Engine::State::kRunning) ++running;
  }
  return running;
}

int stop_capture_streams_with_error(uint32_t display_id, int64_t code) {
  int stopped = 0;
  // Streams that are idle or already stopped are passed over and not counted.
  for (const auto& e : engines_of(display_id))
    if (fail_engine(e, static_cast<NSInteger>(code), "The stream was stopped by the system")) ++stopped;
  return stopped;
}

int deliver_sample_without_image(uint32_t display_id) {
  int delivered = 0;
  for (const auto& e : engines_of(display_id)) {
    std::shared_ptr<SCStream> stream = e->self.lock();
    if (!stream) continue;
    CMSampleBufferRef sample = new_sample_buffer(nullptr);
    {
      std::lock_guard lock(e->mutex);
      if (e->state == SCStream::Engine::State::kRunning) {
        // Bypasses the tick's change and queue-depth checks and leaves `last_frame` and the
        // record's frame count untouched, so the regular frames go on as if this sample had not
        // been sent.
        deliver_locked(*e, stream, sample);
        ++delivered;
      }
    }
    CFRelease(sample);
  }
  return delivered;
}

}  // namespace simmac
