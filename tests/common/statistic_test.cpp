/*
 * Checks the counters and the text dump of ZTStatistic by passing chosen millisecond times to
 * dump_at and comparing the captured log lines. The tests that count use a fresh local instance,
 * so nothing carries over between them.
 */
#include "common/statistic/statistic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "support/log_capture.h"

using testing_support::LogCapture;

namespace {

TEST(Statistic, NamesArePaddedToTwentyThreeCharacters) {
  for (const auto& name : STAT_STR) EXPECT_EQ(std::strlen(name), 23u) << name;
  EXPECT_STREQ(STAT_STR[DISPLAY_UNEXPECT_WORKER], "DISPLAY_UNEXPECT_WORKER");
  // USB_SENT has 8 characters and gets 15 spaces; DISPLAY_UNEXPECT_WORKER fills all 23 itself.
  EXPECT_STREQ(STAT_STR[USB_SENT], "USB_SENT               ");
  EXPECT_STREQ(STAT_STR[SCREEN_ERROR], "SCREEN_ERROR           ");
}

TEST(Statistic, EmptyDumpIsOneLine) {
  ZTStatistic stat;
  EXPECT_EQ(ZTStatistic::GetInstance(), &stat);
  LogCapture log;
  stat.dump_at(1000);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Statistic--"});
}

TEST(Statistic, CounterLinesAndIndexBounds) {
  ZTStatistic stat;
  for (int i = 0; i < 12; ++i) stat.stat_inc(USB_SENT);
  stat.stat_inc(SCREEN_CHANGED);
  // The expected dump has no line for 19 or -1, so both indexes must be ignored.
  stat.stat_inc(19);
  stat.stat_inc(-1);
  LogCapture log;
  stat.dump_at(1000);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Statistic--", "SCREEN_CHANGED          - 1",
                                                   "USB_SENT                - 12"}));
}

TEST(Statistic, RateNeedsAPreviousDumpThatSawAPackage) {
  ZTStatistic stat;
  LogCapture log;
  stat.dump_at(10'000);  // first dump: never a rate
  stat.stat_inc(USB_SENT);
  stat.dump_at(20'000);  // previous dump saw 0 packages: no rate yet
  EXPECT_EQ(log.count_containing("Frame Rate"), 0);
  for (int i = 0; i < 3000; ++i) stat.stat_inc(USB_SENT);
  stat.dump_at(80'000);  // 3000 packages in 60 s
  EXPECT_EQ(log.count("Frame Rate --- 50.0"), 1);
}

TEST(Statistic, RateAcrossTheThirtyTwoBitWrapOfTheClock) {
  ZTStatistic stat;
  LogCapture log;
  // Gives the first dump a package, so that the wrapped clock is the one reason left for a missing
  // rate.
  stat.stat_inc(USB_SENT);
  stat.dump_at(0xFFFFF000u);
  for (int i = 0; i < 100; ++i) stat.stat_inc(USB_SENT);
  // The clock wrapped: the last dump time is not below now, so no rate line is written.
  stat.dump_at(0x00000F9Fu);
  EXPECT_EQ(log.count_containing("Frame Rate"), 0);
  for (int i = 0; i < 100; ++i) stat.stat_inc(USB_SENT);
  // The dump after the wrap must still have stored its time and count: 100 packages over the next
  // 2000 ms make 50.0.
  stat.dump_at(0x00000F9Fu + 2000);
  EXPECT_EQ(log.count("Frame Rate --- 50.0"), 1);
}

TEST(Statistic, ConcurrentIncrementsAreNotLost) {
  ZTStatistic stat;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) stat.stat_inc(FRAME_GENERATED);
    });
  // Joining first makes the total final: 8 threads times 100000 is 800000, and a lost update would
  // leave it lower.
  for (auto& t : threads) t.join();
  EXPECT_EQ(stat.value(FRAME_GENERATED), 800000u);
}

}  // namespace
