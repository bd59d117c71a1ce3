// Timer sources: the first deadline and the period, a handler that never runs twice at
// once (deadlines passing meanwhile are coalesced), no handler run after the cancel, the
// cancel handler after the last run, and the traps of libdispatch's misuse.
#include <gtest/gtest.h>

#include <dispatch/dispatch.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "condition_wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::wait_until;

dispatch_queue_t global() { return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0); }

// Cancels `timer` and returns once its last handler run has returned (the cancel handler
// ran), so that no run outlives the case's variables; then gives its reference back.
void CancelAndWait(dispatch_source_t timer) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  dispatch_source_set_cancel_handler(timer, [done] { *done = true; });
  dispatch_source_cancel(timer);
  EXPECT_TRUE(wait_until([&] { return done->load(); }));
  dispatch_release(timer);
}

TEST(DispatchTimerSource, FirstDeadlineNowThenEveryInterval) {
  // An interval far longer than any scheduling delay of a loaded machine, so that "the
  // first run comes before one interval has passed" tells "now" from "one interval later".
  constexpr auto interval = 3s;
  std::mutex mutex;
  std::vector<Clock::time_point> runs;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, global());
  ASSERT_NE(timer, nullptr);
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0),
                            std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count(), 0);
  dispatch_source_set_event_handler(timer, [&] {
    std::lock_guard lock(mutex);
    runs.push_back(Clock::now());
  });
  const auto resumed = Clock::now();
  dispatch_resume(timer);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return runs.size() >= 2;
  }, 60s));
  CancelAndWait(timer);
  std::lock_guard lock(mutex);
  EXPECT_LT(runs[0] - resumed, interval) << "the first deadline is now, not one interval later";
  // Deadlines keep to the schedule from the start: the second run is not before one
  // interval after the resume, however late the first one ran.
  EXPECT_GE(runs[1] - resumed, interval);
}

TEST(DispatchTimerSource, HandlerNeverRunsTwiceAtOnceAndMissedDeadlinesCoalesce) {
  std::atomic<int> inside{0}, most{0}, runs{0};
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, global());
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC, 0);
  dispatch_source_set_event_handler(timer, [&] {
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(60ms);  // a dozen deadlines pass meanwhile
    --inside;
    ++runs;
  });
  const auto start = Clock::now();
  dispatch_resume(timer);
  ASSERT_TRUE(wait_until([&] { return runs >= 4; }));
  CancelAndWait(timer);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(most, 1);
  // Each handler run covers every deadline that passed during it: at most one run per
  // 60 ms, however many 5 ms deadlines passed.
  EXPECT_LE(runs.load(), elapsed / 60ms + 1);
}

TEST(DispatchTimerSource, NoHandlerRunStartsAfterCancelAndCancelHandlerRunsLast) {
  std::atomic<bool> cancelled{false}, ran_after_cancel{false}, in_handler{false}, cancel_handler_saw_handler{false};
  std::atomic<int> runs{0}, cancel_runs{0};
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, global());
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 1 * NSEC_PER_MSEC, 0);
  dispatch_source_set_event_handler(timer, [&] {
    if (cancelled) ran_after_cancel = true;
    in_handler = true;
    std::this_thread::sleep_for(20ms);
    in_handler = false;
    ++runs;
  });
  dispatch_source_set_cancel_handler(timer, [&] {
    cancel_handler_saw_handler = in_handler.load();
    ++cancel_runs;
  });
  dispatch_resume(timer);
  ASSERT_TRUE(wait_until([&] { return in_handler.load(); }));
  dispatch_source_cancel(timer);  // a run is under way: it finishes
  cancelled = true;
  EXPECT_TRUE(dispatch_source_testcancel(timer));
  dispatch_release(timer);
  ASSERT_TRUE(wait_until([&] { return cancel_runs == 1; }));
  const int seen = runs;
  std::this_thread::sleep_for(50ms);  // fifty deadlines would have passed
  EXPECT_EQ(runs.load(), seen);
  EXPECT_FALSE(ran_after_cancel);
  EXPECT_FALSE(cancel_handler_saw_handler);
}

TEST(DispatchTimerSource, NothingRunsBeforeResumeAndSetTimerReplacesTheSchedule) {
  std::atomic<int> runs{0};
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, global());
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC, 0);
  dispatch_source_set_event_handler(timer, [&] { ++runs; });
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(runs, 0) << "a source is created suspended";
  // A one-shot deadline far away replaces the 10 ms period.
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_SEC), DISPATCH_TIME_FOREVER, 0);
  dispatch_resume(timer);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(runs, 0);
  CancelAndWait(timer);
}

TEST(DispatchTimerSource, CreateRefusesWhatItDoesNotModel) {
  EXPECT_EQ(dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 1, 0, global()), nullptr);
  EXPECT_EQ(dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, nullptr), nullptr);
  EXPECT_EQ(dispatch_source_create(nullptr, 0, 0, global()), nullptr);
}

TEST(DispatchTimerSourceDeathTest, ReleasingASuspendedSourceTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, global());
        dispatch_release(timer);
      },
      "Release of a suspended object");
}

}  // namespace
