// libdispatch stand-in: timer sources on the target queue, their deadlines kept by
// dispatch_after (see dispatch/source.h).
#include <dispatch/dispatch.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

struct dispatch_source_type_s {
  int unused;
};
const dispatch_source_type_s _dispatch_source_type_timer{0};

namespace {

// What the queued deadlines and handler runs share with the source object; they hold it
// strongly, so a released but running source keeps working until it is cancelled.
struct TimerState : std::enable_shared_from_this<TimerState> {
  explicit TimerState(dispatch_queue_t q) : queue(q) { dispatch_retain(queue); }
  ~TimerState() { dispatch_release(queue); }

  const dispatch_queue_t queue;

  std::mutex mutex;
  dispatch_block_t handler;         // under mutex
  dispatch_block_t cancel_handler;  // under mutex
  dispatch_time_t start = DISPATCH_TIME_FOREVER;
  uint64_t interval = 0;
  uint64_t generation = 0;  // bumped by every set_timer: older deadlines are dropped
  int suspend_count = 1;    // created suspended
  bool cancelled = false;
  bool running = false;     // a handler run is queued or under way
  bool missed = false;      // a deadline passed while it was
  bool cancel_handler_done = false;
  bool armed = false;       // a deadline of this generation is queued

  // Queues a deadline at `when` for the current generation.
  // Under mutex.
  void arm_locked(dispatch_time_t when) {
    if (cancelled || when == DISPATCH_TIME_FOREVER) return;
    armed = true;
    const uint64_t g = generation;
    // The deadline holds the state strongly: a running source lives on without references.
    std::shared_ptr<TimerState> self = shared_from_this();
    dispatch_after(when, queue, [self, g, when] { self->deadline(g, when); });
  }

  // A deadline of generation `g`, due at `when`, on the target queue.
  void deadline(uint64_t g, dispatch_time_t when) {
    std::unique_lock lock(mutex);
    if (g != generation || cancelled) return;
    armed = false;
    if (suspend_count > 0) {
      missed = true;  // one run once resumed; the schedule goes on from there
      return;
    }
    // The next deadline: the first one after now (deadlines missed meanwhile are one).
    if (interval != 0 && interval != DISPATCH_TIME_FOREVER) {
      const dispatch_time_t now = dispatch_time(DISPATCH_TIME_NOW, 0);
      dispatch_time_t next = when + interval;
      if (next <= now) next += ((now - next) / interval + 1) * interval;
      start = next;
      arm_locked(next);
    } else {
      start = DISPATCH_TIME_FOREVER;  // a one-shot timer fires once
    }
    if (running) {
      missed = true;
      return;
    }
    running = true;
    lock.unlock();
    run_handler();
  }

  // Runs the handler, and again for deadlines missed meanwhile, on the target queue.
  void run_handler() {
    for (;;) {
      dispatch_block_t h;
      {
        std::lock_guard lock(mutex);
        if (cancelled || suspend_count > 0) {
          running = false;
          if (cancelled) maybe_cancel_handler_locked();
          return;
        }
        h = handler;
        missed = false;
      }
      if (h) h();
      std::lock_guard lock(mutex);
      if (!missed || cancelled || suspend_count > 0) {
        running = false;
        if (cancelled) maybe_cancel_handler_locked();
        return;
      }
    }
  }

  // Queues the cancel handler once no handler run is under way. Under mutex.
  void maybe_cancel_handler_locked() {
    if (!cancelled || running || cancel_handler_done) return;
    cancel_handler_done = true;
    handler = nullptr;  // the handler's captures go with the cancel, as in libdispatch
    if (dispatch_block_t c = std::move(cancel_handler)) dispatch_async(queue, std::move(c));
  }
};

[[noreturn]] void client_bug(const char* what) {
  std::fprintf(stderr, "BUG IN CLIENT OF LIBDISPATCH: %s\n", what);
  std::abort();
}

}  // namespace

struct dispatch_source_s {
  explicit dispatch_source_s(dispatch_queue_t queue) : state(std::make_shared<TimerState>(queue)) {}
  std::atomic<long> references{1};
  const std::shared_ptr<TimerState> state;
};

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
                                         dispatch_queue_t queue) {
  if (type != DISPATCH_SOURCE_TYPE_TIMER || handle != 0 || mask != 0 || !queue) return nullptr;
  return new dispatch_source_s(queue);
}

void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t) {
  if (!source) return;
  TimerState& s = *source->state;
  std::lock_guard lock(s.mutex);
  if (s.cancelled) return;
  ++s.generation;
  s.armed = false;
  s.start = start == DISPATCH_TIME_NOW ? dispatch_time(DISPATCH_TIME_NOW, 0) : start;
  s.interval = interval;
  if (s.suspend_count == 0) s.arm_locked(s.start);
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler) {
  if (!source) return;
  std::lock_guard lock(source->state->mutex);
  if (!source->state->cancelled) source->state->handler = std::move(handler);
}

void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler) {
  if (!source) return;
  std::lock_guard lock(source->state->mutex);
  if (!source->state->cancelled) source->state->cancel_handler = std::move(handler);
}

void dispatch_source_cancel(dispatch_source_t source) {
  if (!source) return;
  TimerState& s = *source->state;
  std::lock_guard lock(s.mutex);
  if (s.cancelled) return;
  s.cancelled = true;
  ++s.generation;
  // A suspended source delivers its cancel handler once resumed, as in libdispatch.
  if (s.suspend_count == 0) s.maybe_cancel_handler_locked();
}

long dispatch_source_testcancel(dispatch_source_t source) {
  if (!source) return 0;
  std::lock_guard lock(source->state->mutex);
  return source->state->cancelled ? 1 : 0;
}

void dispatch_resume(dispatch_source_t source) {
  if (!source) return;
  TimerState& s = *source->state;
  std::lock_guard lock(s.mutex);
  if (s.suspend_count == 0) client_bug("Over-resume of an object");
  if (--s.suspend_count > 0) return;
  if (s.cancelled) {
    s.maybe_cancel_handler_locked();
    return;
  }
  // A deadline that passed while suspended runs now; otherwise the schedule goes on.
  if (!s.armed) {
    if (s.missed) s.arm_locked(dispatch_time(DISPATCH_TIME_NOW, 0));
    else if (s.start != DISPATCH_TIME_FOREVER) s.arm_locked(s.start);
  }
}

void dispatch_suspend(dispatch_source_t source) {
  if (!source) return;
  std::lock_guard lock(source->state->mutex);
  ++source->state->suspend_count;
}

void dispatch_retain(dispatch_source_t source) {
  if (source) source->references.fetch_add(1, std::memory_order_relaxed);
}

void dispatch_release(dispatch_source_t source) {
  if (!source) return;
  if (source->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    std::lock_guard lock(source->state->mutex);
    if (source->state->suspend_count > 0) client_bug("Release of a suspended object");
  }
  delete source;  // a source that runs lives on in its queued deadlines until cancelled
}
