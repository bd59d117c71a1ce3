// The BGRA to UYVY conversion as a whole: the worked values of both formulas, the layout of
// a call (strides, coalesced rows, odd widths, bottom-up output, row pieces), agreement of
// every row set over a fixed-seed random picture, and the failure results.
#include "common/devdrv/uyvy_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/devdrv/uyvy_row.h"
#include "devdrv/uyvy_test_model.h"

namespace {

using uyvy_test::Formula;
using uyvy_test::kAllRows;
using uyvy_test::model_picture;
using uyvy_test::random_bytes;
using uyvy_test::RowsCase;

// ARGBToUYVY itself, then every row set on its own.
class UyvyRowsTest : public ::testing::TestWithParam<RowsCase> {
 protected:
  void SetUp() override {
    if (!uyvy_rows_supported(GetParam().rows))
      GTEST_SKIP() << "processor lacks " << GetParam().name;
  }
  int32_t convert(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                  int32_t width, int32_t height) const {
    return ARGBToUYVYWithRows(GetParam().rows, src, src_stride, dst, dst_stride, width, height);
  }
  Formula formula() const { return GetParam().formula; }
};

INSTANTIATE_TEST_SUITE_P(Rows, UyvyRowsTest, ::testing::ValuesIn(kAllRows),
                         [](const auto& info) { return uyvy_test::rows_name(info.param); });

// Converts one pair of pixels (B, G, R) and returns its 4 bytes.
template <typename Convert>
std::array<uint8_t, 4> pair_bytes(Convert convert, std::array<uint8_t, 3> left,
                                  std::array<uint8_t, 3> right) {
  const uint8_t src[8] = {left[0], left[1], left[2], 0x55, right[0], right[1], right[2], 0xAA};
  std::array<uint8_t, 4> out{0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(convert(src, 8, out.data(), 4, 2, 1), 0);
  return out;
}

struct WorkedPair {
  const char* name;
  std::array<uint8_t, 3> left;  // B, G, R
  std::array<uint8_t, 3> right;
  std::array<uint8_t, 4> vector;    // U, Y, V, Y with SSSE3 and AVX2 (and their reference)
  std::array<uint8_t, 4> portable;  // the same on processors without SSSE3
};

// Hand-computed from the two formulas.
const WorkedPair kWorkedPairs[] = {
    {"Black", {0, 0, 0}, {0, 0, 0}, {128, 0, 128, 0}, {128, 0, 128, 0}},
    {"White", {255, 255, 255}, {255, 255, 255}, {128, 253, 128, 253}, {128, 254, 128, 254}},
    {"Grey", {128, 128, 128}, {128, 128, 128}, {128, 127, 128, 127}, {128, 128, 128, 128}},
    {"Red", {0, 0, 255}, {0, 0, 255}, {85, 75, 254, 75}, {85, 76, 254, 76}},
    {"Green", {0, 255, 0}, {0, 255, 0}, {44, 149, 22, 149}, {45, 149, 22, 149}},
    {"Blue", {255, 0, 0}, {255, 0, 0}, {254, 27, 107, 27}, {254, 29, 108, 29}},
    {"BlackWhite", {0, 0, 0}, {255, 255, 255}, {128, 0, 128, 253}, {128, 0, 128, 254}},
    // Vector: the average rounds up to 11, U 133 (a truncated 10 would give 132).
    {"Blue10And11", {10, 0, 0}, {11, 0, 0}, {133, 1, 127, 1}, {133, 1, 127, 1}},
    // Portable: the average truncates to 1, U 128 (a rounded 2 would give 129).
    {"Blue1And2", {1, 0, 0}, {2, 0, 0}, {128, 0, 127, 0}, {128, 0, 128, 0}},
};

TEST_P(UyvyRowsTest, WorkedPairs) {
  for (const auto& c : kWorkedPairs) {
    const auto expected = formula() == Formula::kVector ? c.vector : c.portable;
    EXPECT_EQ(pair_bytes([this](auto... a) { return convert(a...); }, c.left, c.right), expected)
        << c.name;
  }
}

TEST(Uyvy, DispatchedConversionGivesTheVectorBytes) {
  const bool vector = uyvy_rows_for_cpu() != UyvyRows::kPortable;
  for (const auto& c : kWorkedPairs) {
    EXPECT_EQ(pair_bytes(ARGBToUYVY, c.left, c.right), vector ? c.vector : c.portable) << c.name;
  }
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) {
    EXPECT_TRUE(vector);
  }
#endif
}

// An odd width: the last pixel's chroma from that pixel alone, and its 4 bytes end with 0.
TEST_P(UyvyRowsTest, OddWidthEndsWithPixelAlone) {
  // Black, black, blue: a blue averaged with black would give other chroma.
  const uint8_t src[12] = {0, 0, 0, 255, 0, 0, 0, 255, 255, 0, 0, 255};
  std::array<uint8_t, 10> out;
  out.fill(0xEE);
  ASSERT_EQ(convert(src, 12, out.data(), 8, 3, 1), 0);
  const std::array<uint8_t, 8> expected_vector{128, 0, 128, 0, 254, 27, 107, 0};
  const std::array<uint8_t, 8> expected_portable{128, 0, 128, 0, 254, 29, 108, 0};
  const auto& expected = formula() == Formula::kVector ? expected_vector : expected_portable;
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
  EXPECT_EQ(out[8], 0xEE);  // nothing past the row
  EXPECT_EQ(out[9], 0xEE);
}

struct Layout {
  const char* name;
  int width;
  int height;   // negative: bottom-up
  int src_pad;  // bytes after each input row
  int dst_pad;  // bytes after each output row's width * 2
};

// Strides equal to the row sizes (pads 0) take the coalesced path.
const Layout kLayouts[] = {
    {"OnePixel", 1, 1, 0, 0},
    {"OnePixelRows", 1, 4, 4, 2},
    {"Pair", 2, 1, 0, 0},
    {"SixteenPlusOne", 17, 3, 12, 6},
    {"ThirtyTwoMinusOne", 31, 2, 4, 2},
    {"SixtyFivePadded", 65, 5, 20, 2},
    {"OddWidthPacked", 33, 4, 0, 0},         // 132 pixels in one row: pairs run across row ends
    {"OddWidthPackedOddCount", 5, 3, 0, 0},  // 15 pixels: the last stands alone
    {"RectInFullHdFrame", 800, 6, (1920 - 800) * 4, 0},
    {"FullHdRowsPacked", 1920, 5, 0, 0},  // 9600 pixels: several row pieces
    {"LongOddRowPadded", 4099, 2, 4, 2},  // pieces within a row, odd tail
    {"LongRowPacked", 2049, 3, 0, 0},     // pieces of the coalesced row, odd count
    {"BottomUp", 19, -4, 8, 2},
    {"BottomUpPackedStrides", 16, -3, 0, 0},  // the negated output stride never coalesces
    {"BottomUpFullHd", 1920, -3, 0, 0},
};

TEST_P(UyvyRowsTest, LayoutsMatchTheModel) {
  for (const auto& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const int rows = std::abs(l.height);
    const int src_stride = l.width * 4 + l.src_pad;
    const int dst_stride = l.width * 2 + l.dst_pad;
    const auto src = random_bytes(static_cast<size_t>(src_stride) * rows, 1234u + l.width);
    // Room for an odd row's 2 extra bytes after the last row, and a guard after that.
    const size_t dst_size = static_cast<size_t>(dst_stride) * rows + 2 + 16;
    std::vector<uint8_t> dst(dst_size, 0xFF);
    ASSERT_EQ(convert(src.data(), src_stride, dst.data(), dst_stride, l.width, l.height), 0);
    EXPECT_EQ(dst, model_picture(formula(), src.data(), src_stride, dst_stride, l.width, l.height,
                                 dst_size));
  }
}

// Many widths around the kernel steps, heights and strides over one random picture: every
// byte as the model gives it, and nothing outside the rows (0xFF is never an output byte).
TEST_P(UyvyRowsTest, WidthsHeightsAndStridesMatchTheModel) {
  const auto picture = random_bytes(300 * 4 * 4 + 64, 20240611u);
  for (int width = 1; width <= 300; ++width) {
    for (int height : {1, 2, 3}) {
      for (int src_pad : {0, 4, 60}) {
        for (int dst_pad : {0, 2, 14}) {
          const int src_stride = width * 4 + src_pad;
          const int dst_stride = width * 2 + dst_pad;
          if (static_cast<size_t>(src_stride) * height > picture.size()) continue;
          const size_t dst_size = static_cast<size_t>(dst_stride) * height + 2 + 32;
          std::vector<uint8_t> dst(dst_size, 0xFF);
          ASSERT_EQ(convert(picture.data(), src_stride, dst.data(), dst_stride, width, height), 0);
          ASSERT_EQ(dst, model_picture(formula(), picture.data(), src_stride, dst_stride, width,
                                       height, dst_size))
              << "width " << width << " height " << height << " src_pad " << src_pad << " dst_pad "
              << dst_pad;
        }
      }
    }
  }
}

// Input rows given bottom-up (a negative source stride) are read in that order.
TEST_P(UyvyRowsTest, NegativeSourceStride) {
  const int width = 40, height = 3, stride = width * 4;
  const auto src = random_bytes(static_cast<size_t>(stride) * height, 77u);
  std::vector<uint8_t> flipped(src.size());
  for (int y = 0; y < height; ++y) {
    std::memcpy(&flipped[y * stride], &src[(height - 1 - y) * stride], stride);
  }
  std::vector<uint8_t> dst(width * 2 * height, 0xFF);
  ASSERT_EQ(
      convert(src.data() + (height - 1) * stride, -stride, dst.data(), width * 2, width, height),
      0);
  EXPECT_EQ(dst,
            model_picture(formula(), flipped.data(), stride, width * 2, width, height, dst.size()));
}

// Every colour, each as a pair of two equal pixels (so the pair average is the colour itself,
// which covers every average a pair can have): the model's bytes, never 0xFF.
TEST_P(UyvyRowsTest, EveryColourAsAnEqualPair) {
  constexpr int kColoursPerRow = 4096;
  std::vector<uint8_t> src(kColoursPerRow * 2 * 4);
  std::vector<uint8_t> dst(kColoursPerRow * 4);
  std::vector<uint8_t> expected(kColoursPerRow * 4);
  for (uint32_t first = 0; first < (1u << 24); first += kColoursPerRow) {
    for (int i = 0; i < kColoursPerRow; ++i) {
      const uint32_t c = first + i;
      const uint8_t px[4] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                             static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 3)};
      std::memcpy(&src[i * 8], px, 4);
      std::memcpy(&src[i * 8 + 4], px, 4);
      uint8_t* e = &expected[i * 4];
      uyvy_test::model_uv(formula(), px, px, &e[0], &e[2]);
      e[1] = e[3] = uyvy_test::model_y(formula(), px);
    }
    ASSERT_EQ(convert(src.data(), 0, dst.data(), 0, kColoursPerRow * 2, 1), 0);
    ASSERT_EQ(dst, expected) << "colours from " << first;
    ASSERT_EQ(std::count(dst.begin(), dst.end(), 0xFF), 0) << "colours from " << first;
  }
}

struct BadCall {
  const char* name;
  bool null_src;
  bool null_dst;
  int width;
  int height;
};

const BadCall kBadCalls[] = {
    {"NullSource", true, false, 4, 2},  {"NullDestination", false, true, 4, 2},
    {"ZeroWidth", false, false, 0, 2},  {"NegativeWidth", false, false, -4, 2},
    {"ZeroHeight", false, false, 4, 0},
};

TEST_P(UyvyRowsTest, BadArgumentsFailAndWriteNothing) {
  const auto src = random_bytes(64, 5u);
  for (const auto& c : kBadCalls) {
    std::vector<uint8_t> dst(64, 0xEE);
    EXPECT_EQ(convert(c.null_src ? nullptr : src.data(), 16, c.null_dst ? nullptr : dst.data(), 8,
                      c.width, c.height),
              -1)
        << c.name;
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xEE), 64) << c.name;
  }
}

TEST(Uyvy, PublicEntryRejectsBadArguments) {
  const auto src = random_bytes(64, 6u);
  std::vector<uint8_t> dst(64, 0xEE);
  EXPECT_EQ(ARGBToUYVY(nullptr, 16, dst.data(), 8, 4, 2), -1);
  EXPECT_EQ(ARGBToUYVY(src.data(), 16, nullptr, 8, 4, 2), -1);
  EXPECT_EQ(ARGBToUYVY(src.data(), 16, dst.data(), 8, 0, 2), -1);
  EXPECT_EQ(ARGBToUYVY(src.data(), 16, dst.data(), 8, 4, 0), -1);
  EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xEE), 64);
}

}  // namespace
