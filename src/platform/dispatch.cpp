// libdispatch stand-in: semaphores on std threads.
#include <dispatch/dispatch.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

struct dispatch_semaphore_s {
  std::mutex mutex;
  std::condition_variable available;
  long count = 0;
  long waiters = 0;
};

namespace {
uint64_t now_ns() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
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
  auto* semaphore = new dispatch_semaphore_s();
  semaphore->count = value;
  return semaphore;
}

long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout) {
  std::unique_lock lock(semaphore->mutex);
  ++semaphore->waiters;
  bool taken = true;
  if (timeout == DISPATCH_TIME_FOREVER) {
    semaphore->available.wait(lock, [&] { return semaphore->count > 0; });
  } else {
    const uint64_t deadline = timeout == DISPATCH_TIME_NOW ? now_ns() : timeout;
    const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
    taken = semaphore->available.wait_until(lock, until, [&] { return semaphore->count > 0; });
  }
  --semaphore->waiters;
  if (!taken) return 1;
  --semaphore->count;
  return 0;
}

long dispatch_semaphore_signal(dispatch_semaphore_t semaphore) {
  std::lock_guard lock(semaphore->mutex);
  ++semaphore->count;
  semaphore->available.notify_one();
  return semaphore->waiters > 0 ? 1 : 0;
}

void dispatch_release(dispatch_semaphore_t semaphore) { delete semaphore; }
