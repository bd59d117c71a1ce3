// Drawing the cursor into a screen image: position from the hot spot and the screen's
// origin, the sampling step of large cursor pictures, clipping at the screen's edges and
// the alpha threshold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "screencapture/CaptureScreen.h"
#include "simmac/simmac.h"
#include "cursor_fixtures.h"

namespace {

using capture_test::coordinates_cursor;
using capture_test::cursor_pixel;
using simmac::Bgra;

// Its R of 0x33 differs from the 0x80 in every coordinates_cursor pixel, so ground and cursor
// can't be mistaken for each other at any coordinate.
constexpr Bgra kGround{0x11, 0x22, 0x33, 0xFF};
// The constructor fills the whole buffer with this and then writes only the pixels, so afterwards
// it remains just in the row padding.
constexpr uint8_t kPadding = 0xEE;

// A screen image in point size with 16 bytes of padding after every row.
struct ScreenImage {
  ScreenImage(int w, int h) : width(w), height(h), bytes_per_row(w * 4 + 16), bytes(bytes_per_row * h, kPadding) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) std::memcpy(at(x, y), &kGround, 4);
  }
  // Rows are stepped by bytes_per_row, not by width x 4. Coordinates aren't checked, so x and y
  // must lie inside the image.
  uint8_t* at(int x, int y) { return &bytes[static_cast<size_t>(y) * bytes_per_row + x * 4]; }
  Bgra pixel(int x, int y) {
    const uint8_t* p = at(x, y);
    return {p[0], p[1], p[2], p[3]};
  }
  // Looks at the bytes from width x 4 up to bytes_per_row in each row; for a 64-pixel row of 272
  // bytes these are bytes 256 to 271.
  bool padding_untouched() {
    for (int y = 0; y < height; ++y)
      for (int i = width * 4; i < bytes_per_row; ++i)
        if (bytes[static_cast<size_t>(y) * bytes_per_row + i] != kPadding) return false;
    return true;
  }

  // Members are initialised in this order, and the buffer is sized from bytes_per_row and height,
  // so bytes has to stay declared after them.
  int width, height, bytes_per_row;
  std::vector<uint8_t> bytes;
};

// Point size and pixel size are equal, so no scaling enters the expected positions. Only the
// record is made: no display is added for id 7, since DrawCursor is handed the record directly.
Screen_Capture::ScreenMonitor screen_at(int x, int y, int w, int h) {
  Screen_Capture::ScreenMonitor s;
  s.id = 7;
  s.rect_width = w;
  s.rect_height = h;
  s.pixel_width = w;
  s.pixel_height = h;
  s.offset_x = x;
  s.offset_y = y;
  return s;
}

// Expected values worked out by hand: the top left of the drawn cursor in screen pixels,
// the sampling step and the drawn size, before clipping to the screen.
struct Placement {
  std::string name;
  uint32_t cursor_w, cursor_h;
  simmac::DisplayPoint hot;
  simmac::DisplayPoint location;  // global points
  int offset_x, offset_y;         // the screen's origin
  // x0 is the truncated location minus the truncated hot spot minus the screen's origin: 114 - 4 -
  // 100 = 10 for the hot spot (4.7, 4.2). It may be negative or past the edge. The drawn size is
  // the cursor's size divided by the step, rounded down, so 27 pixels at step 2 give 13.
  int x0, y0, step, drawn_w, drawn_h;
  friend void PrintTo(const Placement& p, std::ostream* os) { *os << p.name; }
};

class CursorPlacement : public ::testing::TestWithParam<Placement> {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_P(CursorPlacement, DrawsExactlyTheVisibleSampledPixels) {
  const Placement& c = GetParam();
  ASSERT_TRUE(simmac::set_cursor_image(coordinates_cursor(c.cursor_w, c.cursor_h), c.hot));
  simmac::set_cursor_position(c.location.x, c.location.y);
  const Screen_Capture::ScreenMonitor screen = screen_at(c.offset_x, c.offset_y, 64, 48);
  // The image has exactly the size of the screen record; the case with a record smaller than its
  // image is ClipsToTheScreenRecordNotToTheRowLength.
  ScreenImage image(64, 48);

  Screen_Capture::DrawCursor(screen, image.bytes.data(), image.bytes_per_row);

  // Every pixel of the screen is compared, not just the drawn area, so a stray write elsewhere
  // fails too. Parts of the placement outside the screen are never visited, which is how the
  // unclipped table values become clipped expectations.
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const bool inside = x >= c.x0 && x < c.x0 + c.drawn_w && y >= c.y0 && y < c.y0 + c.drawn_h;
      // Sampling counts from the unclipped top left. With x0 = -6 and step 4, screen column 0
      // shows cursor column (0 + 6) x 4 = 24, so clipping must skip samples and not restart at
      // cursor column 0.
      const Bgra want = inside ? cursor_pixel((x - c.x0) * c.step, (y - c.y0) * c.step) : kGround;
      ASSERT_EQ(image.pixel(x, y), want) << "at " << x << "," << y;
    }
  // A cursor at column 60 would reach column 67 if it were not clipped on the right; columns 64 to
  // 67 are exactly the 16 padding bytes.
  EXPECT_TRUE(image.padding_untouched());
}

// The hot spot is subtracted in full even when the picture is sampled: the last case has step 4
// and hot spot 8, and 102 - 8 - 100 gives -6. Truncation happens before the origin is subtracted:
// -54.7 becomes -54 and, with the origin at -64, column 10, where flooring would give 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, CursorPlacement,
    ::testing::Values(
        Placement{"small_inside", 8, 8, {0, 0}, {110, 60}, 100, 50, 10, 10, 1, 8, 8},
        Placement{"fractional_location_truncates", 8, 8, {0, 0}, {110.9, 60.99}, 100, 50, 10, 10, 1, 8, 8},
        Placement{"hot_spot_4_7_4_2_counts_as_4_4", 8, 8, {4.7, 4.2}, {114, 64}, 100, 50, 10, 10, 1, 8, 8},
        Placement{"partly_off_left_and_top", 8, 8, {0, 0}, {97, 47}, 100, 50, -3, -3, 1, 8, 8},
        Placement{"partly_off_right_and_bottom", 8, 8, {0, 0}, {160, 94}, 100, 50, 60, 44, 1, 8, 8},
        Placement{"one_column_left_on_screen", 8, 8, {0, 0}, {93, 60}, 100, 50, -7, 10, 1, 8, 8},
        Placement{"on_the_screen_to_the_left", 8, 8, {0, 0}, {20, 60}, 100, 50, -80, 10, 1, 8, 8},
        Placement{"just_past_the_right_edge", 8, 8, {0, 0}, {164, 60}, 100, 50, 64, 10, 1, 8, 8},
        Placement{"just_above_the_top_edge", 8, 8, {0, 0}, {110, 42}, 100, 50, 10, -8, 1, 8, 8},
        Placement{"screen_left_of_the_main_one", 8, 8, {0, 0}, {-54, 10}, -64, 0, 10, 10, 1, 8, 8},
        Placement{"negative_location_truncates_toward_zero", 8, 8, {0, 0}, {-54.7, 10}, -64, 0, 10, 10, 1, 8, 8},
        Placement{"image_17x23_drawn_at_full_size", 17, 23, {0, 0}, {110, 60}, 100, 50, 10, 10, 1, 17, 23},
        Placement{"image_26x26_still_full_size", 26, 26, {0, 0}, {110, 55}, 100, 50, 10, 5, 1, 26, 26},
        Placement{"image_27x27_every_second_pixel", 27, 27, {0, 0}, {110, 60}, 100, 50, 10, 10, 2, 13, 13},
        Placement{"image_32x32_drawn_16x16", 32, 32, {0, 0}, {110, 60}, 100, 50, 10, 10, 2, 16, 16},
        Placement{"image_64x64_drawn_16x16", 64, 64, {0, 0}, {110, 60}, 100, 50, 10, 10, 4, 16, 16},
        Placement{"image_40x20_by_its_larger_side", 40, 20, {0, 0}, {110, 60}, 100, 50, 10, 10, 2, 20, 10},
        Placement{"large_image_partly_off_the_corner", 64, 64, {8, 8}, {102, 52}, 100, 50, -6, -6, 4, 16, 16}),
    [](const ::testing::TestParamInfo<Placement>& info) { return info.param.name; });

class DrawCursor : public ::testing::Test {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_F(DrawCursor, OnlyPixelsWithAlphaAbove128AreCopiedUnblended) {
  simmac::Picture cursor;
  cursor.width = 4;
  cursor.height = 1;
  // Four pixels in a row with alphas 0, 128, 129 and 255, so the two middle ones sit on either
  // side of the threshold.
  cursor.bgra = {1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 129, 10, 11, 12, 255};
  ASSERT_TRUE(simmac::set_cursor_image(cursor, {0, 0}));
  // Decoded B, G, R, A with straight colour, so the stored bytes are the picture's own.
  ASSERT_TRUE(simmac::set_cursor_image_format({kCGImageAlphaFirst | kCGBitmapByteOrder32Little, 8, 16}));
  // With a zero hot spot and a zero origin the four cursor pixels land in columns 10 to 13 of row
  // 10.
  simmac::set_cursor_position(10, 10);
  ScreenImage image(32, 32);
  Screen_Capture::DrawCursor(screen_at(0, 0, 32, 32), image.bytes.data(), image.bytes_per_row);
  EXPECT_EQ(image.pixel(10, 10), kGround) << "alpha 0";
  EXPECT_EQ(image.pixel(11, 10), kGround) << "alpha 128";
  EXPECT_EQ(image.pixel(12, 10), (Bgra{7, 8, 9, 129})) << "alpha 129: the cursor's four bytes as they are";
  EXPECT_EQ(image.pixel(13, 10), (Bgra{10, 11, 12, 255}));
}

TEST_F(DrawCursor, NoCursorOrAnUnreadablePictureLeavesTheImageAlone) {
  simmac::set_cursor_position(10, 10);
  // One flag drives both cases: false removes the cursor, true keeps it but makes its picture
  // unreadable.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    simmac::set_cursor_present(present);
    simmac::set_cursor_image_unreadable(present);
    ScreenImage image(32, 32);
    // The copy includes the row padding, so the comparison below covers every byte of the buffer.
    const std::vector<uint8_t> before = image.bytes;
    Screen_Capture::DrawCursor(screen_at(0, 0, 32, 32), image.bytes.data(), image.bytes_per_row);
    EXPECT_EQ(image.bytes, before);
  }
}

TEST_F(DrawCursor, ClipsToTheScreenRecordNotToTheRowLength) {
  // A record narrower than the image's rows: columns at and beyond rect_width stay as they
  // were even though the rows are long enough to hold them.
  ASSERT_TRUE(simmac::set_cursor_image(coordinates_cursor(8, 8), {0, 0}));
  // The 8-pixel cursor spans 28 to 35 in both directions, but the record ends at 32. Pixel (31,
  // 31) is therefore the last one drawn and shows cursor pixel (3, 3), while column 32 and row 32
  // exist in the 40 x 40 image and must keep the ground.
  simmac::set_cursor_position(28, 28);
  ScreenImage image(40, 40);
  Screen_Capture::DrawCursor(screen_at(0, 0, 32, 32), image.bytes.data(), image.bytes_per_row);
  EXPECT_EQ(image.pixel(31, 31), cursor_pixel(3, 3));
  EXPECT_EQ(image.pixel(32, 31), kGround);
  EXPECT_EQ(image.pixel(31, 32), kGround);
}

}  // namespace
