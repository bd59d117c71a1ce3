// The block package on the bulk pipe: header and trailer bytes worked out by hand from the
// 12-bit field layout, the package length, and a whole package built from a picture.
#include "common/devdrv/package_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "common/devdrv/uyvy_convert.h"

namespace {

using Screen_Capture::ImageRect;

struct HeaderCase {
  const char* name;
  ImageRect rect;
  bool jpeg_support;
  int64_t length;
  std::array<uint8_t, 8> header;
  std::array<uint8_t, 8> trailer;
};

const HeaderCase kHeaderCases[] = {
    {"WholeOutput1920x1080NoJpeg", ImageRect(0, 0, 1920, 1080), false, 4147216,
     {0xFF, 0x00, 0x00, 0x00, 0x00, 0x78, 0x04, 0x38},
     {0xFF, 0xC0, 0, 0, 0, 0, 0, 0}},
    {"FourByTwoAtX240WithJpeg", ImageRect(240, 0, 244, 2), true, 32,
     {0xFF, 0x02, 0x0F, 0x00, 0x00, 0x00, 0x40, 0x02},
     {0xFF, 0xC2, 0, 0, 0, 0, 0, 0}},
    // x 0x123, y 0x456, w 0x789, h 0x0AB: every nibble lands in a different place.
    {"NibblesOfAllFourFields", ImageRect(0x123, 0x456, 0x123 + 0x789, 0x456 + 0x0AB), false,
     0x789 * 0x0AB * 2 + 16,
     {0xFF, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0xAB},
     {0xFF, 0xC0, 0, 0, 0, 0, 0, 0}},
    // x 4112 = 0x1010 keeps its low 12 bits only.
    {"XCutToTwelveBits", ImageRect(4112, 0, 4116, 2), true, 32,
     {0xFF, 0x02, 0x01, 0x00, 0x00, 0x00, 0x40, 0x02},
     {0xFF, 0xC2, 0, 0, 0, 0, 0, 0}},
};

class BlockHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BlockHeaderTest, HeaderTrailerAndLength) {
  const HeaderCase& c = GetParam();
  const int64_t length =
      devdrv::block_package_length(Screen_Capture::Width(c.rect), Screen_Capture::Height(c.rect));
  ASSERT_EQ(length, c.length);
  std::vector<uint8_t> package(static_cast<size_t>(length) + 16, 0x33);
  ASSERT_TRUE(devdrv::display_block_package(package.data(), static_cast<int32_t>(length), c.rect,
                                            c.jpeg_support));
  EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), package.begin()));
  EXPECT_TRUE(std::equal(c.trailer.begin(), c.trailer.end(), package.begin() + length - 8));
  // The payload and whatever follows the package are not the writer's.
  EXPECT_TRUE(std::all_of(package.begin() + 8, package.begin() + length - 8,
                          [](uint8_t b) { return b == 0x33; }));
  EXPECT_TRUE(std::all_of(package.begin() + length, package.end(), [](uint8_t b) { return b == 0x33; }));
}

INSTANTIATE_TEST_SUITE_P(Rects, BlockHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return info.param.name; });

TEST(BlockPackageTest, WriterRefusesTooShortPackages) {
  std::vector<uint8_t> package(16, 0x33);
  EXPECT_FALSE(devdrv::display_block_package(package.data(), 15, ImageRect(0, 0, 0, 0), true));
  EXPECT_FALSE(devdrv::display_block_package(package.data(), -8, ImageRect(0, 0, 4, 2), true));
  EXPECT_FALSE(devdrv::display_block_package(nullptr, 32, ImageRect(0, 0, 4, 2), true));
  EXPECT_TRUE(std::all_of(package.begin(), package.end(), [](uint8_t b) { return b == 0x33; }));
}

std::vector<uint8_t> random_picture(int width, int height, uint32_t seed) {
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4);
  std::mt19937 rng(seed);
  for (auto& b : picture) b = static_cast<uint8_t>(rng());
  return picture;
}

// A rectangle of a larger picture: the payload is the conversion of exactly those pixels
// (converted here from a packed copy), framed by the header and the trailer.
TEST(BlockPackageTest, BuildsTheRectangleOfThePicture) {
  const int width = 64, height = 16;
  const auto picture = random_picture(width, height, 5);
  const ImageRect rect(8, 2, 40, 12);  // 32 x 10
  std::vector<uint8_t> packed;
  for (int y = rect.top; y < rect.bottom; ++y) {
    const auto* row = &picture[(static_cast<size_t>(y) * width + rect.left) * 4];
    packed.insert(packed.end(), row, row + 32 * 4);
  }
  std::vector<uint8_t> expected_payload(32 * 10 * 2);
  ASSERT_EQ(ARGBToUYVY(packed.data(), 32 * 4, expected_payload.data(), 32 * 2, 32, 10), 0);

  std::vector<uint8_t> package(1024, 0x33);
  ASSERT_EQ(devdrv::build_block_package(picture.data(), width * 4, rect, true, package.data(),
                                        package.size()),
            656);
  const std::array<uint8_t, 8> header{0xFF, 0x02, 0x00, 0x80, 0x02, 0x02, 0x00, 0x0A};
  EXPECT_TRUE(std::equal(header.begin(), header.end(), package.begin()));
  EXPECT_TRUE(std::equal(expected_payload.begin(), expected_payload.end(), package.begin() + 8));
  EXPECT_TRUE(std::none_of(package.begin() + 8, package.begin() + 648, [](uint8_t b) { return b == 0xFF; }));
  const std::array<uint8_t, 8> trailer{0xFF, 0xC2, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), package.begin() + 648));
  EXPECT_TRUE(std::all_of(package.begin() + 656, package.end(), [](uint8_t b) { return b == 0x33; }));
}

TEST(BlockPackageTest, RefusesWhatDoesNotFitOrLiesOutsideThePicture) {
  const int width = 64, height = 16;
  const auto picture = random_picture(width, height, 9);
  struct Bad {
    const char* name;
    ImageRect rect;
    int32_t stride;
    size_t capacity;
  };
  const Bad cases[] = {
      {"one byte short", ImageRect(0, 0, 4, 2), width * 4, 31},
      {"empty", ImageRect(4, 4, 4, 8), width * 4, 1024},
      {"negative corner", ImageRect(-4, 0, 4, 2), width * 4, 1024},
      {"stride shorter than the right edge", ImageRect(0, 0, 64, 2), 63 * 4, 1024},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> package(1024, 0x33);
    EXPECT_EQ(devdrv::build_block_package(picture.data(), c.stride, c.rect, false, package.data(),
                                          c.capacity),
              -1);
    EXPECT_TRUE(std::all_of(package.begin(), package.end(), [](uint8_t b) { return b == 0x33; }));
  }
  // An odd width: the last pixel of a row gives 4 bytes, yet nothing lands past the package
  // and the trailer still ends it.
  std::vector<uint8_t> package(30, 0x33);
  ASSERT_EQ(devdrv::build_block_package(picture.data(), width * 4, ImageRect(0, 0, 3, 2), false,
                                        package.data(), 28),
            28);
  EXPECT_EQ(package[20], 0xFF);
  EXPECT_EQ(package[21], 0xC0);
  EXPECT_TRUE(std::all_of(package.begin() + 22, package.begin() + 28, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(package[28], 0x33);
  EXPECT_EQ(package[29], 0x33);
}

}  // namespace
