// The dispatch stand-in: serial order, concurrency of the global queues, synchronous calls,
// queue-specific keys, the main queue on the main run loop, delayed work, queue lifetime.
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/condition_wait.h"

using testing_support::wait_until;

namespace {

// Records the order in which blocks ran and how many ran at once.
struct Trace {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};

  void enter(int index) {
    const int now = running.fetch_add(1) + 1;
    int seen = most_at_once.load();
    while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(mutex);
      order.push_back(index);
    }
    // Give another block the chance to run alongside, which it must not on a serial queue.
    std::this_thread::yield();
    running.fetch_sub(1);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return order.size();
  }
};

TEST(DispatchQueue, SerialQueueRunsBlocksOneAtATimeInSubmissionOrder) {
  dispatch_queue_t queue = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
  Trace trace;
  constexpr int kBlocks = 500;
  for (int i = 0; i < kBlocks; ++i) dispatch_async(queue, [&trace, i] { trace.enter(i); });
  ASSERT_TRUE(wait_until([&] { return trace.size() == kBlocks; }));
  EXPECT_EQ(trace.most_at_once.load(), 1);
  for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(trace.order[i], i) << "position " << i;
  dispatch_release(queue);
}

TEST(DispatchQueue, SerialQueueKeepsEachSubmittersOrderAcrossThreads) {
  dispatch_queue_t queue = dispatch_queue_create("test.serial.many", DISPATCH_QUEUE_SERIAL);
  Trace trace;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) dispatch_async(queue, [&trace, t, i] { trace.enter(t * 200 + i); });
    });
  for (auto& s : submitters) s.join();
  ASSERT_TRUE(wait_until([&] { return trace.size() == kThreads * kEach; }));
  EXPECT_EQ(trace.most_at_once.load(), 1);
  std::vector<int> last(kThreads, -1);
  for (int value : trace.order) {
    const int t = value / kEach;
    EXPECT_GT(value % kEach, last[t]) << "submitter " << t;
    last[t] = value % kEach;
  }
  dispatch_release(queue);
}

TEST(DispatchQueue, GlobalQueueRunsBlocksAlongsideEachOther) {
  // Four blocks that each wait for all four to have begun: only a queue that really runs
  // them concurrently lets them finish.
  dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  std::mutex mutex;
  std::condition_variable changed;
  int begun = 0;
  int finished = 0;
  for (int i = 0; i < 4; ++i)
    dispatch_async(queue, [&] {
      std::unique_lock lock(mutex);
      ++begun;
      changed.notify_all();
      if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return begun == 4; })) ++finished;
      changed.notify_all();
    });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(15), [&] { return finished == 4; }));
}

// libdispatch bounds its threads: no more global-queue blocks run at once than the pool is
// wide, the rest wait; serial queues run on a pool of their own and go on meanwhile.
TEST(DispatchQueue, GlobalQueueRunsAtMostItsWidthAtOnceAndTheRestWait) {
  const size_t width = dispatch_global_queue_width();
  ASSERT_GE(width, 4u);
  const size_t blocks = width + 3;
  dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  // Shared with the blocks, which may outlive a failed test.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    size_t started = 0, running = 0, most = 0, finished = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  for (size_t i = 0; i < blocks; ++i)
    dispatch_async(queue, [gate] {
      std::unique_lock lock(gate->mutex);
      ++gate->started;
      gate->most = std::max(gate->most, ++gate->running);
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
      --gate->running;
      ++gate->finished;
      gate->changed.notify_all();
    });
  {
    std::unique_lock lock(gate->mutex);
    EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->started >= width; }));
  }
  // A serial queue is not held up by the full global pool.
  dispatch_queue_t serial = dispatch_queue_create("test.beside.global", DISPATCH_QUEUE_SERIAL);
  bool ran = false;
  dispatch_sync(serial, [&] { ran = true; });
  dispatch_release(serial);
  EXPECT_TRUE(ran);
  std::unique_lock lock(gate->mutex);
  EXPECT_EQ(gate->started, width) << "blocks beyond the width began while the pool was full";
  gate->open = true;
  gate->changed.notify_all();
  EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->finished == blocks; }));
  EXPECT_EQ(gate->most, width);
}

TEST(DispatchQueue, SyncReturnsAfterTheBlockAndAfterEverythingQueuedBeforeIt) {
  dispatch_queue_t queue = dispatch_queue_create("test.sync", DISPATCH_QUEUE_SERIAL);
  std::vector<int> order;  // touched only by blocks of the queue, read after the sync
  for (int i = 0; i < 50; ++i) dispatch_async(queue, [&order, i] { order.push_back(i); });
  std::string label;
  dispatch_sync(queue, [&] {
    order.push_back(50);
    label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
  });
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(label, "test.sync");
  EXPECT_STREQ(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL), "");
  dispatch_release(queue);
}

TEST(DispatchQueue, SpecificValueIsSeenOnlyFromBlocksOfItsQueue) {
  static const char key_tag = 0;
  const void* key = &key_tag;
  int marker = 0;
  dispatch_queue_t marked = dispatch_queue_create("test.marked", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t other = dispatch_queue_create("test.other", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_set_specific(marked, key, &marker, nullptr);

  void* on_marked = nullptr;
  void* on_other = nullptr;
  void* nested_in_other = reinterpret_cast<void*>(1);
  dispatch_sync(marked, [&] {
    on_marked = dispatch_get_specific(key);
    // A block of another queue run from here sees that queue's values, not the caller's.
    dispatch_sync(other, [&] { nested_in_other = dispatch_get_specific(key); });
  });
  dispatch_sync(other, [&] { on_other = dispatch_get_specific(key); });
  void* global = reinterpret_cast<void*>(1);
  dispatch_sync(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [&] { global = dispatch_get_specific(key); });

  EXPECT_EQ(on_marked, &marker);
  EXPECT_EQ(on_other, nullptr);
  EXPECT_EQ(nested_in_other, nullptr);
  EXPECT_EQ(global, nullptr);
  EXPECT_EQ(dispatch_get_specific(key), nullptr);  // outside any queue
  dispatch_release(marked);
  dispatch_release(other);
}

TEST(DispatchQueue, SyncIsReentrantThroughTheSpecificKey) {
  // The pattern of a queue-owning object whose synchronous methods call each other: run
  // directly when already on the queue, else synchronously on it. Without the key check
  // the inner call would wait on the queue it runs on.
  static const char key_tag = 0;
  void* const key = const_cast<char*>(&key_tag);
  dispatch_queue_t queue = dispatch_queue_create("test.reentrant", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_set_specific(queue, key, key, nullptr);
  auto perform = [&](const std::function<void()>& block) {
    if (dispatch_get_specific(key) == key) {
      block();
    } else {
      dispatch_sync(queue, block);
    }
  };
  std::vector<std::string> steps;
  perform([&] {
    steps.push_back("outer");
    perform([&] {
      steps.push_back("inner");
      perform([&] { steps.push_back(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL)); });
    });
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "test.reentrant"}));
  dispatch_release(queue);
}

TEST(DispatchQueue, SpecificDestructorRunsOnReplacementAndWhenTheQueueGoes) {
  static const char key_tag = 0;
  static std::atomic<int> destroyed{0};
  dispatch_function_t count = [](void* value) { destroyed.fetch_add(*static_cast<int*>(value)); };
  int first = 1;
  int second = 10;
  dispatch_queue_t queue = dispatch_queue_create("test.destructor", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_set_specific(queue, &key_tag, &first, count);
  dispatch_queue_set_specific(queue, &key_tag, &second, count);
  EXPECT_EQ(destroyed.load(), 1);
  dispatch_release(queue);
  EXPECT_EQ(destroyed.load(), 11);
}

TEST(DispatchQueue, ReleasedQueueStillRunsItsPendingBlocks) {
  dispatch_queue_t queue = dispatch_queue_create("test.released", DISPATCH_QUEUE_SERIAL);
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> ran{0};
  // The first block holds the queue until the test opens it, after the release.
  dispatch_async(queue, [&] {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    ran.fetch_add(1);
  });
  for (int i = 0; i < 10; ++i) dispatch_async(queue, [&] { ran.fetch_add(1); });
  dispatch_release(queue);
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  EXPECT_TRUE(wait_until([&] { return ran.load() == 11; }));
}

// Runs the main run loop, as the service's main loop does, until `done` or the deadline.
template <typename Done>
bool pump_main_loop_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
  }
  return true;
}

TEST(DispatchMainQueue, BlocksRunOnTheMainThreadOnlyWhileItRunsItsLoopInOrder) {
  const std::thread::id main_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  std::thread producer([&] {
    for (int i = 0; i < 20; ++i)
      dispatch_async(dispatch_get_main_queue(), [&, i] {
        if (std::this_thread::get_id() != main_thread) all_on_main = false;
        std::lock_guard lock(mutex);
        order.push_back(i);
      });
  });
  producer.join();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty()) << "main-queue blocks ran without the main loop running";
  }
  ASSERT_TRUE(pump_main_loop_until([&] {
    std::lock_guard lock(mutex);
    return order.size() == 20;
  }));
  EXPECT_TRUE(all_on_main.load());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchMainQueue, SyncFromAnotherThreadRunsOnceTheMainLoopTurns) {
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> returned{false};
  std::thread::id ran_on;
  std::string label;
  std::thread caller([&] {
    dispatch_sync(dispatch_get_main_queue(), [&] {
      ran_on = std::this_thread::get_id();
      label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
    });
    returned = true;
  });
  EXPECT_TRUE(pump_main_loop_until([&] { return returned.load(); }));
  caller.join();
  EXPECT_EQ(ran_on, main_thread);
  EXPECT_EQ(label, "com.apple.main-thread");
}

TEST(DispatchAfter, DelayedBlocksRunNoEarlierThanTheirTimeAndByTime) {
  // Blocks run in the order of their times only when all of them were submitted before the
  // first time came (a block cannot be ordered before one not yet submitted): a round
  // whose submission a loaded machine held up past the first time (20 ms) shows only the
  // "no earlier" rule, and the case tries another round to show the order.
  bool ordered = false;
  for (int round = 0; round < 20 && !ordered; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    dispatch_queue_t queue = dispatch_queue_create("test.after", DISPATCH_QUEUE_SERIAL);
    std::mutex mutex;
    std::vector<std::pair<int, dispatch_time_t>> ran;  // (delay in ms, when it ran)
    const dispatch_time_t start = dispatch_time(DISPATCH_TIME_NOW, 0);
    for (int delay_ms : {60, 20, 40, 0})
      dispatch_after(dispatch_time(start, delay_ms * NSEC_PER_MSEC), queue, [&, delay_ms] {
        std::lock_guard lock(mutex);
        ran.emplace_back(delay_ms, dispatch_time(DISPATCH_TIME_NOW, 0));
      });
    const dispatch_time_t submitted = dispatch_time(DISPATCH_TIME_NOW, 0);
    dispatch_after(DISPATCH_TIME_FOREVER, queue, [&] {
      std::lock_guard lock(mutex);
      ran.emplace_back(-1, 0);
    });
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return ran.size() >= 4;
    }));
    // The never-due block is the only one that may still be missing; make sure it did not run.
    dispatch_sync(queue, [] {});
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 4u);
    for (const auto& [delay_ms, when] : ran) EXPECT_GE(when, start + static_cast<uint64_t>(delay_ms) * NSEC_PER_MSEC);
    if (submitted < start + 20 * NSEC_PER_MSEC) {
      const int expected[] = {0, 20, 40, 60};
      for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ran[i].first, expected[i]);
      ordered = true;
    }
    dispatch_release(queue);
  }
  EXPECT_TRUE(ordered) << "no round was submitted within 20 ms";
}

TEST(DispatchAfter, MainQueueDelayedBlockWaitsForTheMainLoop) {
  std::atomic<bool> ran{false};
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC), dispatch_get_main_queue(), [&] { ran = true; });
  EXPECT_TRUE(pump_main_loop_until([&] { return ran.load(); }));
}

}  // namespace
