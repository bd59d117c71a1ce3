// The adapter's decoder of picture packages, on plain bytes. The packages are built on the
// test's side (test_packages.h): libjpeg for JPEG, the forward formula for UYVY.
#include "package_decoder.h"

#include <gtest/gtest.h>

#include "test_packages.h"
#include "table_rows.h"

namespace emu {
namespace {

using emu_test::PrintTo;

using emu_test::block_package;
using emu_test::compare;
using emu_test::encode_jpeg;
using emu_test::JpegOptions;
using emu_test::test_picture;

struct ColourRow {
  const char* name;
  std::array<int, 3> bgr;  // the original colour
  std::array<int, 3> yuv;  // its Y, U, V by the full-range formula
};

class FullRangeInverse : public ::testing::TestWithParam<ColourRow> {};

// The published values of the forward formula decode back to their colours.
TEST_P(FullRangeInverse, RestoresTheColour) {
  // The expected values carry the rounding of the forward formula, whose right shifts drop
  // fractions, so the way back is only approximate and each channel may be off by 3.
  const ColourRow& row = GetParam();
  auto bgr = yuv_to_bgr(row.yuv[0], row.yuv[1], row.yuv[2]);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(bgr[k], row.bgr[k], 3) << "channel " << k;
  // And the test's forward formula agrees with those values.
  const uint8_t px[4] = {uint8_t(row.bgr[0]), uint8_t(row.bgr[1]), uint8_t(row.bgr[2]), 0xFF};
  // The same pixel is passed twice, so the shared chroma is that of the one colour. The bytes come
  // as U, Y, V, Y, which is why Y is read from index 1 and U from index 0.
  auto q = emu_test::uyvy_pair(px, px);
  EXPECT_EQ((std::array<int, 3>{q[1], q[0], q[2]}), row.yuv);
}

// The weights of Y sum to 127, not 128, so white gives (127 * 255) >> 7 = 253. Negative sums round
// down: for red, U is (-43 * 255) >> 8 = -43, plus 128 makes 85.
INSTANTIATE_TEST_SUITE_P(Rows, FullRangeInverse,
                         ::testing::Values(ColourRow{"Black", {0, 0, 0}, {0, 128, 128}},
                                           ColourRow{"White", {255, 255, 255}, {253, 128, 128}},
                                           ColourRow{"Grey", {128, 128, 128}, {127, 128, 128}},
                                           ColourRow{"Red", {0, 0, 255}, {75, 85, 254}},
                                           ColourRow{"Green", {0, 255, 0}, {149, 44, 22}},
                                           ColourRow{"Blue", {255, 0, 0}, {27, 254, 107}}),
                         emu_test::RowName());

// Every pixel of a block package comes back close to its source; pairs share their chroma,
// so the picture is compared in pairs of equal pixels and, for the gradient, on average.
TEST(BlockPackage, DecodesTheRectangleItCarries) {
  Picture src = test_picture(64, 32);
  // Copies each even pixel over its right neighbour inside the first rectangle. Both pixels of a
  // pair then have the same chroma, nothing is lost by sharing it, and the tight limit of 4 below
  // can hold.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; x += 2) std::copy_n(src.pixel(x, y), 4, src.pixel(x + 1, y));
  const Rect r{0, 0, 16, 8};
  DecodedPackage d = decode_package(block_package(src, r, false), {64, 32, false});
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.kind, PackageKind::Block);
  EXPECT_EQ(d.rect, r);
  Picture got(64, 32);
  got.draw(d.rect, d.bgra);
  EXPECT_LE(compare(got, src, r).max, 4);

  // This rectangle starts at x 20, to the right of the 16 columns paired above, so its pixels are
  // the unmodified gradient. Neighbours differ there and share chroma, hence the looser maximum
  // and the added limit on the mean. The marker flag and the context's jpeg_chip change together.
  const Rect wide{20, 10, 40, 20};
  d = decode_package(block_package(src, wide, true), {64, 32, true});
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.rect, wide);
  got.draw(d.rect, d.bgra);
  auto diff = compare(got, src, wide);
  EXPECT_LT(diff.mean, 2.0);
  EXPECT_LE(diff.max, 12);
}

// The header fields are 12 bits each; x 240, y 0, 4 x 2 as in the package format's example.
TEST(BlockPackage, ReadsTwelveBitHeaderFields) {
  Picture src = test_picture(2048, 8);
  // Two 12-bit fields share three bytes. x 240 is 0x0F0 and y is 0, giving 0F 00 00; w 4 is 0x004
  // and h 2 is 0x002, giving 00 40 02. The whole package is 8 + 4 * 2 * 2 + 8 = 32 bytes.
  auto p = block_package(src, {240, 0, 4, 2}, true);
  const std::vector<uint8_t> header(p.begin(), p.begin() + 8);
  EXPECT_EQ(header, (std::vector<uint8_t>{0xFF, 0x02, 0x0F, 0x00, 0x00, 0x00, 0x40, 0x02}));
  EXPECT_EQ(p.size(), 32u);
  DecodedPackage d = decode_package(p, {2048, 8, true});
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.rect, (Rect{240, 0, 4, 2}));
  // The rectangle touches both far edges, 2040 + 8 = 2048 and 5 + 3 = 8, so a rectangle that ends
  // exactly at the output's border must be accepted.
  d = decode_package(block_package(src, {2040, 5, 8, 3}, false), {2048, 8, false});
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.rect, (Rect{2040, 5, 8, 3}));
}

struct BadPackage {
  const char* name;
  // Receives its own copy of the good package and returns the damaged one.
  std::function<std::vector<uint8_t>(std::vector<uint8_t>)> damage;  // of a good block package
  bool jpeg_chip;
  const char* reason;  // part of the error text
};

class BlockViolation : public ::testing::TestWithParam<BadPackage> {};

TEST_P(BlockViolation, IsRefusedWithItsReason) {
  const BadPackage& row = GetParam();
  Picture src = test_picture(64, 32);
  // The undamaged package has 8 + 16 * 6 * 2 + 8 = 208 bytes. It must decode first, so that the
  // refusal that follows can only come from the damage.
  auto good = block_package(src, {8, 4, 16, 6}, row.jpeg_chip);
  ASSERT_TRUE(decode_package(good, {64, 32, row.jpeg_chip}).ok());
  DecodedPackage d = decode_package(row.damage(good), {64, 32, row.jpeg_chip});
  EXPECT_FALSE(d.ok());
  EXPECT_NE(d.error.find(row.reason), std::string::npos) << d.error;
  EXPECT_TRUE(d.bgra.empty());
}

// Replaces one byte in a copy of the package. An offset past the end throws from at() instead of
// writing outside the buffer.
std::vector<uint8_t> with(std::vector<uint8_t> p, size_t at, uint8_t v) {
  p.at(at) = v;
  return p;
}

// Each row breaks one rule and leaves the others intact, so that the expected reason is the one
// reported. OutsideTheOutput rewrites only x: 0x03 and the high nibble 8 make 0x038 = 56, while
// the length still fits w and h. TrailerMarker hits the second byte of the 8-byte trailer, at size
// - 7.
INSTANTIATE_TEST_SUITE_P(
    Rows, BlockViolation,
    ::testing::Values(
        BadPackage{"MarkerOfTheOtherChip", [](auto p) { return with(p, 1, 0x02); }, false, "marker"},
        BadPackage{"LengthShort", [](auto p) { p.pop_back(); return p; }, false, "asks for"},
        BadPackage{"LengthLong", [](auto p) { p.push_back(0); return p; }, true, "asks for"},
        BadPackage{"TrailerMarker", [](auto p) { return with(p, p.size() - 7, 0xC0); }, true, "trailer"},
        BadPackage{"TrailerNotZero", [](auto p) { return with(p, p.size() - 1, 0x01); }, false, "trailer"},
        BadPackage{"PayloadByteFF", [](auto p) { return with(p, 20, 0xFF); }, false, "0xFF"},
        BadPackage{"OutsideTheOutput",  // x 56 + w 16 > 64
                   [](auto p) { p[2] = 0x03; p[3] = uint8_t(0x80 | (p[3] & 0x0F)); return p; }, false,
                   "outside"},
        BadPackage{"OddWidth",  // w 15, h 6: 15 * 6 * 2 + 16 bytes
                   [](auto p) { p[5] = 0x00; p[6] = 0xF0 | (p[6] & 0x0F); p.resize(15 * 6 * 2 + 8);
                                // A new trailer follows the shortened payload, so the length of 15
                                // * 6 * 2 + 16 = 196 bytes agrees with the changed header and only
                                // the odd width is left to refuse.
                                p.insert(p.end(), {0xFF, 0xC0, 0, 0, 0, 0, 0, 0}); return p; },
                   false, "odd"},
        BadPackage{"TooShort", [](auto) { return std::vector<uint8_t>{0xFF, 0x00, 0, 0}; }, false, "shorter"},
        BadPackage{"NeitherKind", [](auto p) { return with(p, 1, 0x11); }, false, "neither"}),
    emu_test::RowName());

TEST(BlockPackage, NeedsAnOutputTiming) {
  Picture src = test_picture(16, 8);
  // The package itself is well formed; the zero output size in the context is what gets it
  // refused, with a reason of its own.
  DecodedPackage d = decode_package(block_package(src, {0, 0, 16, 8}, false), {0, 0, false});
  EXPECT_FALSE(d.ok());
  EXPECT_NE(d.error.find("video output"), std::string::npos);
}

// A JPEG of the output, its last MCU row completed with black rows, decodes to the picture.
TEST(JpegPackage, DecodesTheWholeOutput) {
  // With 2x1 sampling an MCU is 16 x 8 pixels, so 36 rows need five MCU rows, or 40 rows in the
  // JPEG. The 4 extra rows must not show up in the decoded rectangle.
  Picture src = test_picture(64, 36);
  auto jpeg = encode_jpeg(src, JpegOptions{.extra_rows = 4});
  DecodedPackage d = decode_package(jpeg, {64, 36, true});
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.kind, PackageKind::Jpeg);
  EXPECT_EQ(d.rect, (Rect{0, 0, 64, 36}));
  EXPECT_EQ(d.restart_interval, 1);
  EXPECT_EQ(d.luma_h_sampling, 2);
  EXPECT_EQ(d.luma_v_sampling, 1);
  Picture got(64, 36);
  got.draw(d.rect, d.bgra);
  auto diff = compare(got, src, d.rect);
  EXPECT_LT(diff.mean, 3.0);
  EXPECT_LE(diff.max, 40);

  // Without chroma subsampling an MCU is 8 x 8, so a width of 40 is five whole MCUs, though it is
  // no multiple of 16.
  d = decode_package(encode_jpeg(test_picture(40, 16), JpegOptions{.subsample_422 = false}), {40, 16, true});
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.luma_h_sampling, 1);
}

struct BadJpeg {
  const char* name;
  // Builds the complete damaged JPEG itself, because some rows need other encoder options and not
  // just changed bytes.
  std::function<std::vector<uint8_t>()> make;
  PackageContext ctx;
  const char* reason;
};

class JpegViolation : public ::testing::TestWithParam<BadJpeg> {};

TEST_P(JpegViolation, IsRefusedWithItsReason) {
  DecodedPackage d = decode_package(GetParam().make(), GetParam().ctx);
  // Even a refused package is reported as a JPEG: the kind is settled separately from whether the
  // contents are valid.
  EXPECT_EQ(d.kind, PackageKind::Jpeg);
  EXPECT_FALSE(d.ok());
  EXPECT_NE(d.error.find(GetParam().reason), std::string::npos) << d.error;
}

std::vector<uint8_t> good_jpeg() { return encode_jpeg(test_picture(32, 16)); }

// Offset of the start-of-scan marker.
size_t scan_start(const std::vector<uint8_t>& j) {
  // Starts behind the two-byte start-of-image marker. Offset 0 can therefore never be a match and
  // serves as the "not found" result.
  for (size_t i = 2; i + 1 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == 0xDA) return i;
  }
  return 0;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JpegViolation,
    ::testing::Values(
        BadJpeg{"ToAChipWithoutJpeg", good_jpeg, {32, 16, false}, "without a JPEG decoder"},
        BadJpeg{"NoRestartMarkers", [] { return encode_jpeg(test_picture(32, 16), {.restart_interval = 0}); },
                {32, 16, true}, "restart interval 0"},
        BadJpeg{"RestartEveryTwoMcus", [] { return encode_jpeg(test_picture(32, 16), {.restart_interval = 2}); },
                {32, 16, true}, "restart interval 2"},
        BadJpeg{"Progressive", [] { return encode_jpeg(test_picture(32, 16), {.progressive = true}); },
                {32, 16, true}, "not baseline"},
        BadJpeg{"NotPadded",
                [] {
                  // An unpadded length can still be a multiple of 4 by chance; one more byte then
                  // breaks it. Other lengths already violate the rule and stay as they are.
                  auto j = encode_jpeg(test_picture(32, 16), {.pad_to_4 = false});
                  if (j.size() % 4 == 0) j.push_back(0);  // make the length odd either way
                  return j;
                },
                {32, 16, true}, "multiple of 4"},
        BadJpeg{"OtherSize", good_jpeg, {48, 16, true}, "expected 48x16"},
        BadJpeg{"HugeFrameHeader",  // refused from its header, nothing allocated for it
                [] {
                  auto j = good_jpeg();
                  // The bound i + 8 keeps the last byte written below inside the buffer.
                  for (size_t i = 2; i + 8 < j.size(); ++i) {
                    if (j[i] == 0xFF && j[i + 1] == 0xC0) {  // frame header: height, width
                      // Behind the marker come two length bytes and one precision byte, so height
                      // is at +5 and +6 and width at +7 and +8, high byte first. 60000 is 0xEA60.
                      j[i + 5] = j[i + 7] = 0xEA;  // 60000 x 60000: 14 GB of pixels
                      j[i + 6] = j[i + 8] = 0x60;
                      break;
                    }
                  }
                  return j;
                },
                {32, 16, true}, "JPEG of 60000x60000"},
        BadJpeg{"LastMcuRowMissing", [] { return encode_jpeg(test_picture(32, 12)); }, {32, 12, true},
                "expected 32x16"},
        BadJpeg{"ScanCutShort",
                [] {
                  auto j = encode_jpeg(test_picture(64, 32));
                  // Cuts the file halfway between the scan header and its end, rounded down to a
                  // multiple of 4: 601 and 1405 give 1003, then 1000. The four bytes added next
                  // restore an end marker and keep the length valid, so only the missing scan data
                  // is wrong.
                  j.resize((scan_start(j) + j.size()) / 2 / 4 * 4);
                  j.insert(j.end(), {0xFF, 0xD9, 0, 0});
                  return j;
                },
                {64, 32, true}, "corrupt"},
        BadJpeg{"NoEndOfImage",
                [] {
                  auto j = good_jpeg();
                  // Padding is at most three zeros, so the last four bytes include at least the
                  // second byte of the end marker. Four other bytes take their place, and the
                  // length stays a multiple of 4.
                  j.resize(j.size() - 4);
                  j.insert(j.end(), {0x11, 0x22, 0x33, 0x44});
                  return j;
                },
                {32, 16, true}, "EOI"}),
    emu_test::RowName());

// A damaged scan: a byte in the middle of the entropy-coded data.
TEST(JpegPackage, RefusesCorruptScanData) {
  auto j = encode_jpeg(test_picture(64, 32));
  const size_t sos = scan_start(j);
  // Without this check a missing marker, reported as 0, would make the loop damage the file's
  // headers instead of its scan.
  ASSERT_GT(sos, 0u);
  // A three-component scan header takes 14 bytes with its marker, so an offset of 20 lies in the
  // coded data. The XOR with a nonzero value changes every one of the 40 bytes.
  for (size_t i = sos + 20; i < sos + 60; ++i) j[i] = uint8_t(j[i] ^ 0x5A);
  DecodedPackage d = decode_package(j, {64, 32, true});
  EXPECT_FALSE(d.ok());
}

}  // namespace
}  // namespace emu
