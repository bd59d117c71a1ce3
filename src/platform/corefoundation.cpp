/*
 * Implements reference counting, lookups in arrays, dictionaries and strings, and one run loop per
 * thread. A loop is a queue of callbacks behind a mutex: CFRunLoopPerformBlock adds work from any
 * thread, and run_until, called through CFRunLoopRun or CFRunLoopRunInMode, runs it on the thread
 * whose loop it is. Posting, stopping and waking signal the same condition variable. Containers
 * own a reference to each value and drop it when destroyed. Run loop mode arguments are ignored,
 * so all work of a loop shares one queue.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

__CFArray::~__CFArray() {
  for (CFTypeRef item : items) CFRelease(item);
}

__CFDictionary::~__CFDictionary() {
  for (auto& entry : entries) CFRelease(entry.second);
}

CFTypeRef CFRetain(CFTypeRef object) {
  if (object) object->retain_count.fetch_add(1);
  return object;
}

void CFRelease(CFTypeRef object) {
  // fetch_sub returns the count before the decrement, so 1 means that this call dropped the last
  // reference, and just one thread can see it.
  if (object && object->retain_count.fetch_sub(1) == 1) delete object;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return array ? static_cast<CFIndex>(array->items.size()) : 0; }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  // An index out of range gives null. A value that is found is borrowed: the caller must retain it
  // to keep it longer than the array.
  if (!array || index < 0 || index >= static_cast<CFIndex>(array->items.size())) return nullptr;
  return array->items[static_cast<size_t>(index)];
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  if (!dictionary || !key) return nullptr;
  const std::string& wanted = static_cast<CFStringRef>(key)->value;
  // A linear search in insertion order, so the first of two equal keys wins. The value is
  // borrowed, as with arrays.
  for (const auto& entry : dictionary->entries)
    if (entry.first == wanted) return entry.second;
  return nullptr;
}

CFStringRef CFStringCreateWithCString(const char* text) { return new __CFString(text ? text : ""); }

std::string CFStringGetStdString(CFStringRef string) { return string ? string->value : std::string(); }

// Constant strings live for the process (never released).
const CFStringRef kCFRunLoopDefaultMode = new __CFString("kCFRunLoopDefaultMode");
const CFStringRef kCFRunLoopCommonModes = new __CFString("kCFRunLoopCommonModes");

struct __CFRunLoop {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> pending;
  // Stays set until a run consumes it, so a stop requested before the loop runs ends the next run
  // at once.
  bool stop_requested = false;
};

struct __CFRunLoopSource {
  // Set by the thread that adds the source, read by the threads that post to it.
  std::atomic<CFRunLoopRef> loop{nullptr};
};

namespace {
// The first thread of the process runs the static initialisers; it owns the main loop.
const std::thread::id g_main_thread = std::this_thread::get_id();

CFRunLoopRef main_loop() {
  static CFRunLoopRef loop = new __CFRunLoop();  // leaked: lives for the process
  return loop;
}
}  // namespace

CFRunLoopRef CFRunLoopGetMain() { return main_loop(); }

CFRunLoopRef CFRunLoopGetCurrent() {
  // The main thread must get the same object as CFRunLoopGetMain; otherwise work posted to the
  // main loop would never run.
  if (std::this_thread::get_id() == g_main_thread) return main_loop();
  // Leaked with its thread: a source may still point at it from another thread.
  thread_local CFRunLoopRef loop = new __CFRunLoop();
  return loop;
}

namespace {
// Runs pending work of `loop` until `deadline`; returns the run loop result.
int32_t run_until(CFRunLoopRef loop, std::chrono::steady_clock::time_point deadline, bool forever,
                  bool return_after_source) {
  std::unique_lock lock(loop->mutex);
  bool handled = false;
  for (;;) {
    // Checked before the queue, so work still pending at a stop waits for the next run. Clearing
    // the flag makes one request end one run, the innermost when runs are nested.
    if (loop->stop_requested) {
      loop->stop_requested = false;
      return kCFRunLoopRunStopped;
    }
    if (!loop->pending.empty()) {
      // Taken off the queue before it runs, so that a nested run started by the work does not run
      // it again.
      auto work = std::move(loop->pending.front());
      loop->pending.pop_front();
      // The work runs unlocked because it may post to this loop or stop it, and both take the same
      // mutex.
      lock.unlock();
      work();
      lock.lock();
      handled = true;
      if (return_after_source) return kCFRunLoopRunHandledSource;
      continue;
    }
    if (forever) {
      // A wake-up without work or a stop request, spurious ones included, just goes round and
      // waits again.
      loop->wake.wait(lock);
      continue;
    }
    // The deadline is looked at only once the queue is empty, so a run of zero seconds still does
    // the work already queued.
    if (std::chrono::steady_clock::now() >= deadline) break;
    loop->wake.wait_until(lock, deadline);
  }
  return handled && return_after_source ? kCFRunLoopRunHandledSource : kCFRunLoopRunTimedOut;
}
}  // namespace

void CFRunLoopRun() {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  // The empty deadline is never read, because the forever branch comes first.
  run_until(loop, {}, /*forever=*/true, false);
}

int32_t CFRunLoopRunInMode(CFStringRef, CFTimeInterval seconds, bool returnAfterSourceHandled) {
  // Zero or negative seconds make the deadline now; 0.25 gives 250000 microseconds.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<int64_t>(seconds > 0 ? seconds * 1e6 : 0));
  return run_until(CFRunLoopGetCurrent(), deadline, false, returnAfterSourceHandled);
}

void CFRunLoopStop(CFRunLoopRef loop) {
  // Setting the flag under the mutex keeps run_until from missing it between its check and its
  // wait.
  std::lock_guard lock(loop->mutex);
  loop->stop_requested = true;
  loop->wake.notify_all();
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef) {
  // The release store pairs with the acquire load in simmac_source_loop, so a posting thread sees
  // a fully built loop. Adding the source again replaces its loop.
  if (source) source->loop.store(loop, std::memory_order_release);
}

void CFRunLoopPerformBlock(CFRunLoopRef loop, CFStringRef, std::function<void()> block) {
  std::lock_guard lock(loop->mutex);
  loop->pending.push_back(std::move(block));
  loop->wake.notify_all();
}

void CFRunLoopWakeUp(CFRunLoopRef loop) {
  std::lock_guard lock(loop->mutex);
  loop->wake.notify_all();
}

// Internal to src/platform: the loop a source was added to.
CFRunLoopRef simmac_source_loop(CFRunLoopSourceRef source) {
  return source ? source->loop.load(std::memory_order_acquire) : nullptr;
}
CFRunLoopSourceRef simmac_new_source() { return new __CFRunLoopSource(); }
