// libdispatch stand-in: queues on two bounded pools of std threads, delayed work on one
// timer thread, the main queue on the main run loop.
//
// Everything here is leaked on purpose (the pool, the timer, the global and main queues):
// detached workers may still run blocks while the process exits.
#include <dispatch/queue.h>

#include <CoreFoundation/CoreFoundation.h>

#include "dispatch_queues.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct dispatch_queue_s {
  enum class Kind { kGlobal, kSerial, kMain };

  dispatch_queue_s(Kind k, std::string l, intptr_t p) : kind(k), label(std::move(l)), priority(p) {}
  ~dispatch_queue_s() {
    for (const Specific& s : specifics)
      if (s.destructor && s.context) s.destructor(s.context);
  }

  struct Specific {
    const void* key;
    void* context;
    dispatch_function_t destructor;
  };

  const Kind kind;
  const std::string label;
  const intptr_t priority;  // global queues only
  // Serial queues: the priority of the global queue they target (dispatch_set_target_queue).
  // The pool runs every block alike; the priority is kept for what the system reports.
  std::atomic<intptr_t> target_priority{DISPATCH_QUEUE_PRIORITY_DEFAULT};
  std::atomic<long> references{1};

  std::mutex mutex;
  // Serial queues, under `mutex`: blocks not yet started, and whether a drain of them is
  // queued on the pool or running.
  std::deque<dispatch_block_t> pending;
  bool draining = false;
  std::vector<Specific> specifics;  // under `mutex`
};

namespace {

// The queue whose block the calling thread is running; null outside any block.
thread_local dispatch_queue_t t_current = nullptr;

// The first thread of the process runs the static initialisers; it runs the main run loop
// (as CFRunLoopGetMain takes it).
const std::thread::id g_main_thread = std::this_thread::get_id();

class CurrentQueue {
 public:
  explicit CurrentQueue(dispatch_queue_t queue) : saved_(t_current) { t_current = queue; }
  ~CurrentQueue() { t_current = saved_; }
  CurrentQueue(const CurrentQueue&) = delete;
  CurrentQueue& operator=(const CurrentQueue&) = delete;

 private:
  dispatch_queue_t saved_;
};

[[noreturn]] void deadlock(const char* what, dispatch_queue_t queue) {
  std::fprintf(stderr, "dispatch stand-in: %s on queue \"%s\" would deadlock\n", what, queue->label.c_str());
  std::abort();
}

// Worker threads that take tasks in order, as libdispatch's thread pools do: at most
// `limit` tasks run at once and further tasks wait for a worker (never a new thread beyond
// the limit); a worker that found nothing to do for kIdleExit ends.
//
// Two pools, as libdispatch has: the global concurrent queues run on a pool about as wide
// as the machine has cores, so blocks that block there hold up the rest; the serial
// queues' drains run on the "overcommit" pool, which may exceed the core count (a drain
// waiting in dispatch_sync on another queue takes a thread) up to a fixed ceiling.
class Pool {
 public:
  explicit Pool(size_t limit) : limit_(limit) {}

  void submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Idle workers that were woken but have not taken their task yet still count as idle.
    if (tasks_.size() <= idle_) {
      available_.notify_one();
    } else if (threads_ < limit_) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
    // Otherwise the task waits until a worker is done with its own.
  }

  size_t limit() const { return limit_; }

 private:
  static constexpr std::chrono::seconds kIdleExit{5};

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool got = available_.wait_for(lock, kIdleExit, [&] { return !tasks_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // whatever the task captured goes before the next wait
      lock.lock();
    }
  }

  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<std::function<void()>> tasks_;  // under mutex_
  size_t threads_ = 0;                       // workers alive; under mutex_
  size_t idle_ = 0;                          // workers waiting for a task; under mutex_
};

// The global queues' width: the core count, at least 4 (libdispatch also lets a few
// threads past the core count while others block).
size_t global_width() { return std::max<size_t>(4, std::thread::hardware_concurrency()); }
// libdispatch's ceiling on the threads of its overcommit pool.
constexpr size_t kOvercommitThreads = 64;

Pool& global_pool() {
  static Pool* p = new Pool(global_width());
  return *p;
}

Pool& overcommit_pool() {
  static Pool* p = new Pool(kOvercommitThreads);
  return *p;
}

// dispatch_after's clock: one thread that hands each block to its queue when it is due.
class Timer {
 public:
  void at(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    dispatch_retain(queue);  // given back once the block is handed over
    due_.emplace(when, Entry{queue, std::move(block)});
    changed_.notify_one();
  }

 private:
  struct Entry {
    dispatch_queue_t queue;
    dispatch_block_t block;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const dispatch_time_t next = due_.begin()->first;
      if (dispatch_time(DISPATCH_TIME_NOW, 0) < next) {
        changed_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
        continue;
      }
      Entry entry = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      dispatch_async(entry.queue, std::move(entry.block));
      dispatch_release(entry.queue);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<dispatch_time_t, Entry> due_;  // under mutex_; equal times keep their order
  bool started_ = false;
};

Timer& timer() {
  static Timer* t = new Timer();
  return *t;
}

bool is_shared(dispatch_queue_t queue) { return queue->kind != dispatch_queue_s::Kind::kSerial; }

// Runs a serial queue's blocks until none is left. Holds one reference to the queue,
// taken when the drain was queued.
void drain(dispatch_queue_t queue) {
  for (;;) {
    dispatch_block_t block;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->pending.empty()) {
        queue->draining = false;
        break;
      }
      block = std::move(queue->pending.front());
      queue->pending.pop_front();
    }
    CurrentQueue scope(queue);
    block();
  }
  dispatch_release(queue);
}

}  // namespace

dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags) {
  using Kind = dispatch_queue_s::Kind;
  static dispatch_queue_s* high = new dispatch_queue_s(Kind::kGlobal, "com.apple.root.user-initiated-qos",
                                                       DISPATCH_QUEUE_PRIORITY_HIGH);
  static dispatch_queue_s* normal = new dispatch_queue_s(Kind::kGlobal, "com.apple.root.default-qos",
                                                         DISPATCH_QUEUE_PRIORITY_DEFAULT);
  static dispatch_queue_s* low = new dispatch_queue_s(Kind::kGlobal, "com.apple.root.utility-qos",
                                                      DISPATCH_QUEUE_PRIORITY_LOW);
  static dispatch_queue_s* background = new dispatch_queue_s(Kind::kGlobal, "com.apple.root.background-qos",
                                                             DISPATCH_QUEUE_PRIORITY_BACKGROUND);
  if (flags != 0) return nullptr;
  switch (identifier) {
    case DISPATCH_QUEUE_PRIORITY_HIGH: return high;
    case DISPATCH_QUEUE_PRIORITY_DEFAULT: return normal;
    case DISPATCH_QUEUE_PRIORITY_LOW: return low;
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND: return background;
    default: return nullptr;
  }
}

dispatch_queue_t dispatch_get_main_queue() {
  static dispatch_queue_s* main = new dispatch_queue_s(dispatch_queue_s::Kind::kMain, "com.apple.main-thread", 0);
  return main;
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
  return new dispatch_queue_s(dispatch_queue_s::Kind::kSerial, label ? label : "", 0);
}

void dispatch_set_target_queue(dispatch_queue_t object, dispatch_queue_t queue) {
  if (!object || object->kind != dispatch_queue_s::Kind::kSerial) return;
  if (!queue) queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  if (queue->kind != dispatch_queue_s::Kind::kGlobal) {
    std::fprintf(stderr, "dispatch stand-in: queue \"%s\" may target only a global queue\n", object->label.c_str());
    std::abort();
  }
  object->target_priority.store(queue->priority, std::memory_order_relaxed);
}

intptr_t simmac::queue_priority(dispatch_queue_t queue) {
  if (!queue) return DISPATCH_QUEUE_PRIORITY_DEFAULT;
  switch (queue->kind) {
    case dispatch_queue_s::Kind::kGlobal: return queue->priority;
    case dispatch_queue_s::Kind::kSerial: return queue->target_priority.load(std::memory_order_relaxed);
    case dispatch_queue_s::Kind::kMain: break;
  }
  return DISPATCH_QUEUE_PRIORITY_HIGH;  // the main thread's
}

bool simmac::queue_is_serial(dispatch_queue_t queue) {
  return queue && queue->kind != dispatch_queue_s::Kind::kGlobal;
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
  if (queue == DISPATCH_CURRENT_QUEUE_LABEL) queue = t_current;
  return queue ? queue->label.c_str() : "";
}

void dispatch_retain(dispatch_queue_t queue) {
  if (queue && !is_shared(queue)) queue->references.fetch_add(1, std::memory_order_relaxed);
}

void dispatch_release(dispatch_queue_t queue) {
  if (!queue || is_shared(queue)) return;
  if (queue->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete queue;
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue || !block) return;
  switch (queue->kind) {
    case dispatch_queue_s::Kind::kGlobal:
      global_pool().submit([queue, block = std::move(block)] {
        CurrentQueue scope(queue);
        block();
      });
      return;
    case dispatch_queue_s::Kind::kMain:
      CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopCommonModes, [queue, block = std::move(block)] {
        CurrentQueue scope(queue);
        block();
      });
      return;
    case dispatch_queue_s::Kind::kSerial: {
      bool start = false;
      {
        std::lock_guard lock(queue->mutex);
        queue->pending.push_back(std::move(block));
        start = !queue->draining;
        queue->draining = true;
      }
      if (start) {
        dispatch_retain(queue);
        overcommit_pool().submit([queue] { drain(queue); });
      }
      return;
    }
  }
}

void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t& block) {
  if (!queue || !block) return;
  if (queue->kind == dispatch_queue_s::Kind::kGlobal) {
    CurrentQueue scope(queue);
    block();
    return;
  }
  if (t_current == queue) deadlock("dispatch_sync from a block of the same queue", queue);
  if (queue->kind == dispatch_queue_s::Kind::kMain && std::this_thread::get_id() == g_main_thread)
    deadlock("dispatch_sync from the main thread", queue);

  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  dispatch_async(queue, [&] {
    block();
    std::lock_guard lock(mutex);
    done = true;
    done_changed.notify_one();
  });
  std::unique_lock lock(mutex);
  done_changed.wait(lock, [&] { return done; });
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue || !block || when == DISPATCH_TIME_FOREVER) return;
  if (when == DISPATCH_TIME_NOW) {
    dispatch_async(queue, std::move(block));
    return;
  }
  timer().at(when, queue, std::move(block));
}

void dispatch_queue_set_specific(dispatch_queue_t queue, const void* key, void* context,
                                 dispatch_function_t destructor) {
  if (!queue || !key || is_shared(queue)) return;
  dispatch_queue_s::Specific old{key, nullptr, nullptr};
  {
    std::lock_guard lock(queue->mutex);
    auto& list = queue->specifics;
    auto it = list.begin();
    while (it != list.end() && it->key != key) ++it;
    if (it != list.end()) {
      old = *it;
      list.erase(it);
    }
    if (context) list.push_back({key, context, destructor});
  }
  if (old.destructor && old.context) old.destructor(old.context);
}

void* dispatch_get_specific(const void* key) {
  dispatch_queue_t queue = t_current;
  if (!queue || !key || is_shared(queue)) return nullptr;
  std::lock_guard lock(queue->mutex);
  for (const auto& s : queue->specifics)
    if (s.key == key) return s.context;
  return nullptr;
}

size_t dispatch_global_queue_width() { return global_pool().limit(); }
