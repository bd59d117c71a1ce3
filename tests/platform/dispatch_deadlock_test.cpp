// Calls that would deadlock in libdispatch end the process with a message instead of
// hanging it.
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

namespace {

TEST(DispatchDeadlockDeathTest, SyncOntoTheQueueTheCallerRunsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dispatch_queue_t queue = dispatch_queue_create("test.self", DISPATCH_QUEUE_SERIAL);
        dispatch_sync(queue, [queue] { dispatch_sync(queue, [] {}); });
      },
      "dispatch_sync from a block of the same queue on queue \"test.self\" would deadlock");
}

TEST(DispatchDeadlockDeathTest, SyncOntoTheMainQueueFromTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(dispatch_sync(dispatch_get_main_queue(), [] {}), "dispatch_sync from the main thread");
}

}  // namespace
