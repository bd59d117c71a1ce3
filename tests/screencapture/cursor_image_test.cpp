// The current cursor's picture and hot spot as the capture side reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "cursor_fixtures.h"
#include "screencapture/NSCVappkit.h"
#include "simmac/simmac.h"

namespace {

// The simulated machine is changed through free functions and outlives a single case, so every
// case starts with a reset; otherwise an absent or unreadable cursor would carry over.
class CurrentMouseImage : public ::testing::Test {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_F(CurrentMouseImage, TheDefaultArrowWithItsHotSpot) {
  const CursorImage cursor = Screen_Capture_GetCurrentMouseImage();
  ASSERT_NE(cursor.image, nullptr);
  EXPECT_EQ(CGImageGetWidth(cursor.image), 32u);
  EXPECT_EQ(CGImageGetHeight(cursor.image), 32u);
  EXPECT_EQ(cursor.hot_x, 2);
  EXPECT_EQ(cursor.hot_y, 2);
  // The caller owns the image it gets and has to release it once done.
  CGImageRelease(cursor.image);
}

TEST_F(CurrentMouseImage, NoCursorGivesNoImageAndAZeroHotSpot) {
  simmac::set_cursor_present(false);
  const CursorImage cursor = Screen_Capture_GetCurrentMouseImage();
  EXPECT_EQ(cursor.image, nullptr);
  EXPECT_EQ(cursor.hot_x, 0);
  EXPECT_EQ(cursor.hot_y, 0);
}

TEST_F(CurrentMouseImage, AnUndecodablePictureGivesNoImageButTheHotSpot) {
  // The hot spot (3.9, 1.1) differs from the default arrow's (2, 2), so the 3 and 1 below can only
  // come from this cursor, although its picture never decodes.
  ASSERT_TRUE(simmac::set_cursor_image(capture_test::coordinates_cursor(8, 8), {3.9, 1.1}));
  simmac::set_cursor_image_unreadable(true);
  const CursorImage cursor = Screen_Capture_GetCurrentMouseImage();
  EXPECT_EQ(cursor.image, nullptr);
  EXPECT_EQ(cursor.hot_x, 3);
  EXPECT_EQ(cursor.hot_y, 1);
}

struct HotSpotCase {
  std::string name;
  double x, y;
  int32_t want_x, want_y;
  friend void PrintTo(const HotSpotCase& c, std::ostream* os) { *os << c.name; }
};

class HotSpotTruncation : public ::testing::TestWithParam<HotSpotCase> {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_P(HotSpotTruncation, TowardZero) {
  const HotSpotCase& c = GetParam();
  ASSERT_TRUE(simmac::set_cursor_image(capture_test::coordinates_cursor(8, 8), {c.x, c.y}));
  const CursorImage cursor = Screen_Capture_GetCurrentMouseImage();
  ASSERT_NE(cursor.image, nullptr);
  // A width of 8 shows that the picture set above was read, not the default 32-pixel arrow.
  EXPECT_EQ(CGImageGetWidth(cursor.image), 8u);
  EXPECT_EQ(cursor.hot_x, c.want_x);
  EXPECT_EQ(cursor.hot_y, c.want_y);
  CGImageRelease(cursor.image);
}

// Negative values tell truncation from flooring: -1.5 gives -1, where flooring would give -2. NaN
// becomes 0 and 1e12 stops at the largest int32_t, because converting either directly to int32_t
// is undefined in C++.
INSTANTIATE_TEST_SUITE_P(
    Points, HotSpotTruncation,
    ::testing::Values(HotSpotCase{"fractions_4_7_and_4_2", 4.7, 4.2, 4, 4},
                      HotSpotCase{"just_below_one_and_whole", 0.99, 15.0, 0, 15},
                      HotSpotCase{"negative_fractions", -1.5, -0.2, -1, 0},
                      HotSpotCase{"not_a_number_and_too_large", std::nan(""), 1e12, 0,
                                  std::numeric_limits<int32_t>::max()}),
    [](const ::testing::TestParamInfo<HotSpotCase>& info) { return info.param.name; });

}  // namespace
