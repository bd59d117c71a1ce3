// NSTask on real processes: arguments and output through a pipe, the null device, exit
// statuses and signals, terminate, isRunning until the process was reaped, launch errors
// with their descriptions, concurrent waiters, and the traps of misuse.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <Foundation/Foundation.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "condition_wait.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;

std::shared_ptr<NSTask> shell(const std::string& script) {
  auto task = std::make_shared<NSTask>();
  task->setExecutableURL(NSURL::fileURLWithPath("/bin/sh"));
  task->setArguments({"-c", script});
  return task;
}

TEST(NSTask, ArgumentsReachTheChildAndItsOutputThePipe) {
  auto task = shell("printf '%s|' \"$0\" \"$@\"; echo; exit 3");
  task->setArguments({"-c", "printf '%s|' \"$@\"; exit 3", "sh", "one", "two words", "%s"});
  std::shared_ptr<NSPipe> pipe = NSPipe::pipe();
  ASSERT_TRUE(pipe);
  task->setStandardOutput(pipe);
  std::shared_ptr<NSError> error;
  ASSERT_TRUE(task->launchAndReturnError(&error)) << (error ? error->description() : "");
  EXPECT_GT(task->processIdentifier(), 0);
  // The parent's writing end is closed after the launch, so the read ends with the child.
  EXPECT_EQ(pipe->fileHandleForReading()->readDataToEndOfFile(), "one|two words|%s|");
  task->waitUntilExit();
  EXPECT_FALSE(task->isRunning());
  EXPECT_EQ(task->terminationStatus(), 3);
}

TEST(NSTask, NullDeviceHandlesAndOnlyTheStandardDescriptorsReachTheChild) {
  // A descriptor of the parent without close-on-exec must not leak into the child; it is
  // placed above the standard three even when the test runs with one of them closed.
  const int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leaked = fcntl(opened, F_DUPFD, 10);
  close(opened);
  ASSERT_GE(leaked, 10);
  NSTask task;
  task.setExecutableURL(NSURL::fileURLWithPath("/bin/sleep"));
  task.setArguments({"30"});
  task.setStandardOutput(NSFileHandle::fileHandleWithNullDevice());
  task.setStandardError(NSFileHandle::fileHandleWithNullDevice());
  ASSERT_TRUE(task.launchAndReturnError(nullptr));
  close(leaked);
  const std::string fds = "/proc/" + std::to_string(task.processIdentifier()) + "/fd";
  // After the exec the dynamic loader of sleep still opens and closes its libraries for a
  // moment, so one listing can show a descriptor that is gone the next. A leaked one stays
  // for the child's life: wait until only the standard three are left.
  auto listing = [&] {
    std::vector<std::string> open_fds;
    std::error_code error;
    for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end; it.increment(error))
      open_fds.push_back(it->path().filename());
    std::sort(open_fds.begin(), open_fds.end());
    return open_fds;
  };
  const std::vector<std::string> standard{"0", "1", "2"};
  EXPECT_TRUE(wait_until([&] { return listing() == standard; })) << testing::PrintToString(listing());
  EXPECT_EQ(std::filesystem::read_symlink(fds + "/1"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fds + "/2"), "/dev/null");
  task.terminate();
  task.waitUntilExit();
}

TEST(NSTask, TerminateSendsSigtermAndIsRunningHoldsUntilTheEnd) {
  auto task = shell("exec sleep 30");
  ASSERT_TRUE(task->launchAndReturnError(nullptr));
  EXPECT_TRUE(task->isRunning());
  task->terminate();
  task->waitUntilExit();
  EXPECT_FALSE(task->isRunning());
  EXPECT_EQ(task->terminationStatus(), SIGTERM);
  task->terminate();  // an ended task: nothing is signalled
}

TEST(NSTask, ManyWaitersAndPollersSeeOneEnd) {
  auto task = shell("sleep 0.2");
  ASSERT_TRUE(task->launchAndReturnError(nullptr));
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      task->waitUntilExit();
      if (!task->isRunning() && task->terminationStatus() == 0) ++woke;
    });
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
}

TEST(NSTask, ProcessThatEndsByItselfIsReapedWithoutAWait) {
  auto task = shell("exit 0");
  ASSERT_TRUE(task->launchAndReturnError(nullptr));
  const pid_t pid = task->processIdentifier();
  ASSERT_TRUE(wait_until([&] { return !task->isRunning(); }));
  // Reaped: no zombie of that pid remains.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/stat")) << "zombie left";
}

struct LaunchFailure {
  const char* name;
  std::string (*make)(const std::string& dir);
  const char* description;
};

TEST(NSTask, LaunchFailuresComeWithTheirErrors) {
  const LaunchFailure cases[] = {
      {"missing file", [](const std::string& d) { return d + "/absent"; },
       "Error Domain=NSCocoaErrorDomain Code=4 \"The file \u201c" "absent\u201d doesn\u2019t exist.\""},
      {"not executable",
       [](const std::string& d) {
         std::ofstream(d + "/plain") << "#!/bin/sh\n";
         return d + "/plain";
       },
       "Error Domain=NSCocoaErrorDomain Code=257 \"The file \u201cplain\u201d couldn\u2019t be opened because you "
       "don\u2019t have permission to view it.\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    NSTask task;
    task.setExecutableURL(NSURL::fileURLWithPath(c.make(dir.path())));
    std::shared_ptr<NSError> error;
    EXPECT_FALSE(task.launchAndReturnError(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), c.description);
    EXPECT_FALSE(task.isRunning());
  }
}

TEST(NSTaskDeathTest, MisuseTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NSTask().terminate(), "task not launched");
  EXPECT_DEATH((void)NSTask().terminationStatus(), "task not launched");
  EXPECT_DEATH(NSTask().launchAndReturnError(nullptr), "must provide launch path");
  EXPECT_DEATH(
      {
        auto task = shell("exec sleep 2");
        task->launchAndReturnError(nullptr);
        (void)task->terminationStatus();
      },
      "task still running");
  EXPECT_DEATH(
      {
        auto task = shell("exit 0");
        task->launchAndReturnError(nullptr);
        task->waitUntilExit();
        task->launchAndReturnError(nullptr);
      },
      "task already launched");
}

}  // namespace
