#include <IOKit/IOMessage.h>
#include <gtest/gtest.h>
#include <simmac/simmac.h>

#include <chrono>
#include <thread>

#include "kalvoscope_main.h"
#include "system/power_status.h"
#include "system/watchdog.h"
#include "support/log_capture.h"

using testing_support::LogCapture;

namespace {

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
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
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually(simmac::power_registered));
}

// Every case starts from the default machine (no acknowledgement recorded, registrations
// allowed) and awake.
class PowerMonitor : public ::testing::Test {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_F(PowerMonitor, SleepAndWakeFollowTheNotifications) {
  LogCapture log;
  start_power_thread();
  ASSERT_TRUE(simmac::post_power_message(kIOMessageCanSystemSleep, 0x11));
  ASSERT_TRUE(simmac::post_power_message(kIOMessageSystemWillSleep, 0x22));
  ASSERT_TRUE(eventually([] { return is_sys_sleep() == 1; }));
  EXPECT_TRUE(log.wait_for("kIOMessageSystemWillSleep", std::chrono::seconds(2)));
  // Both sleep requests are allowed at once, in order.
  ASSERT_TRUE(eventually([] { return simmac::power_acknowledgements().size() == 2; }));
  EXPECT_EQ(simmac::power_acknowledgements(), (std::vector<intptr_t>{0x11, 0x22}));

  ASSERT_TRUE(simmac::post_power_message(kIOMessageSystemWillPowerOn, 0x33));
  ASSERT_TRUE(simmac::post_power_message(kIOMessageSystemHasPoweredOn, 0x44));
  ASSERT_TRUE(eventually([] { return is_sys_sleep() == 0; }));
  EXPECT_TRUE(log.wait_for("kIOMessageSystemHasPoweredOn", std::chrono::seconds(2)));
  EXPECT_EQ(log.count("messageType e0000270, arg 00000011"), 1);
  EXPECT_EQ(log.count("kIOMessageCanSystemSleep"), 1);
  EXPECT_EQ(log.count("messageType e0000320, arg 00000033"), 1);
  EXPECT_EQ(simmac::power_acknowledgements().size(), 2u);  // power-on needs no answer
}

TEST_F(PowerMonitor, UnknownMessageIsOnlyLogged) {
  LogCapture log;
  start_power_thread();
  ASSERT_TRUE(simmac::post_power_message(0xE0000999u, 0x5));
  ASSERT_TRUE(log.wait_for("messageType e0000999, arg 00000005", std::chrono::seconds(2)));
  EXPECT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(is_sys_sleep(), 0);
  EXPECT_TRUE(simmac::power_acknowledgements().empty());
}

TEST_F(PowerMonitor, FailedRegistrationEndsTheThread) {
  LogCapture log;
  // A power thread of an earlier case may still listen; the failed one adds no listener.
  const bool listened_before = simmac::power_registered();
  simmac::set_power_registration_fails(true);
  std::thread power(start_power_monitor);
  power.join();  // returns instead of running a run loop
  EXPECT_TRUE(log.contains("IORegisterForSystemPower failed"));
  EXPECT_EQ(simmac::post_power_message(0xE0000999u, 1), listened_before);
}

TEST(Watchdog, BarksWhenTheCountExceedsThree) {
  LogCapture log;
  feed_watchdog();
  EXPECT_FALSE(watchdog_check());
  EXPECT_FALSE(watchdog_check());
  EXPECT_FALSE(watchdog_check());
  EXPECT_EQ(watchdog_count(), 3);  // exactly 3 at a check: no bark
  EXPECT_TRUE(watchdog_check());   // 4: bark
  EXPECT_EQ(watchdog_count(), 0);
  EXPECT_EQ(log.count("watchdog: Wang! Wang! Wang!"), 1);
  EXPECT_EQ(log.lines().at(0).level, spdlog::level::err);
}

TEST(Watchdog, FeedingKeepsItQuiet) {
  LogCapture log;
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(watchdog_check());
    if (i % 3 == 2) feed_watchdog();
  }
  EXPECT_EQ(log.count("watchdog: Wang! Wang! Wang!"), 0);
}

TEST(Watchdog, BarkOutsideTheRunningStateEndsNothing) {
  // sys_state is -1 here: exit_program does nothing.
  LogCapture log;
  for (int i = 0; i < 4; ++i) watchdog_check();
  EXPECT_EQ(log.count("watchdog: Wang! Wang! Wang!"), 1);
  EXPECT_EQ(log.count("exit program"), 0);
}

}  // namespace
