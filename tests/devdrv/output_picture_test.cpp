// Placement of a frame in the output picture: the change-rectangle mapping (hand-computed
// rows), the rotation of rectangles and pictures, the MCU grid and the partial-update test,
// and the composition by copy, box-filter scaling and rotation into the work buffer.
#include "common/devdrv/output_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using devdrv::FrameGeometry;
using Screen_Capture::ImageRect;

// 4:3 input fitted into a 16:9 output.
const FrameGeometry k1024In1920{1024, 768, 1440, 1080, 1920, 1080};

// Each offset is half the space the image leaves free in the output: (1920 - 1440) / 2 = 240
// across and (1024 - 720) / 2 = 152 down. An axis the image fills has offset 0.
TEST(FrameGeometryTest, CentringOffsets) {
  EXPECT_EQ(k1024In1920.dx(), 240);
  EXPECT_EQ(k1024In1920.dy(), 0);
  const FrameGeometry letterbox{1280, 720, 1280, 720, 1280, 1024};
  EXPECT_EQ(letterbox.dx(), 0);
  EXPECT_EQ(letterbox.dy(), 152);
}

struct MapCase {
  const char* name;
  FrameGeometry geometry;
  // In input pixels, with right and bottom exclusive; it may be empty or reach past the frame.
  ImageRect input;
  // In output pixels, so the scaling, the outward rounding and the centring offset are all
  // included.
  ImageRect expected;
};

// ScaledAndCentred by hand: the scale is 1440 / 1024 = 1.40625, so x 100..200 becomes
// 140.6..281.25, widened to 140..284 on a grid of four, then moved by 240 to 380..524. Rows
// 100..150 become 140.6..210.9, widened to the even 140..212. Geometry that cannot be used gives
// the default rectangle, as an empty change does.
const MapCase kMapCases[] = {
    {"OnePixelAtOrigin", k1024In1920, ImageRect(0, 0, 1, 1), ImageRect(240, 0, 244, 2)},
    {"ScaledAndCentred", k1024In1920, ImageRect(100, 100, 200, 150), ImageRect(380, 140, 524, 212)},
    {"WholeInputIsTheImage", k1024In1920, ImageRect(0, 0, 1024, 768), ImageRect(240, 0, 1680, 1080)},
    {"ClippedToTheInputFirst", k1024In1920, ImageRect(-50, -50, 5000, 5000),
     ImageRect(240, 0, 1680, 1080)},
    {"RoundedOutwardsToFourAndTwo", {1920, 1080, 1920, 1080, 1920, 1080}, ImageRect(5, 3, 7, 5),
     ImageRect(4, 2, 8, 6)},
    {"RightClampedToAnOutputNotOnFour", {1366, 768, 1366, 768, 1366, 768},
     ImageRect(1361, 700, 1366, 768), ImageRect(1360, 700, 1366, 768)},
    {"BottomClampedToAnOddOutputHeight", {1024, 767, 1024, 767, 1024, 767},
     ImageRect(0, 766, 4, 767), ImageRect(0, 766, 4, 767)},
    {"Letterboxed", {1280, 720, 1280, 720, 1280, 1024}, ImageRect(10, 11, 20, 21),
     ImageRect(8, 162, 20, 174)},
    {"EmptyInputRect", k1024In1920, ImageRect(10, 10, 10, 20), ImageRect()},
    {"RectOutsideTheFrame", k1024In1920, ImageRect(2000, 0, 2100, 10), ImageRect()},
    {"ImageLargerThanOutput", {1024, 768, 2000, 1080, 1920, 1080}, ImageRect(0, 0, 1, 1), ImageRect()},
    {"ZeroInputSize", {0, 768, 1440, 1080, 1920, 1080}, ImageRect(0, 0, 1, 1), ImageRect()},
};

class MapChangeRectTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapChangeRectTest, InputPixelsToOutputPixels) {
  const MapCase& c = GetParam();
  EXPECT_EQ(devdrv::map_change_rect(c.geometry, c.input), c.expected);
}

// The name field becomes part of the test name, so it must be unique in the table and hold letters
// and digits without spaces.
INSTANTIATE_TEST_SUITE_P(Rects, MapChangeRectTest, ::testing::ValuesIn(kMapCases),
                         [](const auto& info) { return info.param.name; });

// Turning by 180 degrees mirrors both axes and swaps the edges: left is 1920 - 524 = 1396, right
// 1920 - 380 = 1540, top 1080 - 212 = 868, bottom 1080 - 140 = 940. The grid step then widens
// outwards to multiples of 16 across and 8 down, so 1396 drops to 1392 and 1540 rises to 1552.
TEST(PackageRectTest, RotationMcuGridAndTheFirstTwoFrames) {
  const ImageRect input(100, 100, 200, 150);
  EXPECT_EQ(devdrv::package_rect(k1024In1920, input, 2, false), ImageRect(380, 140, 524, 212));
  const ImageRect rotated = devdrv::package_rect(k1024In1920, input, 2, true);
  EXPECT_EQ(rotated, ImageRect(1396, 868, 1540, 940));
  EXPECT_EQ(devdrv::align_to_mcu_grid(rotated), ImageRect(1392, 864, 1552, 944));
  // A rectangle already on the grid must not grow by another unit.
  EXPECT_EQ(devdrv::align_to_mcu_grid(ImageRect(16, 8, 32, 16)), ImageRect(16, 8, 32, 16));
  // Frame counts 0 and 1 give the whole output whatever changed, and the turn makes no difference
  // to a full rectangle.
  for (uint32_t frame_count : {0u, 1u}) {
    for (bool turn : {false, true}) {
      EXPECT_EQ(devdrv::package_rect(k1024In1920, input, frame_count, turn),
                ImageRect(0, 0, 1920, 1080));
    }
  }
  // Mirroring the edges of an empty rectangle without a check would give 1920, 1080 for both
  // corners, which no longer equals the default rectangle. Count 5 keeps clear of the full-output
  // rule for the first frames.
  EXPECT_EQ(devdrv::package_rect(k1024In1920, ImageRect(), 5, true), ImageRect())
      << "an empty change stays empty when turned";
}

struct PartialCase {
  const char* name;
  // Already widened to the MCU grid, in output pixels.
  ImageRect mcu_rect;
  int32_t width, height;
  bool partial;
};

class PartialUpdateTest : public ::testing::TestWithParam<PartialCase> {};

// Half of 1920 x 1080 is 1,036,800 pixels. 540 full rows are exactly that and are refused, while
// 536 rows are 1,029,120 and pass. 1366 is 85 x 16 + 6, so even a tiny rectangle is refused there;
// 1080 is not a multiple of 16 either, yet passes, so the sixteen concerns the width.
TEST_P(PartialUpdateTest, StrictlyUnderHalfOfAnOutputOnSixteen) {
  const PartialCase& c = GetParam();
  EXPECT_EQ(devdrv::wants_partial_jpeg_update(c.mcu_rect, c.width, c.height), c.partial);
}

INSTANTIATE_TEST_SUITE_P(
    Rects, PartialUpdateTest,
    ::testing::Values(PartialCase{"ExactlyHalf", ImageRect(0, 0, 1920, 540), 1920, 1080, false},
                      PartialCase{"OneMcuRowUnderHalf", ImageRect(0, 0, 1920, 536), 1920, 1080, true},
                      PartialCase{"SmallRect", ImageRect(1392, 864, 1552, 944), 1920, 1080, true},
                      PartialCase{"WholeOutput", ImageRect(0, 0, 1920, 1080), 1920, 1080, false},
                      PartialCase{"Width1366NeverPartial", ImageRect(0, 0, 16, 8), 1366, 768, false},
                      PartialCase{"EmptyRect", ImageRect(16, 8, 16, 8), 1920, 1080, false}),
    [](const auto& info) { return info.param.name; });

// Pixel i carries the value i, so every move is visible.
std::vector<uint8_t> numbered(int width, int height) {
  // The cast comes first so that the product is computed in size_t and not in int.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size() / 4; ++i) {
    // Multiplying by an odd constant modulo 2^32 is one to one, so no two pixels of a picture
    // share a value. The index also reaches the high bytes, which makes a mix-up of bytes within a
    // pixel visible. Pixel 0 stays 0.
    const uint32_t v = static_cast<uint32_t>(i) * 2654435761u;
    std::memcpy(&pixels[i * 4], &v, 4);
  }
  return pixels;
}
// Reads the four bytes in the same native order in which numbered() stored them; memcpy avoids
// alignment and aliasing trouble on a byte buffer.
uint32_t pixel(const std::vector<uint8_t>& p, size_t i) {
  uint32_t v;
  std::memcpy(&v, &p[i * 4], 4);
  return v;
}

struct RotateCase {
  const char* name;
  int width, height;
};

class Rotate180Test : public ::testing::TestWithParam<RotateCase> {};

// Runs the in-place turn and the copying turn on the same source and holds both to the same rule.
// In a 3 x 3 picture n is 9, so pixel 0 goes to 8 and the middle pixel 4 stays where it is.
TEST_P(Rotate180Test, PixelIGoesToNMinusOneMinusI) {
  const RotateCase& c = GetParam();
  const auto source = numbered(c.width, c.height);
  const size_t n = static_cast<size_t>(c.width) * c.height;

  auto in_place = source;
  devdrv::rotate180_rgba(in_place.data(), c.width, c.height);
  // Eight marker bytes follow the picture, so a write past its end shows up.
  std::vector<uint8_t> copied(source.size() + 8, 0xEE);
  devdrv::rotate180_rgba_diff(source.data(), copied.data(), c.width, c.height);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(pixel(in_place, n - 1 - i), pixel(source, i)) << i;
    ASSERT_EQ(pixel(copied, n - 1 - i), pixel(source, i)) << i;
  }
  EXPECT_TRUE(std::all_of(copied.end() - 8, copied.end(), [](uint8_t b) { return b == 0xEE; }));
  // A second turn sends n - 1 - i back to i, so the source must come back byte for byte.
  devdrv::rotate180_rgba(in_place.data(), c.width, c.height);
  EXPECT_EQ(in_place, source);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Rotate180Test,
                         ::testing::Values(RotateCase{"OnePixel", 1, 1}, RotateCase{"ThreeInARow", 3, 1},
                                           RotateCase{"OddSquare3x3", 3, 3}, RotateCase{"Odd5x7", 5, 7},
                                           RotateCase{"Even4x2", 4, 2},
                                           RotateCase{"Output1366x768", 1366, 768}),
                         [](const auto& info) { return info.param.name; });

TEST(Rotate180Test, ThreePixelsByHandAndSameBufferForDiff) {
  std::vector<uint8_t> row{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
  devdrv::rotate180_rgba(row.data(), 3, 1);
  EXPECT_EQ(row, (std::vector<uint8_t>{3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1}));
  // Source and destination are the same buffer here, so the function must not read a pixel it has
  // already overwritten. The turn restores the original order.
  devdrv::rotate180_rgba_diff(row.data(), row.data(), 3, 1);
  EXPECT_EQ(row, (std::vector<uint8_t>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
  // A zero width or a null buffer must be a no-op, which the unchanged row confirms.
  devdrv::rotate180_rgba(row.data(), 0, 1);
  devdrv::rotate180_rgba(nullptr, 3, 1);
  devdrv::rotate180_rgba_diff(row.data(), nullptr, 3, 1);
  EXPECT_EQ(row, (std::vector<uint8_t>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
}

// A work buffer with the MCU rows past the output and a marker in every byte.
std::vector<uint8_t> work_buffer(const FrameGeometry& g) {
  // Rows are packed at output_width * 4 bytes, and the row count comes from jpeg_frame_rows, so it
  // can exceed output_height. The tests use the surplus rows to detect stray writes.
  return std::vector<uint8_t>(
      static_cast<size_t>(g.output_width) * 4 * devdrv::jpeg_frame_rows(g.output_height), 0xEE);
}

TEST(ComposeTest, SameSizesUseTheFrameOrItsTurnedCopy) {
  const FrameGeometry g{64, 32, 64, 32, 64, 32};
  const auto frame = numbered(64, 32);
  const auto frame_before = frame;
  auto work = work_buffer(g);
  devdrv::OutputPicture s;
  ASSERT_TRUE(devdrv::compose_output_picture(frame.data(), g, false, work.data(), work.size(), &s));
  // With equal sizes and no turn nothing is copied: the result points into the caller's frame,
  // which must therefore outlive the use of s, and the work buffer keeps its markers.
  EXPECT_EQ(s.pixels, frame.data());
  EXPECT_EQ(s.stride, 64 * 4);
  EXPECT_FALSE(s.in_work_buffer);
  EXPECT_TRUE(std::all_of(work.begin(), work.end(), [](uint8_t b) { return b == 0xEE; }));

  // A turn needs somewhere to write, so the result now lies in the work buffer although the sizes
  // are still equal.
  ASSERT_TRUE(devdrv::compose_output_picture(frame.data(), g, true, work.data(), work.size(), &s));
  EXPECT_EQ(s.pixels, work.data());
  EXPECT_TRUE(s.in_work_buffer);
  EXPECT_EQ(frame, frame_before) << "the stored frame is not turned";
  const size_t n = 64 * 32;
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(pixel(work, n - 1 - i), pixel(frame, i));
}

// A frame smaller than the output, not scaled: copied at (dx, dy), black around it; turned
// as a whole output when rotated. Rows past the output height are not touched.
TEST(ComposeTest, CopiedIntoTheCentreAndTurnedAsAWhole) {
  const FrameGeometry g{40, 20, 40, 20, 64, 27};  // dx 12, dy 3
  const auto frame = numbered(40, 20);
  for (bool rotated : {false, true}) {
    SCOPED_TRACE(rotated ? "rotated" : "upright");
    auto work = work_buffer(g);
    devdrv::OutputPicture s;
    ASSERT_TRUE(devdrv::compose_output_picture(frame.data(), g, rotated, work.data(), work.size(), &s));
    EXPECT_EQ(s.pixels, work.data());
    EXPECT_EQ(s.stride, 64 * 4);
    for (int y = 0; y < 27; ++y) {
      for (int x = 0; x < 64; ++x) {
        // Where this output pixel comes from before the turn.
        const int ux = rotated ? 63 - x : x;
        // Undoes the turn over the full 64 x 27 output, not over the image alone. Output pixel
        // (51, 23) comes from (12, 3), the image's top left corner.
        const int uy = rotated ? 26 - y : y;
        // The image covers 12..51 across (12 + 40 = 52) and 3..22 down (3 + 20 = 23). Outside it
        // all four bytes are 0, the fourth included.
        const bool inside = ux >= 12 && ux < 52 && uy >= 3 && uy < 23;
        const uint32_t expected = inside ? pixel(frame, static_cast<size_t>(uy - 3) * 40 + (ux - 12)) : 0;
        ASSERT_EQ(pixel(work, static_cast<size_t>(y) * 64 + x), expected) << x << "," << y;
      }
    }
    EXPECT_TRUE(std::all_of(work.begin() + 64 * 4 * 27, work.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

// Scaled into the image area: a flat colour stays that colour (within the filter's fixed-point
// rounding at the picture's edges) on exactly the image's pixels, and black elsewhere.
TEST(ComposeTest, ScaledFrameFillsExactlyTheImageArea) {
  // The four values differ, so swapped channels would fail, and none is near 0, so image and bars
  // cannot be confused within the tolerance.
  const uint8_t colour[4] = {0xB4, 0x7A, 0x3C, 0xFF};
  std::vector<uint8_t> frame(static_cast<size_t>(1024) * 768 * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = colour[i % 4];
  auto work = work_buffer(k1024In1920);
  devdrv::OutputPicture s;
  ASSERT_TRUE(devdrv::compose_output_picture(frame.data(), k1024In1920, false, work.data(),
                                             work.size(), &s));
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      const uint8_t* p = &work[(static_cast<size_t>(y) * 1920 + x) * 4];
      // The image spans 240 to 240 + 1440 and the full height, so the row needs no test.
      const bool inside = x >= 240 && x < 1680;
      for (int c = 0; c < 4; ++c) {
        if (inside) {
          ASSERT_NEAR(p[c], colour[c], 3) << x << "," << y << " channel " << c;
        } else {
          ASSERT_EQ(p[c], 0) << x << "," << y << " channel " << c;
        }
      }
    }
  }
}

// 2:1 down with the box filter: each output pixel is the mean of its 2 x 2 input pixels.
TEST(ComposeTest, HalvingWithTheBoxFilterAveragesTwoByTwo) {
  // The image fills the output, so both offsets are 0 and the expected values need no shift.
  const FrameGeometry g{32, 16, 16, 8, 16, 8};
  std::vector<uint8_t> frame(32 * 16 * 4);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) {
      uint8_t* p = &frame[(y * 32 + x) * 4];
      p[0] = static_cast<uint8_t>(((x + y) % 2) ? 200 : 0);  // checkerboard: mean 100
      p[1] = static_cast<uint8_t>(x * 4);                    // columns 2x, 2x+1: mean 8x + 2
      p[2] = 10;
      p[3] = 255;
    }
  }
  auto work = work_buffer(g);
  devdrv::OutputPicture s;
  ASSERT_TRUE(devdrv::compose_output_picture(frame.data(), g, false, work.data(), work.size(), &s));
  // Each 2 x 2 block holds two 200s and two 0s, mean 100. For x = 15 the columns 30 and 31 carry
  // 120 and 124, mean 122 = 8 * 15 + 2.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const uint8_t* p = &work[(y * 16 + x) * 4];
      EXPECT_EQ(p[0], 100);
      EXPECT_EQ(p[1], 8 * x + 2);
      EXPECT_EQ(p[2], 10);
    }
  }
}

TEST(ComposeTest, RefusesBadInputWithoutWriting) {
  const auto frame = numbered(40, 20);
  const FrameGeometry g{40, 20, 40, 20, 64, 27};
  auto work = work_buffer(g);
  devdrv::OutputPicture s;
  struct Bad {
    const char* name;
    const uint8_t* frame;
    FrameGeometry geometry;
    size_t work_size;
  };
  // The first size cannot hold the 27 output rows; the second holds them but falls one byte short
  // of 32 rows. The remaining cases pass the full buffer size, so the geometry or the null frame
  // is what gets them refused.
  const Bad cases[] = {
      {"work buffer one byte short", frame.data(), g, 64 * 4 * 27 - 1},
      {"work buffer without whole MCU rows", frame.data(), g, 64 * 4 * 32 - 1},
      {"image wider than output", frame.data(), {40, 20, 80, 20, 64, 27}, work.size()},
      {"negative size", frame.data(), {40, 20, 40, 20, -64, 27}, work.size()},
      {"null frame", nullptr, g, work.size()},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(devdrv::compose_output_picture(c.frame, c.geometry, true, work.data(), c.work_size, &s));
  }
  // Checked after the whole loop: a refusal must come before the first write, even the black fill.
  EXPECT_TRUE(std::all_of(work.begin(), work.end(), [](uint8_t b) { return b == 0xEE; }));
  // This frame is smaller than the output and has to be centred, so a work buffer is needed even
  // without a turn.
  EXPECT_FALSE(devdrv::compose_output_picture(frame.data(), g, false, nullptr, work.size(), &s));
}

}  // namespace

namespace {

struct BandCase {
  const char* name;
  ImageRect rect;
  // Bytes for the whole package: two per pixel plus 16 for header and trailer.
  size_t capacity;
  ImageRect expected;
};

// The row count is (capacity - 16) / (width * 2), rounded down to an even number and limited to
// the rectangle's height. NotEvenTwoRows: 384 / 200 gives 1 row, which rounds down to 0, so the
// result is the default rectangle. With a top of 100, 818 rows end at 918.
const BandCase kBandCases[] = {
    // 1920 x 1080 x 2 + 16 = 4,147,216: fits whole.
    {"WholeOutputOf1080pFits", ImageRect(0, 0, 1920, 1080), 4194304, ImageRect(0, 0, 1920, 1080)},
    // (4,194,304 - 16) / 5,120 = 819.2 rows: 818, an even number.
    {"TopRowsOf2560x1350", ImageRect(0, 0, 2560, 1350), 4194304, ImageRect(0, 0, 2560, 818)},
    {"KeepsTheColumnsAndTop", ImageRect(16, 100, 2576, 1450), 4194304, ImageRect(16, 100, 2576, 918)},
    // (4,194,304 - 16) / 2,048 = 2,047.99 rows: 2,046, an even number.
    {"EvenRowCount", ImageRect(0, 0, 1024, 2100), 4194304, ImageRect(0, 0, 1024, 2046)},
    {"ExactFit", ImageRect(0, 0, 4, 2), 32, ImageRect(0, 0, 4, 2)},
    {"NotEvenTwoRows", ImageRect(0, 0, 100, 50), 400, ImageRect()},
    {"Empty", ImageRect(5, 5, 5, 9), 4194304, ImageRect()},
};

class BlockBand : public testing::TestWithParam<BandCase> {};

TEST_P(BlockBand, TopRowsThatFitTheSlot) {
  const BandCase& c = GetParam();
  EXPECT_EQ(devdrv::block_rows_that_fit(c.rect, c.capacity), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockBand, testing::ValuesIn(kBandCases),
                         [](const auto& info) { return info.param.name; });

// Shared edges count as covered, so a rectangle covers itself.
bool Covers(const ImageRect& outer, const ImageRect& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
         outer.bottom >= inner.bottom;
}

// Scaled back to the input and mapped again, an output rectangle is covered within the
// image; parts outside the image (the black bars) give nothing.
TEST(InputRectCovering, MappingItBackCoversTheOutputPartInsideTheImage) {
  // Shrinks by 0.675 and leaves bars of (1920 - 1728) / 2 = 96 pixels on each side.
  const FrameGeometry scaled_down{2560, 1600, 1728, 1080, 1920, 1080};
  const FrameGeometry same{2560, 1350, 2560, 1350, 2560, 1350};
  for (const FrameGeometry& g : {k1024In1920, scaled_down, same}) {
    const ImageRect image(g.dx(), g.dy(), g.dx() + g.image_width, g.dy() + g.image_height);
    // The list is shared by three geometries, so some rectangles reach past the smaller outputs.
    // Rows 818..1350 are what remains of a 2560 x 1350 output below the band of 818 rows; the
    // others add single-column, unaligned and image-corner cases.
    for (const ImageRect& r : {ImageRect(0, 0, g.output_width, g.output_height), ImageRect(0, 818, 2560, 1350),
                               ImageRect(300, 7, 301, 9), ImageRect(243, 1, 1677, 1079),
                               ImageRect(g.dx(), 0, g.dx() + 2, 2)}) {
      SCOPED_TRACE(testing::Message() << g.input_width << "x" << g.input_height << " rect " << r.left << ","
                                      << r.top << "," << r.right << "," << r.bottom);
      // Cuts the rectangle to the image, since pixels in the bars have no input behind them.
      // Without any overlap the edges meet or cross, which the next test detects.
      const ImageRect inside(std::max(r.left, image.left), std::max(r.top, image.top),
                             std::min(r.right, image.right), std::min(r.bottom, image.bottom));
      const ImageRect input = devdrv::input_rect_covering(g, r);
      if (inside.left >= inside.right || inside.top >= inside.bottom) {
        EXPECT_EQ(input, ImageRect());
        continue;
      }
      EXPECT_GE(input.left, 0);
      EXPECT_GE(input.top, 0);
      EXPECT_LE(input.right, g.input_width);
      EXPECT_LE(input.bottom, g.input_height);
      // Coverage is asked for, not equality: both directions round outwards, so the way back may
      // be larger than the part it started from.
      EXPECT_TRUE(Covers(devdrv::map_change_rect(g, input), inside));
    }
  }
  // The bar ends at 240, where the image starts; with exclusive right edges they share no pixel.
  EXPECT_EQ(devdrv::input_rect_covering(k1024In1920, ImageRect(0, 0, 240, 1080)), ImageRect()) << "the left bar";
  // Four output columns are 4 / 1.40625 = 2.84 input columns, rounded up to 3, and two rows are
  // 1.42, rounded up to 2.
  EXPECT_EQ(devdrv::input_rect_covering(k1024In1920, ImageRect(240, 0, 244, 2)), ImageRect(0, 0, 3, 2));
}

}  // namespace
