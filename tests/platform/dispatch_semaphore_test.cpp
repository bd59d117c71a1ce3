// The dispatch semaphore stand-in: counting, time-outs, and the trap libdispatch raises when
// a semaphore goes away with its count below where it started.
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

// Drives dispatch semaphores through create, wait, signal, retain and release, checking the result
// codes and the abort on a bad final release. Successful waits take one count, signals give one
// back, and timed-out waits leave the count alone. Later expectations in a case therefore depend
// on the exact order of the calls before them. Cases expected to abort run inside death tests,
// which build their semaphore in the child process.
TEST(DispatchSemaphore, CountsSignalsAndTimesOutWithoutOne) {
  dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_NE(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0) << "nothing to take";
  EXPECT_EQ(dispatch_semaphore_signal(semaphore), 0) << "nobody waited";
  EXPECT_EQ(dispatch_semaphore_signal(semaphore), 0);
  EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
  EXPECT_EQ(dispatch_semaphore_wait(semaphore, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC)), 0);
  // The two signals above were used up by the two successful waits, so this third wait finds 0 and
  // runs out its 5 ms.
  EXPECT_NE(dispatch_semaphore_wait(semaphore, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC)), 0);
  // Back at its start after the timed-out waits: released without complaint.
  dispatch_release(semaphore);
  EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
}

TEST(DispatchSemaphore, SignalWakesABlockedWaiter) {
  dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
  long woke = -1;
  std::thread waiter([&] { woke = dispatch_semaphore_wait(semaphore, DISPATCH_TIME_FOREVER); });
  dispatch_semaphore_signal(semaphore);  // whether it finds the waiter blocked or not yet
  // The join must come before the read of `woke`: it orders the waiter's write before the check
  // and keeps the captured locals alive while the thread uses them.
  waiter.join();
  EXPECT_EQ(woke, 0);
  dispatch_release(semaphore);  // the one count went to the waiter: back at 0
}

TEST(DispatchSemaphore, RetainedSemaphoreOutlivesTheFirstRelease) {
  dispatch_semaphore_t semaphore = dispatch_semaphore_create(1);
  dispatch_retain(semaphore);
  dispatch_release(semaphore);
  EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0) << "still alive";
  dispatch_semaphore_signal(semaphore);
  dispatch_release(semaphore);
}

TEST(DispatchSemaphoreDeathTest, ReleasedBelowItsStartingCountTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* name;
    long start;
    int waits;    // taken without blocking
    int signals;  // given after the waits
  };
  // Both rows end one short: 1 - 1 + 0 = 0 against a start of 1, and 2 - 2 + 1 = 1 against a start
  // of 2.
  const Row rows[] = {
      {"created with 1, taken once", 1, 1, 0},
      {"created with 2, taken twice, signalled once", 2, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(
        {
          dispatch_semaphore_t semaphore = dispatch_semaphore_create(row.start);
          for (int i = 0; i < row.waits; ++i) dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW);
          for (int i = 0; i < row.signals; ++i) dispatch_semaphore_signal(semaphore);
          dispatch_release(semaphore);
        },
        "BUG IN CLIENT OF LIBDISPATCH: Semaphore object deallocated while in use");
  }
}

TEST(DispatchSemaphoreDeathTest, OnlyTheLastReferenceChecksTheCount) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The count is already 0 against a start of 1 at the first release, so only the remaining
  // reference delays the trap.
  EXPECT_DEATH(
      {
        dispatch_semaphore_t semaphore = dispatch_semaphore_create(1);
        dispatch_retain(semaphore);
        dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW);
        dispatch_release(semaphore);  // a reference is left: no check yet
        dispatch_release(semaphore);
      },
      "Semaphore object deallocated while in use");
}

TEST(DispatchSemaphore, ReleasedAtOrAboveItsStartingCountIsFine) {
  struct Row {
    const char* name;
    long start;
    int waits;
    int signals;
  };
  // In the last row the wait times out on 0 and takes nothing, so three signals leave 3, above the
  // start of 0.
  const Row rows[] = {
      {"created with 1, untouched", 1, 0, 0},
      {"created with 1, taken and signalled back", 1, 1, 1},
      {"created with 0, signalled more than taken", 0, 1, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dispatch_semaphore_t semaphore = dispatch_semaphore_create(row.start);
    for (int i = 0; i < row.waits; ++i) dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW);
    for (int i = 0; i < row.signals; ++i) dispatch_semaphore_signal(semaphore);
    dispatch_release(semaphore);
  }
}

}  // namespace
