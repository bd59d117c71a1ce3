#include "os_adapter/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os_adapter/os_adapter.h"

namespace {

// Records what the worker saw; follows the subclass contract.
class Probe : public Thread {
 public:
  explicit Probe(int construct_ms = 0, std::atomic<int>* on_terminate = nullptr)
      : on_terminate_(on_terminate) {
    // A slow constructor: the worker must not enter execute before it is done.
    if (construct_ms) std::this_thread::sleep_for(std::chrono::milliseconds(construct_ms));
    ready_ = 42;
  }
  ~Probe() override {
    terminate();
    wait();
  }
  void onTerminate() override {
    if (on_terminate_) on_terminate_->fetch_add(1);
  }
  void execute() override {
    seen_ready_ = ready_;
    entered_.store(true);
    while (!isTerminating()) {
      if (isActive()) work_passes_.fetch_add(1);
      osfree_msleep(1);
    }
    suspend();
  }

  std::atomic<bool> entered_{false};
  std::atomic<int> seen_ready_{-1};
  std::atomic<int> work_passes_{0};

 private:
  std::atomic<int>* on_terminate_;
  int ready_ = 0;
};

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

TEST(Thread, ExecuteWaitsForTheCompleteObject) {
  auto probe = Thread::create<Probe>(60);
  ASSERT_TRUE(eventually([&] { return probe->entered_.load(); }));
  EXPECT_EQ(probe->seen_ready_.load(), 42);
}

TEST(Thread, IdlesUntilResumedAndParksOnSuspend) {
  auto probe = Thread::create<Probe>();
  ASSERT_TRUE(eventually([&] { return probe->entered_.load(); }));
  osfree_msleep(20);
  EXPECT_EQ(probe->work_passes_.load(), 0);
  probe->resume();
  ASSERT_TRUE(eventually([&] { return probe->work_passes_.load() > 3; }));
  probe->suspend();
  const int parked = probe->work_passes_.load();
  osfree_msleep(20);
  EXPECT_LE(probe->work_passes_.load(), parked + 1);
}

TEST(Thread, DeletedBeforeTheWorkerEnteredExecute) {
  const auto start = std::chrono::steady_clock::now();
  {
    auto probe = Thread::create<Probe>();
    // Destroyed within the worker's first 10 ms: the destructor still waits for it.
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Thread, WaitAfterExecuteReturnedIsImmediate) {
  auto probe = Thread::create<Probe>();
  ASSERT_TRUE(eventually([&] { return probe->entered_.load(); }));
  probe->terminate();
  probe->wait();
  EXPECT_FALSE(probe->isActive());  // the worker suspended itself on its way out
  const auto start = std::chrono::steady_clock::now();
  probe->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
}

TEST(Thread, OnTerminateRunsOnlyForTheSubclassCall) {
  std::atomic<int> calls{0};
  {
    auto probe = Thread::create<Probe>(0, &calls);
    ASSERT_TRUE(eventually([&] { return probe->entered_.load(); }));
  }
  // The subclass destructor's terminate reached Probe::onTerminate; the base destructor's
  // second terminate only the base's empty one.
  EXPECT_EQ(calls.load(), 1);
}

// A worker that needs a while to leave `execute` after `terminate` (as an adapter thread
// finishing its last bulk transfer does); it reports through state outside the object.
class SlowToLeave : public Thread {
 public:
  struct Report {
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};               // the worker returned from execute
    std::atomic<int> left_when_wait_returned{-1};  // 1: wait returned after that
  };
  explicit SlowToLeave(Report* report) : report_(report) {}
  ~SlowToLeave() override {
    terminate();
    wait();
    // What the worker uses may be released from here on.
    report_->left_when_wait_returned.store(report_->left.load() ? 1 : 0);
  }
  void execute() override {
    Report* report = report_;
    report->entered.store(true);
    while (!isTerminating()) osfree_msleep(1);
    suspend();
    // Still inside execute, but touching nothing of the object any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    report->left.store(true);
  }

 private:
  Report* report_;
};

TEST(Thread, DestructorWaitsUntilTheWorkerHasLeftExecute) {
  SlowToLeave::Report report;
  {
    auto worker = Thread::create<SlowToLeave>(&report);
    ASSERT_TRUE(eventually([&] { return report.entered.load(); }));
  }
  EXPECT_EQ(report.left_when_wait_returned.load(), 1);
  // Before its first test of the flag as well: the gate opens, execute sees `terminating`.
  SlowToLeave::Report early;
  { auto worker = Thread::create<SlowToLeave>(&early); }
  EXPECT_EQ(early.left_when_wait_returned.load(), 1);
  EXPECT_TRUE(early.entered.load());
}

TEST(Thread, ManyShortLivedWorkers) {
  for (int i = 0; i < 50; ++i) {
    auto probe = Thread::create<Probe>();
    if (i % 2) probe->resume();
  }
  SUCCEED();
}

}  // namespace
