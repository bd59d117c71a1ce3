// The system state loop driven pass by pass on the test's main thread, with the power
// thread and the simulated machine's notifications for real.
#include <IOKit/IOMessage.h>
#include <gtest/gtest.h>
#include <simmac/simmac.h>

#include <chrono>
#include <thread>

#include "kalvoscope_main.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"
#include "screencapture/ScreenCapture.h"
#include "system/power_status.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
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
  state_loop_pass();  // state 0: the job starts
  EXPECT_EQ(current_sys_state(), 1);
  EXPECT_TRUE(log.contains("start job!!!!!!"));

  auto start = Clock::now();
  state_loop_pass();  // the semaphore starts at 1: returns at once
  EXPECT_LT(ms_since(start), 100);

  StartSleep();  // a signal ends the next wait early, again without work
  start = Clock::now();
  state_loop_pass();
  EXPECT_LT(ms_since(start), 100);

  start = Clock::now();
  state_loop_pass();  // nothing signalled: the wait times out after 200 ms
  EXPECT_GE(ms_since(start), 195);
  EXPECT_EQ(current_sys_state(), 1);
}

TEST(StateLoop, SleepStopsTheJobAndWakeStartsIt) {
  create_event_semaphore();
  std::thread(start_power_monitor).detach();
  while (!simmac::power_registered()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LogCapture log;
  update_state(0);
  state_loop_pass();
  state_loop_pass();  // the initial count

  ASSERT_TRUE(simmac::post_power_message(kIOMessageSystemWillSleep, 7));
  ASSERT_TRUE(log.wait_for("kIOMessageSystemWillSleep", std::chrono::seconds(2)));
  state_loop_pass();  // woken by the power thread's signal: no work
  EXPECT_EQ(current_sys_state(), 1);
  state_loop_pass();  // timed out, asleep, no active display
  EXPECT_EQ(current_sys_state(), 2);
  EXPECT_TRUE(log.contains("I am going to sleep..."));
  EXPECT_EQ(log.count("Stop Job!"), 1);

  // Asleep: polls every 500 ms; the watchdog's exit request is ignored here.
  exit_program();
  EXPECT_EQ(log.count("exit program"), 0);
  const auto start = Clock::now();
  state_loop_pass();
  EXPECT_GE(ms_since(start), 495);
  EXPECT_EQ(current_sys_state(), 2);

  ASSERT_TRUE(simmac::post_power_message(kIOMessageSystemHasPoweredOn, 8));
  ASSERT_TRUE(log.wait_for("kIOMessageSystemHasPoweredOn", std::chrono::seconds(2)));
  const auto woke = Clock::now();
  while (current_sys_state() == 2) state_loop_pass();
  EXPECT_LT(ms_since(woke), 600);
  EXPECT_EQ(current_sys_state(), 1);
  EXPECT_TRUE(log.contains("Sys wakeup, I am gonna wakeup!!!!"));
  EXPECT_EQ(log.count("start job!!!!!!"), 2);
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

TEST(Permission, AlreadyGrantedMeansNoPromptAndNoWait) {
  simmac::set_permission_granted(true);
  const auto start = Clock::now();
  check_permission();
  EXPECT_LT(ms_since(start), 100);
  EXPECT_EQ(simmac::prompt_count(), 0);
  EXPECT_TRUE(Screen_Capture::canRecordScreen());
}

TEST(Permission, GrantedTwelveSecondsAfterThePrompt) {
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

TEST(Permission, WindowListRules) {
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
