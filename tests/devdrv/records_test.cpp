// The timing record's byte format and the two values derived from it.
#include <gtest/gtest.h>

#include <cstring>

#include "common/devdrv/kalvoscope_records.h"

namespace {

_MISCTIMING_T timing(uint16_t w, uint16_t h, uint16_t refresh) {
  _MISCTIMING_T t{};
  t.hactive = w;
  t.vactive = h;
  t.refresh = refresh;
  return t;
}

TEST(TimingRecord, WholeHertzRoundsToTheNearestHertz) {
  struct Row { const char* name; uint16_t refresh; int32_t hz; };
  const Row rows[] = {
      {"ntsc_59_94", 5994, 60}, {"film_23_97", 2397, 24}, {"just_below_half", 5049, 50},
      {"exactly_half_rounds_up", 5050, 51}, {"zero", 0, 0}, {"largest", 65535, 655},
  };
  for (const Row& r : rows) EXPECT_EQ(timing_whole_hz(timing(1, 1, r.refresh)), r.hz) << r.name;
}

TEST(TimingRecord, PixelRateIsActiveAreaTimesWholeHertz) {
  EXPECT_EQ(timing_pix_rate(timing(1920, 1080, 6000)), 124416000);
  EXPECT_EQ(timing_pix_rate(timing(3840, 2160, 6000)), 497664000);
  EXPECT_EQ(timing_pix_rate(timing(720, 480, 5994)), 20736000);
  EXPECT_EQ(timing_pix_rate(timing(1920, 1080, 2397)), 1920 * 1080 * 24);
}

// Sizes and rates from outside beyond 32 bits keep their exact value, so they keep their
// order: 16384 x 16384 at 60 Hz sorts above 1024 x 768, not below it.
TEST(TimingRecord, PixelRateIsExactBeyondThirtyTwoBits) {
  EXPECT_EQ(timing_pix_rate(timing(16384, 16384, 6000)), int64_t{16384} * 16384 * 60);
  EXPECT_GT(timing_pix_rate(timing(16384, 16384, 6000)), timing_pix_rate(timing(1024, 768, 6000)));
  EXPECT_EQ(timing_pix_rate(timing(3840, 2160, 65535)), int64_t{3840} * 2160 * 655);
  EXPECT_EQ(timing_pix_rate(timing(65535, 65535, 65535)), int64_t{65535} * 65535 * 655);
}

TEST(TimingRecord, ByteLayoutIsTwentyTwoPackedLittleEndianBytes) {
  ASSERT_EQ(sizeof(_MISCTIMING_T), 22u);
  _MISCTIMING_T t{};
  t.vic = 0x81;
  t.flags = 0x07;
  t.htotal = 0x0898;  // 2200
  t.vtotal = 0x0465;
  t.hactive = 0x0780;
  t.vactive = 0x0438;
  t.clk = 0x3A02;
  t.refresh = 0x1770;
  t.hstart = 0x00C0;
  t.vstart = 0x0029;
  t.hsync_width = 0x002C;
  t.vsync_width = 0x0005;
  uint8_t bytes[22];
  std::memcpy(bytes, &t, sizeof bytes);
  const uint8_t expected[22] = {0x81, 0x07, 0x98, 0x08, 0x65, 0x04, 0x80, 0x07, 0x38, 0x04, 0x02,
                                0x3A, 0x70, 0x17, 0xC0, 0x00, 0x29, 0x00, 0x2C, 0x00, 0x05, 0x00};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));

  // And back: bytes as the adapter's flash holds them read into a record.
  _MISCTIMING_T back{};
  std::memcpy(&back, expected, sizeof back);
  EXPECT_EQ(back.htotal, 2200);
  EXPECT_EQ(back.vsync_width, 5);
}

TEST(TimingRecord, ListHoldsSixtyFourSlots) {
  EDID_PARAM p{};
  EXPECT_EQ(sizeof(p.timing) / sizeof(p.timing[0]), 64u);
  EXPECT_EQ(kEdidMaxTimings, 63);
  EXPECT_EQ(sizeof(p.name), 20u);
}

}  // namespace
