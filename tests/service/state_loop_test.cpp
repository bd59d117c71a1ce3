// The system state loop driven pass by pass on the test's main thread, with the power
// thread and the simulated machine's notifications for real.
#include <IOKit/IOMessage.h>
#include <gtest/gtest.h>
#include <simmac/simmac.h>

#include <CoreFoundation/CoreFoundation.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "kalvoscope_main.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"
#include "screencapture/ScreenCapture.h"
#include "system/power_status.h"
#include "system/watchdog.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One pass of the loop after three watchdog checks without progress; whether the pass fed
// the watchdog (the count is 0 again). The checks stay below the bark.
bool pass_feeds_watchdog() {
  feed_watchdog();
  for (int i = 0; i < 3; ++i) watchdog_check();
  if (watchdog_count() != 3) return false;
  state_loop_pass();
  return watchdog_count() == 0;
}

// Milliseconds since midnight of a file-log line's "[mm/dd/yy hh:mm:ss.eee]" stamp; -1 when
// the line has none.
int64_t stamp_ms(const std::string& line) {
  int mo, d, y, h, mi, sec, ms;
  if (std::sscanf(line.c_str(), "[%d/%d/%d %d:%d:%d.%d]", &mo, &d, &y, &h, &mi, &sec, &ms) != 7) return -1;
  return ((h * 60 + mi) * 60 + sec) * 1000LL + ms;
}

// The first line of `log` that contains `text`.
std::string line_with(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return "";
  const size_t begin = log.rfind('\n', at);
  const size_t end = log.find('\n', at);
  return log.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

TEST(StateLoop, UpdateStateLogsOnlyChanges) {
  LogCapture log;
  update_state(0);
  update_state(0);
  update_state(1);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"sys_state change from -1 to 0", "sys_state change from 0 to 1"}));
}

TEST(StateLoop, FirstRunningPassAndSignalledPassesDoNoWork) {
  create_event_semaphore();
  LogCapture log;
  update_state(0);
  EXPECT_TRUE(pass_feeds_watchdog());  // state 0: the job starts
  EXPECT_EQ(current_sys_state(), 1);
  EXPECT_TRUE(log.contains("start job!!!!!!"));

  auto start = Clock::now();
  EXPECT_TRUE(pass_feeds_watchdog());  // the semaphore starts at 1: returns at once
  EXPECT_LT(ms_since(start), 100);

  StartSleep();  // a signal ends the next wait early, again without work
  start = Clock::now();
  EXPECT_TRUE(pass_feeds_watchdog());
  EXPECT_LT(ms_since(start), 100);

  start = Clock::now();
  EXPECT_TRUE(pass_feeds_watchdog());  // nothing signalled: the wait times out after 200 ms
  EXPECT_GE(ms_since(start), 195);
  EXPECT_EQ(current_sys_state(), 1);
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// One power thread for the process, as in the service; it never ends.
void start_power_thread() {
  static const bool started = [] {
    std::thread(start_power_monitor).detach();
    return true;
  }();
  (void)started;
  while (!simmac::power_registered()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(StateLoop, SleepStopsTheJobAndWakeStartsIt) {
  simmac::reset_to_default();
  create_event_semaphore();
  start_power_thread();
  LogCapture log;
  update_state(0);
  state_loop_pass();
  state_loop_pass();  // the initial count

  ASSERT_TRUE(simmac::post_power_message(kIOMessageSystemWillSleep, 7));
  // The flag is set and the loop signalled once the change is acknowledged.
  ASSERT_TRUE(eventually([] { return !simmac::power_acknowledgements().empty(); }));
  EXPECT_TRUE(pass_feeds_watchdog());  // woken by the power thread's signal: no work
  EXPECT_EQ(current_sys_state(), 1);
  EXPECT_TRUE(pass_feeds_watchdog());  // timed out, asleep, no active display
  EXPECT_EQ(current_sys_state(), 2);
  EXPECT_TRUE(log.contains("I am going to sleep..."));
  EXPECT_EQ(log.count("Stop Job!"), 1);

  // Asleep: polls every 500 ms; the watchdog's exit request is ignored here.
  exit_program();
  EXPECT_EQ(log.count("exit program"), 0);
  const auto start = Clock::now();
  EXPECT_TRUE(pass_feeds_watchdog());
  EXPECT_GE(ms_since(start), 495);
  EXPECT_EQ(current_sys_state(), 2);

  ASSERT_TRUE(simmac::post_power_message(kIOMessageSystemHasPoweredOn, 8));
  ASSERT_TRUE(eventually([] { return is_sys_sleep() == 0; }));
  const auto woke = Clock::now();
  while (current_sys_state() == 2) EXPECT_TRUE(pass_feeds_watchdog());
  EXPECT_LT(ms_since(woke), 600);
  EXPECT_EQ(current_sys_state(), 1);
  EXPECT_TRUE(log.contains("Sys wakeup, I am gonna wakeup!!!!"));
  EXPECT_EQ(log.count("start job!!!!!!"), 2);
}

// A display that stays active after the will-sleep notification: the job keeps running
// through every timed-out pass until one finds no active display.
TEST(StateLoop, SleepWaitsUntilNoDisplayIsActive) {
  simmac::reset_to_default();
  create_event_semaphore();
  start_power_thread();
  LogCapture log;
  update_state(0);
  state_loop_pass();
  ASSERT_EQ(current_sys_state(), 1);
  ASSERT_TRUE(simmac::set_display_awake_in_sleep(1, true));  // the built-in display

  ASSERT_TRUE(simmac::post_power_message(kIOMessageSystemWillSleep, 9));
  // Acknowledged at once, although the job still runs.
  ASSERT_TRUE(eventually([] { return is_sys_sleep() == 1 && simmac::power_acknowledgements().size() == 1; }));
  EXPECT_EQ(simmac::power_acknowledgements(), (std::vector<intptr_t>{9}));
  int timed_out = 0;
  for (int pass = 0; pass < 8; ++pass) {
    const auto start = Clock::now();
    state_loop_pass();
    timed_out += ms_since(start) >= 195;
  }
  EXPECT_GE(timed_out, 6);  // the signals of the start and of will-sleep end two passes early
  EXPECT_EQ(current_sys_state(), 1);
  EXPECT_NE(g_ScreenDetector, nullptr);
  EXPECT_EQ(log.count("I am going to sleep..."), 0);
  EXPECT_EQ(log.count("Stop Job!"), 0);

  // The display sleeps too: the next timed-out pass stops the job.
  ASSERT_TRUE(simmac::set_display_awake_in_sleep(1, false));
  const auto start = Clock::now();
  state_loop_pass();
  EXPECT_GE(ms_since(start), 195);
  EXPECT_EQ(current_sys_state(), 2);
  EXPECT_EQ(log.count("I am going to sleep..."), 1);
  EXPECT_EQ(g_ScreenDetector, nullptr);

  ASSERT_TRUE(simmac::post_power_message(kIOMessageSystemHasPoweredOn, 10));
  while (current_sys_state() == 2) state_loop_pass();
  EXPECT_EQ(current_sys_state(), 1);
}

// The exits end the process: they run in a child, which writes its log to a file the
// parent reads afterwards.
class StateLoopExit : public ::testing::Test {
 protected:
  std::string log_path() const { return dir_.path() + "/child.log"; }
  TempDir dir_;
};

TEST_F(StateLoopExit, WatchdogExitRequestStopsTheJobWithStatusZero) {
  EXPECT_EXIT(
      {
        ztlog::open_file_logger(log_path());
        create_event_semaphore();
        update_state(0);
        state_loop_pass();
        exit_program();
        for (int i = 0; i < 5; ++i) state_loop_pass();
        std::_Exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
  const std::string log = read_file(log_path());
  const auto exit_at = log.find("[info] exit program");
  const auto stop_at = log.find("[warning] Stop Job!");
  ASSERT_NE(exit_at, std::string::npos) << log;
  ASSERT_NE(stop_at, std::string::npos) << log;
  EXPECT_LT(exit_at, stop_at);
}

// The main thread stuck for 6 s in a call that does not return (here a block on the main
// run loop, which the running pass pumps): the watchdog barks 3 to 4 s after the pass's
// last progress, and the service ends with status 0 once the call returns.
TEST_F(StateLoopExit, StuckMainLoopMakesTheWatchdogEndTheService) {
  EXPECT_EXIT(
      {
        ztlog::open_file_logger(log_path());
        create_event_semaphore();
        update_state(0);
        state_loop_pass();
        state_loop_pass();  // the initial count
        std::thread(watchdog_thread).detach();
        CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [] {
          LOG_INFO("main thread blocked");
          std::this_thread::sleep_for(std::chrono::seconds(6));
        });
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < give_up) state_loop_pass();
        std::_Exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
  const std::string log = read_file(log_path());
  const std::string blocked = line_with(log, "[info] main thread blocked");
  const std::string bark = line_with(log, "[error] watchdog: Wang! Wang! Wang!");
  ASSERT_FALSE(blocked.empty()) << log;
  ASSERT_FALSE(bark.empty()) << log;
  int64_t after_ms = stamp_ms(bark) - stamp_ms(blocked);
  if (after_ms < 0) after_ms += 24 * 3600 * 1000;  // across midnight
  EXPECT_GE(after_ms, 2990) << log;  // three full checks without progress are not enough
  EXPECT_LE(after_ms, 6000) << log;  // it barked while the call was stuck
  const auto bark_at = log.find(bark);
  const auto exit_at = log.find("[info] exit program", bark_at);
  ASSERT_NE(exit_at, std::string::npos) << log;
  EXPECT_NE(log.find("[warning] Stop Job!", exit_at), std::string::npos) << log;
}

TEST_F(StateLoopExit, ErrorDuringProbationEndsTheService) {
  EXPECT_EXIT(
      {
        ztlog::open_file_logger(log_path());
        create_event_semaphore();
        update_state(0);
        state_loop_pass();
        state_loop_pass();  // initial count
        screen_error_handler();
        state_loop_pass();  // phase 1: capture paused
        const auto resumed_after = Clock::now() + std::chrono::milliseconds(1600);
        while (Clock::now() < resumed_after) state_loop_pass();
        state_loop_pass();  // phase 2 by now
        screen_error_handler();
        for (int i = 0; i < 5; ++i) state_loop_pass();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find("[warning] Screen error, try to recovery it"), std::string::npos) << log;
  EXPECT_NE(log.find("[error] screen unrecoverable error, restart software!"), std::string::npos) << log;
  EXPECT_NE(log.find("[warning] Stop Job!"), std::string::npos) << log;
}

// A capture error, its recovery, and the probation that ends without a further report: the
// next report starts a new recovery instead of ending the service.
TEST_F(StateLoopExit, RecoveryReturnsToNormalAfterTheProbation) {
  EXPECT_EXIT(
      {
        ztlog::open_file_logger(log_path());
        create_event_semaphore();
        update_state(0);
        state_loop_pass();
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        auto pass_until_phase = [&](int32_t phase) {
          while (screen_recovery_phase() != phase) {
            if (Clock::now() > give_up) std::_Exit(4);
            state_loop_pass();
          }
        };
        screen_error_handler();
        pass_until_phase(1);
        const auto reported = Clock::now();
        pass_until_phase(2);
        const auto resumed = Clock::now();
        if (resumed - reported < std::chrono::milliseconds(1300)) std::_Exit(5);
        pass_until_phase(0);
        if (Clock::now() - resumed < std::chrono::milliseconds(800)) std::_Exit(6);
        screen_error_handler();
        pass_until_phase(1);  // a fatal report would have ended the process here
        std::_Exit(42);
      },
      ::testing::ExitedWithCode(42), "");
  const std::string log = read_file(log_path());
  size_t recoveries = 0;
  for (size_t p = log.find("[warning] Screen error, try to recovery it"); p != std::string::npos;
       p = log.find("[warning] Screen error, try to recovery it", p + 1))
    ++recoveries;
  EXPECT_EQ(recoveries, 2u) << log;
  EXPECT_EQ(log.find("screen unrecoverable error"), std::string::npos) << log;
}

// Every case starts from the default machine: prompts and window-list queries are counted
// across the process.
class Permission : public ::testing::Test {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_F(Permission, AlreadyGrantedMeansNoPromptAndNoWait) {
  simmac::set_permission_granted(true);
  const auto start = Clock::now();
  check_permission();
  EXPECT_LT(ms_since(start), 100);
  EXPECT_EQ(simmac::prompt_count(), 0);
  EXPECT_TRUE(Screen_Capture::canRecordScreen());
}

TEST_F(Permission, GrantedTwelveSecondsAfterThePrompt) {
  simmac::grant_permission_after_prompt(12'000);
  EXPECT_FALSE(Screen_Capture::canRecordScreen());
  check_permission();
  EXPECT_EQ(simmac::prompt_count(), 1);
  const int64_t prompt = simmac::first_prompt_time();
  const auto queries = simmac::window_list_query_times();
  // Two queries before the test above and the first one of check_permission, then the
  // tests 5, 7, 9, 11 and 13 s after the prompt.
  ASSERT_EQ(queries.size(), 2u + 5u);
  const int64_t expected[] = {5000, 7000, 9000, 11000, 13000};
  for (int i = 0; i < 5; ++i) {
    const int64_t after_prompt = queries[2 + i] - prompt;
    EXPECT_GE(after_prompt, expected[i]) << i;
    EXPECT_LT(after_prompt, expected[i] + 300) << i;
  }
}

TEST_F(Permission, WindowListRules) {
  simmac::set_permission_granted(true);
  simmac::set_windows({});
  EXPECT_TRUE(Screen_Capture::canRecordScreen());  // an empty list counts as allowed
  simmac::set_window_list_unavailable(true);
  EXPECT_FALSE(Screen_Capture::canRecordScreen());  // no list at all: not allowed
  simmac::set_window_list_unavailable(false);
  simmac::set_windows({"Finder"});
  simmac::set_permission_granted(false);
  EXPECT_FALSE(Screen_Capture::canRecordScreen());
}

}  // namespace
