// Rectangle helpers, the 32 x 32 idle tile, and the leaky bucket that chooses between JPEG
// and YUV 4:2:2 packages: thresholds at two frames' worth of changes, the drain over time
// (ten frames' worth a second, truncated), the clamp at twenty frames' worth, the 18-frame
// level after a switch to JPEG, the wrap of the 32-bit millisecond clock, the log lines.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "common/devdrv/change_tracking.h"
#include "support/log_capture.h"

namespace {

using Screen_Capture::ImageRect;

// ---- Rectangle helpers --------------------------------------------------------------------

TEST(ChangeRectHelpers, EmptyMeansNoPixel) {
  struct Row {
    const char* name;
    ImageRect rect;
    bool empty;
  };
  const Row rows[] = {
      {"cleared_form", ImageRect(100, 70, 0, 0), true},
      {"creation_value", ImageRect(0, 0, 0, 0), true},
      {"zero_width", ImageRect(5, 5, 5, 9), true},
      {"zero_height", ImageRect(5, 9, 8, 9), true},
      {"one_pixel", ImageRect(5, 9, 6, 10), false},
      {"full_form", ImageRect(0, 0, 100, 70), false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsClearedRect(r.rect), r.empty) << r.name;
}

TEST(ChangeRectHelpers, ClearedFormIsNeutralAndFullFormCoversEverything) {
  ImageRect cleared, full;
  ClearRect(cleared, 100, 70);
  FullRect(full, 100, 70);
  EXPECT_TRUE(IsClearedRect(cleared));
  EXPECT_FALSE(IsClearedRect(full));
  const ImageRect inside[] = {ImageRect(0, 0, 1, 1), ImageRect(99, 69, 100, 70),
                              ImageRect(10, 20, 30, 40), ImageRect(0, 0, 100, 70)};
  for (const ImageRect& r : inside) {
    EXPECT_EQ(CombineRects(cleared, r), r);
    EXPECT_EQ(CombineRects(r, cleared), r);
    EXPECT_EQ(CombineRects(full, r), full);
  }
  // Two boxes give the box around both.
  EXPECT_EQ(CombineRects(ImageRect(10, 50, 20, 60), ImageRect(40, 5, 45, 8)),
            ImageRect(10, 5, 45, 60));
}

// ---- The idle tile ------------------------------------------------------------------------

TEST(IdleTile, WalksTheFrameRowByRowAndCutsAtItsEdges) {
  struct Row {
    const char* name;
    int32_t width, height;
    uint32_t n;
    ImageRect tile;
  };
  const Row rows[] = {
      // 100 x 70: 4 columns, 3 rows of tiles.
      {"first", 100, 70, 0, ImageRect(0, 0, 32, 32)},
      {"end_of_first_row_cut", 100, 70, 3, ImageRect(96, 0, 100, 32)},
      {"second_row", 100, 70, 5, ImageRect(32, 32, 64, 64)},
      {"last_cut_both_ways", 100, 70, 11, ImageRect(96, 64, 100, 70)},
      {"starts_again", 100, 70, 12, ImageRect(0, 0, 32, 32)},
      {"largest_count", 100, 70, UINT32_MAX, ImageRect(96, 0, 100, 32)},  // 2^32-1 = 12k + 3
      {"one_tile_frame", 32, 32, 7, ImageRect(0, 0, 32, 32)},
      {"smaller_than_a_tile", 5, 3, 1, ImageRect(0, 0, 5, 3)},
      {"widest_frame_last_column", INT32_MAX, 1, (1u << 26) - 1,
       ImageRect(INT32_MAX - 31, 0, INT32_MAX, 1)},
  };
  for (const Row& r : rows) {
    ImageRect tile(-1, -1, -1, -1);
    EXPECT_TRUE(Insert32x32Rect(tile, r.width, r.height, r.n)) << r.name;
    EXPECT_EQ(tile, r.tile) << r.name;
  }
}

TEST(IdleTile, NoTileOfAFrameWithoutPixels) {
  for (auto [w, h] : {std::pair{0, 70}, std::pair{100, 0}, std::pair{-32, 32}}) {
    ImageRect tile(1, 2, 3, 4);
    EXPECT_FALSE(Insert32x32Rect(tile, w, h, 3)) << w << "x" << h;
    EXPECT_TRUE(IsClearedRect(tile)) << w << "x" << h;
  }
}

// ---- Encoding choice ----------------------------------------------------------------------

// One output frame is 1000 units (32 000 pixels); two units' worth of changed pixels is
// 2000 * 32 = 64 000.
constexpr int32_t kUnit = 1000;
constexpr int32_t kPixelsPerUnit = 32;

EncodingBucket bucket(int32_t mode, int32_t level, uint32_t level_time) {
  EncodingBucket b;
  b.encode_auto = true;
  b.level_unit = kUnit;
  b.mode = mode;
  b.level = level;
  b.level_time = level_time;
  return b;
}

struct BucketCase {
  const char* name;
  EncodingBucket before;
  int32_t changed;
  uint32_t now;
  EncodingSwitch result;
  int32_t mode_after;
  int32_t level_after;
};

TEST(EncodingChoice, SwitchesOnlyStrictlyPastTwoFramesWorth) {
  const BucketCase cases[] = {
      {"yuv_exactly_two_units_stays", bucket(kEncodingYuv422, 0, 500), 2 * kUnit * kPixelsPerUnit,
       500, EncodingSwitch::kNone, kEncodingYuv422, 2 * kUnit},
      {"yuv_just_above_goes_jpeg_at_18_units", bucket(kEncodingYuv422, 2 * kUnit, 500),
       kPixelsPerUnit, 500, EncodingSwitch::kToJpeg, kEncodingJpeg, 18 * kUnit},
      {"yuv_pixels_below_a_unit_do_not_count", bucket(kEncodingYuv422, 2 * kUnit, 500),
       kPixelsPerUnit - 1, 500, EncodingSwitch::kNone, kEncodingYuv422, 2 * kUnit},
      {"jpeg_exactly_two_units_stays", bucket(kEncodingJpeg, 2 * kUnit, 500), 0, 500,
       EncodingSwitch::kNone, kEncodingJpeg, 2 * kUnit},
      {"jpeg_just_below_goes_yuv", bucket(kEncodingJpeg, 2 * kUnit - 1, 500), 0, 500,
       EncodingSwitch::kToYuv422, kEncodingYuv422, 2 * kUnit - 1},
      {"clamped_at_twenty_units", bucket(kEncodingJpeg, 19 * kUnit, 500),
       5 * kUnit * kPixelsPerUnit, 500, EncodingSwitch::kNone, kEncodingJpeg, 20 * kUnit},
      {"negative_count_adds_nothing", bucket(kEncodingJpeg, 5 * kUnit, 500), -64000, 500,
       EncodingSwitch::kNone, kEncodingJpeg, 5 * kUnit},
      {"unset_mode_goes_jpeg", bucket(0, 3 * kUnit, 500), 0, 500, EncodingSwitch::kToJpeg,
       kEncodingJpeg, 18 * kUnit},
  };
  for (const BucketCase& c : cases) {
    EncodingBucket b = c.before;
    EXPECT_EQ(UpdateEncodingMode(b, c.changed, c.now, 1, 0), c.result) << c.name;
    EXPECT_EQ(b.mode, c.mode_after) << c.name;
    EXPECT_EQ(b.level, c.level_after) << c.name;
    EXPECT_EQ(b.level_time, c.now) << c.name;
  }
}

TEST(EncodingChoice, DrainsTenFramesWorthPerSecond) {
  struct Row {
    const char* name;
    uint32_t start, now;
    int32_t level_after;
    EncodingSwitch result;
  };
  // From 18 units in JPEG mode, without changes.
  const Row rows[] = {
      {"no_time_no_drain", 1000, 1000, 18 * kUnit, EncodingSwitch::kNone},
      {"one_second_drains_ten_units", 1000, 2000, 8 * kUnit, EncodingSwitch::kNone},
      {"1600_ms_reach_exactly_two_units", 1000, 2600, 2 * kUnit, EncodingSwitch::kNone},
      {"1601_ms_fall_below_and_switch", 1000, 2601, 2 * kUnit - 10, EncodingSwitch::kToYuv422},
      {"long_idle_empties_the_bucket", 1000, 60000, 0, EncodingSwitch::kToYuv422},
      // The low 32 bits of the clock wrap: 0xFFFFFC18 to 0x000003E8 is 2000 ms.
      {"clock_wrap_is_2000_ms", 0xFFFFFC18u, 0x3E8u, 0, EncodingSwitch::kToYuv422},
      {"clock_wrap_short_step", 0xFFFFFF9Cu, 0x64u, 18 * kUnit - 2000, EncodingSwitch::kNone},
  };
  for (const Row& r : rows) {
    EncodingBucket b = bucket(kEncodingJpeg, 18 * kUnit, r.start);
    EXPECT_EQ(UpdateEncodingMode(b, 0, r.now, 1, 0), r.result) << r.name;
    EXPECT_EQ(b.level, r.level_after) << r.name;
  }
}

TEST(EncodingChoice, DrainIsTruncatedToWholeUnits) {
  // 99 units a frame: 1 ms drains 0.99 units (none), 101 ms 99.99 units (99).
  EncodingBucket b = bucket(kEncodingJpeg, 5000, 0);
  b.level_unit = 99;
  UpdateEncodingMode(b, 0, 1, 1, 0);
  EXPECT_EQ(b.level, 1980);  // clamped to 20 units first, nothing drained
  UpdateEncodingMode(b, 0, 102, 1, 0);
  EXPECT_EQ(b.level, 1980 - 99);
}

TEST(EncodingChoice, DrainIsTakenAfterTheNewChangesAreAdded) {
  // An empty bucket, 2.5 frames of changes, 100 ms (one frame) of drain: 1.5 frames, so
  // no switch; draining the empty bucket first would have kept all 2.5 and switched.
  EncodingBucket b = bucket(kEncodingYuv422, 0, 0);
  EXPECT_EQ(UpdateEncodingMode(b, 2500 * kPixelsPerUnit, 100, 1, 0), EncodingSwitch::kNone);
  EXPECT_EQ(b.level, 1500);
  EXPECT_EQ(b.mode, kEncodingYuv422);
}

TEST(EncodingChoice, ALargeOutputDrainsWithoutOverflow) {
  // 3840 x 2160 output: 259200 units; 10 s of drain is 25.9 million units, far more than
  // the bucket holds, and unit * 10 * elapsed exceeds 32 bits long before that.
  EncodingBucket b = bucket(kEncodingJpeg, 18 * 259200, 0);
  b.level_unit = 259200;
  EXPECT_EQ(UpdateEncodingMode(b, 0, 1000, 1, 0), EncodingSwitch::kNone);
  EXPECT_EQ(b.level, 8 * 259200);
  EXPECT_EQ(UpdateEncodingMode(b, 0, 4000000000u, 1, 0), EncodingSwitch::kToYuv422);
  EXPECT_EQ(b.level, 0);
}

TEST(EncodingChoice, WithoutAutomaticChoiceNothingMoves) {
  EncodingBucket b = bucket(kEncodingYuv422, 5, 123);
  b.encode_auto = false;
  const EncodingBucket before = b;
  EXPECT_EQ(UpdateEncodingMode(b, 100 * kUnit * kPixelsPerUnit, 99999, 1, 0), EncodingSwitch::kNone);
  EXPECT_EQ(b.level, before.level);
  EXPECT_EQ(b.level_time, before.level_time);
  EXPECT_EQ(b.mode, before.mode);
}

TEST(EncodingChoice, WithoutAnOutputSizeNeverSwitches) {
  for (int32_t unit : {0, -5}) {
    EncodingBucket b = bucket(kEncodingYuv422, 0, 0);
    b.level_unit = unit;
    EXPECT_EQ(UpdateEncodingMode(b, 1 << 30, 10, 1, 0), EncodingSwitch::kNone) << unit;
    EXPECT_EQ(b.mode, kEncodingYuv422) << unit;
    EXPECT_EQ(b.level, 0) << unit;
  }
}

TEST(EncodingChoice, LogsEachSwitchWithDisplayLevelAndCount) {
  testing_support::LogCapture log;
  // Into JPEG with more than the bucket holds: the line gives the clamped level, 20 units.
  EncodingBucket b = bucket(kEncodingYuv422, 0, 0);
  ASSERT_EQ(UpdateEncodingMode(b, 30 * kUnit * kPixelsPerUnit, 0, 7, 42), EncodingSwitch::kToJpeg);
  // Back out after 1601 ms without changes.
  ASSERT_EQ(UpdateEncodingMode(b, 0, 1601, 7, 43), EncodingSwitch::kToYuv422);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[7] Encode mode change to JPEG mode, level = 20000 @ 42",
                             "[7] Encode mode change to YUV422 mode, level = 1990, @ 43",
                         }));
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, spdlog::level::info);

  // No switch, no line.
  log.clear();
  UpdateEncodingMode(b, 10 * kPixelsPerUnit, 1601, 7, 44);  // 1990 + 10 = two units
  EXPECT_TRUE(log.texts().empty());
}

// Whether a count still growing can be applied later: only when no count from this one up
// switches, which must agree with what UpdateEncodingMode then does.
TEST(EncodingChoice, ModeKeptForACountMeansNoLargerCountSwitches) {
  struct Row {
    const char* name;
    EncodingBucket before;
    int32_t changed;
    uint32_t now;
    bool kept;
  };
  EncodingBucket manual = bucket(kEncodingYuv422, 0, 0);
  manual.encode_auto = false;
  const Row rows[] = {
      {"automatic_choice_off", manual, 0, 1000, true},
      {"jpeg_level_stays_above_two_units", bucket(kEncodingJpeg, 18 * kUnit, 1000), 0, 1500, true},
      {"jpeg_exactly_two_units", bucket(kEncodingJpeg, 18 * kUnit, 1000), 0, 2600, true},
      {"jpeg_falls_below_two_units", bucket(kEncodingJpeg, 18 * kUnit, 1000), 0, 2601, false},
      {"jpeg_kept_by_the_count_itself", bucket(kEncodingJpeg, 18 * kUnit, 1000), 10 * kPixelsPerUnit, 2601,
       true},
      {"yuv_may_switch_with_more", bucket(kEncodingYuv422, 0, 1000), 0, 1000, false},
      {"unset_mode", bucket(0, 0, 1000), 0, 1000, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(EncodingModeKeptFor(r.before, r.changed, r.now), r.kept) << r.name;
    if (!r.kept) continue;
    for (int32_t more : {0, 1, kPixelsPerUnit, kUnit * kPixelsPerUnit, 40 * kUnit * kPixelsPerUnit}) {
      EncodingBucket b = r.before;
      EXPECT_EQ(UpdateEncodingMode(b, r.changed + more, r.now, 1, 0), EncodingSwitch::kNone)
          << r.name << " + " << more;
    }
  }
}

}  // namespace
