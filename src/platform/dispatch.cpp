// libdispatch stand-in: semaphores on std threads.
//
// The count follows libdispatch's model: a wait takes one from `value` at once and blocks
// while the result is negative; a signal adds one and wakes a blocked waiter when the
// value was negative. So `value` is the count minus the waiters still blocked. Like
// libdispatch, disposing of a semaphore whose value is below the one it was created with
// (a count still taken, or a waiter still blocked) is a fault of the caller and traps.
#include <dispatch/dispatch.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>

struct dispatch_semaphore_s {
  explicit dispatch_semaphore_s(long initial) : original(initial), value(initial) {}

  const long original;
  std::atomic<long> references{1};
  std::mutex mutex;
  std::condition_variable woken;
  long value;        // under mutex; may go negative (blocked waiters)
  long wakeups = 0;  // under mutex; signals handed to blocked waiters, not yet taken
};

namespace {

uint64_t now_ns() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// libdispatch reports a misuse as "BUG IN CLIENT OF LIBDISPATCH: ..." and stops the process
// with a trap instruction.
[[noreturn]] void client_crash(const char* message, long value) {
  std::fprintf(stderr, "BUG IN CLIENT OF LIBDISPATCH: %s (%ld)\n", message, value);
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  const uint64_t base = when == DISPATCH_TIME_NOW ? now_ns() : when;
  if (delta < 0 && static_cast<uint64_t>(-delta) > base) return 1;
  return base + static_cast<uint64_t>(delta);
}

dispatch_semaphore_t dispatch_semaphore_create(long value) {
  if (value < 0) return nullptr;
  return new dispatch_semaphore_s(value);
}

long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout) {
  std::unique_lock lock(semaphore->mutex);
  if (--semaphore->value >= 0) return 0;
  const auto woken = [&] { return semaphore->wakeups > 0; };
  bool taken = true;
  if (timeout == DISPATCH_TIME_FOREVER) {
    semaphore->woken.wait(lock, woken);
  } else {
    const uint64_t deadline = timeout == DISPATCH_TIME_NOW ? now_ns() : timeout;
    taken = semaphore->woken.wait_until(
        lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)), woken);
  }
  if (!taken) {
    ++semaphore->value;  // this waiter gives its place back
    return 1;
  }
  --semaphore->wakeups;
  return 0;
}

long dispatch_semaphore_signal(dispatch_semaphore_t semaphore) {
  std::lock_guard lock(semaphore->mutex);
  if (semaphore->value == LONG_MAX) client_crash("Unbalanced call to dispatch_semaphore_signal()", LONG_MAX);
  if (++semaphore->value > 0) return 0;
  ++semaphore->wakeups;
  semaphore->woken.notify_one();
  return 1;
}

void dispatch_retain(dispatch_semaphore_t semaphore) {
  if (semaphore) semaphore->references.fetch_add(1, std::memory_order_relaxed);
}

void dispatch_release(dispatch_semaphore_t semaphore) {
  if (!semaphore) return;
  if (semaphore->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  long value = 0;
  {
    std::lock_guard lock(semaphore->mutex);
    value = semaphore->value;
  }
  if (value < semaphore->original)
    client_crash("Semaphore object deallocated while in use", semaphore->original - value);
  delete semaphore;
}
