// Whole-frame and rectangle JPEGs of the adapter: the quality steps after oversized frames
// (at the real 4 MiB slot and, for the longer sequences, with shrunk limits), the step back up
// after small frames, the padding, the subsampling by width, the 8-row rounding of the
// output, the rectangle JPEG, and the failure results with their log lines.
#include "common/devdrv/frame_jpeg_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/devdrv/output_picture.h"
#include "devdrv/jpeg_test_support.h"
#include "support/log_capture.h"

namespace {

using devdrv::FrameJpegEncoder;
using devdrv::JpegCompressResult;
using devdrv::JpegEncoder;
using devdrv::JpegSubsampling;
using Screen_Capture::ImageRect;

std::string increase(int div) {
  return "increase quality_div " + std::to_string(div) + " to reduce jpeg size";
}
std::string decrease(int div) {
  return "decrease quality_div " + std::to_string(div) + " for better quality";
}

// Length of the picture's JPEG at `quality` with the adapter's settings, from the plain
// encoder (no quality steps).
size_t jpeg_size_at(const std::vector<uint8_t>& picture, int width, int height, int quality) {
  auto encoder = JpegEncoder::Create();
  encoder->set_fast_dct(true);
  encoder->set_restart_blocks(1);
  encoder->set_quality(quality);
  encoder->set_subsampling(width % 16 == 0 ? JpegSubsampling::k422 : JpegSubsampling::k444);
  std::vector<uint8_t> out(picture.size() * 2 + 65536);
  size_t size = 0;
  EXPECT_EQ(encoder->compress(picture.data(), width, 0, height, out.data(), out.size(), &size),
            JpegCompressResult::kOk);
  return size;
}

// The padding after the EOI marker: fewer than 4 bytes, all zero, total a multiple of 4.
void expect_padded_jpeg(const std::vector<uint8_t>& slot, size_t length) {
  ASSERT_LE(length, slot.size());
  EXPECT_EQ(length % 4, 0u);
  const auto walk = jpeg_test::walk_restart_markers(slot.data(), length);
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_LT(length - walk.eoi_end, 4u);
  EXPECT_TRUE(std::all_of(slot.begin() + walk.eoi_end, slot.begin() + length,
                          [](uint8_t b) { return b == 0; }));
}

// The edge case at the real slot size: 3832 x 2160 of noise (4:4:4, the width is no multiple
// of 16) is too large at 60 and at 30 and fits at 20.
TEST(FrameJpegEncoderTest, OversizedFrameStepsQualityDownAtTheRealSlotLimit) {
  const int width = 3832, height = 2160;
  const auto picture = jpeg_test::noise_picture(width, height, 7);
  testing_support::LogCapture log;
  FrameJpegEncoder encoder;
  std::vector<uint8_t> slot(devdrv::kPackageSlotCapacity, 0xEE);
  size_t length = 0;

  ASSERT_EQ(encoder.EncodeJpeg(60, picture.data(), width, height, slot.data(), &length), 0);
  EXPECT_EQ(encoder.quality_div(), 2u);
  EXPECT_EQ(encoder.encoder()->quality(), 20);
  EXPECT_EQ(log.count(increase(1)), 1);
  EXPECT_EQ(log.count(increase(2)), 1);
  EXPECT_EQ(log.count(increase(3)), 0);
  EXPECT_EQ(log.count_containing("tj3Compress8 ret = 0, jpegBuf "), 2);
  EXPECT_EQ(log.count_containing("decrease quality_div"), 0) << "the fitting JPEG is over 1 MiB";
  expect_padded_jpeg(slot, length);

  const auto decoded = jpeg_test::decode(slot.data(), length);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.width, width);
  EXPECT_EQ(decoded.height, height);
  EXPECT_EQ(decoded.h_samp[0], 1);
  EXPECT_EQ(length, (jpeg_size_at(picture, width, height, 20) + 3) / 4 * 4) << "the JPEG at 20";
}

// Shrunk limits make the long sequences cheap: a 256 x 128 noise frame whose JPEG shrinks
// with every quality step.
class QualityStepsTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 256, kHeight = 128;
  void SetUp() override {
    noise_ = jpeg_test::noise_picture(kWidth, kHeight, 3);
    flat_.assign(static_cast<size_t>(kWidth) * kHeight * 4, 0x80);
    for (int q : {60, 30, 20, 15, 12, 10}) sizes_.push_back(jpeg_size_at(noise_, kWidth, kHeight, q));
    ASSERT_TRUE(std::is_sorted(sizes_.rbegin(), sizes_.rend()));
    slot_.assign(sizes_[0] + 4096, 0);
  }
  int encode(FrameJpegEncoder& encoder, const std::vector<uint8_t>& picture) {
    return encoder.EncodeJpeg(60, picture.data(), kWidth, kHeight, slot_.data(), &length_);
  }
  std::vector<uint8_t> noise_, flat_, slot_;
  std::vector<size_t> sizes_;  // at 60, 30, 20, 15, 12, 10
  size_t length_ = 0;
};

TEST_F(QualityStepsTest, TooLargeAtSixtyAndThirtyFitsAtTwenty) {
  testing_support::LogCapture log;
  FrameJpegEncoder encoder({(sizes_[1] + sizes_[2]) / 2 / 4 * 4, 64});
  ASSERT_EQ(encode(encoder, noise_), 0);
  EXPECT_EQ(encoder.quality_div(), 2u);
  EXPECT_EQ(log.count(increase(1)), 1);
  EXPECT_EQ(log.count(increase(2)), 1);
  EXPECT_EQ(log.count_containing("jpegSize " + std::to_string(sizes_[0])), 1);
  EXPECT_EQ(log.count_containing("jpegSize " + std::to_string(sizes_[1])), 1);
  EXPECT_EQ(length_, (sizes_[2] + 3) / 4 * 4);
  expect_padded_jpeg(slot_, length_);
}

// Qualities 60, 30, 20, 15, 12, 10 are tried, then the frame is given up; each further
// oversized frame gets a single try, and each small frame steps back by one.
TEST_F(QualityStepsTest, GivesUpAtDivisorSixThenOneTryPerFrameAndStepsBackOnSmallFrames) {
  testing_support::LogCapture log;
  // Every JPEG that fits counts as small here, so each fitting frame steps back.
  const size_t capacity = sizes_[5] / 2 / 4 * 4;
  ASSERT_LT(jpeg_size_at(flat_, kWidth, kHeight, 8), capacity);
  FrameJpegEncoder encoder({capacity, capacity});
  EXPECT_EQ(encode(encoder, noise_), -2);
  EXPECT_EQ(encoder.quality_div(), 6u);
  for (int div = 1; div <= 6; ++div) EXPECT_EQ(log.count(increase(div)), 1) << div;
  for (size_t i = 0; i < sizes_.size(); ++i) {
    EXPECT_EQ(log.count_containing("jpegSize " + std::to_string(sizes_[i])), 1) << i;
  }
  EXPECT_EQ(encoder.encoder()->quality(), 10) << "set at divisor 5, not changed at 6";

  log.clear();
  EXPECT_EQ(encode(encoder, noise_), -2);
  EXPECT_EQ(encoder.quality_div(), 7u);
  EXPECT_EQ(log.count(increase(7)), 1);
  EXPECT_EQ(log.count_containing("tj3Compress8 ret = 0"), 1) << "one attempt only";

  log.clear();
  ASSERT_EQ(encode(encoder, flat_), 0);
  EXPECT_EQ(encoder.quality_div(), 6u);
  EXPECT_EQ(log.count(decrease(6)), 1);
  EXPECT_EQ(encoder.encoder()->quality(), 60 / 7);
  for (int div = 5; div >= 0; --div) {
    ASSERT_EQ(encode(encoder, flat_), 0);
    EXPECT_EQ(log.count(decrease(div)), 1) << div;
  }
  EXPECT_EQ(encoder.encoder()->quality(), 60);
  ASSERT_EQ(encode(encoder, flat_), 0);
  EXPECT_EQ(encoder.quality_div(), 0u) << "never below 0";
}

// A JPEG of exactly the small size keeps the divisor; one byte smaller lowers it.
TEST_F(QualityStepsTest, SmallSizeBoundaryIsStrict) {
  const size_t flat_at_30 = jpeg_size_at(flat_, kWidth, kHeight, 30);
  struct Row {
    const char* name;
    size_t small_size;
    uint32_t div_after;
  };
  const Row rows[] = {{"equal", flat_at_30, 1}, {"one above", flat_at_30 + 1, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameJpegEncoder encoder({(sizes_[0] + sizes_[1]) / 2 / 4 * 4, row.small_size});
    ASSERT_EQ(encode(encoder, noise_), 0);
    ASSERT_EQ(encoder.quality_div(), 1u);
    ASSERT_EQ(encode(encoder, flat_), 0);
    EXPECT_EQ(encoder.quality_div(), row.div_after);
  }
}

// A JPEG exactly as long as the destination is accepted; 4 bytes less room is too small.
TEST(FrameJpegEncoderTest, JpegOfExactlyTheCapacityIsAccepted) {
  std::vector<uint8_t> picture;
  size_t size = 0;
  for (uint32_t seed = 1; seed < 200 && (size == 0 || size % 4 != 0); ++seed) {
    picture = jpeg_test::noise_picture(64, 32, seed);
    size = jpeg_size_at(picture, 64, 32, 60);
  }
  ASSERT_EQ(size % 4, 0u);
  for (const size_t capacity : {size, size - 4}) {
    SCOPED_TRACE(capacity);
    std::vector<uint8_t> slot(size + 64, 0xEE);
    testing_support::LogCapture log;
    FrameJpegEncoder encoder({capacity, 16});
    size_t length = 0;
    ASSERT_EQ(encoder.EncodeJpeg(60, picture.data(), 64, 32, slot.data(), &length), 0);
    EXPECT_EQ(log.count(increase(1)), capacity == size ? 0 : 1);
    EXPECT_EQ(encoder.quality_div(), capacity == size ? 0u : 1u);
    EXPECT_TRUE(std::all_of(slot.begin() + capacity, slot.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

struct WidthCase {
  const char* name;
  int width, height;
  bool s422;
};

class SubsamplingByWidthTest : public ::testing::TestWithParam<WidthCase> {};

// 4:2:2 exactly when the width is a multiple of 16, decided again on every frame of the same
// encoder; the JPEG is what plain libjpeg writes at the same settings.
TEST_P(SubsamplingByWidthTest, ChosenPerFrame) {
  const WidthCase& c = GetParam();
  FrameJpegEncoder encoder;
  std::vector<uint8_t> slot(devdrv::kPackageSlotCapacity);
  size_t length = 0;
  const auto other = jpeg_test::desktop_picture(c.s422 ? 1366 : 1920, 768);
  ASSERT_EQ(encoder.EncodeJpeg(60, other.data(), c.s422 ? 1366 : 1920, 768, slot.data(), &length), 0);

  const auto picture = jpeg_test::desktop_picture(c.width, c.height);
  ASSERT_EQ(encoder.EncodeJpeg(60, picture.data(), c.width, c.height, slot.data(), &length), 0);
  const auto decoded = jpeg_test::decode(slot.data(), length);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.h_samp[0], c.s422 ? 2 : 1);
  auto reference = jpeg_test::reference_encode(picture.data(), c.width, 0, c.height, 60, c.s422);
  reference.resize((reference.size() + 3) / 4 * 4, 0);
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), slot.begin()) &&
              reference.size() == length);
}

INSTANTIATE_TEST_SUITE_P(Widths, SubsamplingByWidthTest,
                         ::testing::Values(WidthCase{"W1920", 1920, 1080, true},
                                           WidthCase{"W1366", 1366, 768, false},
                                           WidthCase{"W1368", 1368, 768, false},
                                           WidthCase{"W1360", 1360, 768, true}),
                         [](const auto& info) { return info.param.name; });

// An output 1050 rows high is encoded as 1056 rows: the work buffer holds whole MCU rows and
// the 6 rows under the picture stay black.
TEST(FrameJpegEncoderTest, OutputOf1050RowsIsEncodedAs1056WithBlackLastRows) {
  const devdrv::FrameGeometry g{1400, 1050, 1400, 1050, 1680, 1050};
  const int rows = devdrv::jpeg_frame_rows(g.output_height);
  ASSERT_EQ(rows, 1056);
  std::vector<uint8_t> frame(static_cast<size_t>(1400) * 1050 * 4, 0xC8);
  std::vector<uint8_t> work(static_cast<size_t>(1680) * 4 * rows, 0);
  devdrv::OutputPicture s;
  ASSERT_TRUE(devdrv::compose_output_picture(frame.data(), g, false, work.data(), work.size(), &s));

  FrameJpegEncoder encoder;
  std::vector<uint8_t> slot(devdrv::kPackageSlotCapacity);
  size_t length = 0;
  ASSERT_EQ(encoder.EncodeJpeg(60, s.pixels, g.output_width, rows, slot.data(), &length), 0);
  const auto decoded = jpeg_test::decode(slot.data(), length);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.width, 1680);
  EXPECT_EQ(decoded.height, 1056);
  const auto row_mean = [&](int y, int x0, int x1) {
    double sum = 0;
    for (int x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) sum += decoded.bgra[(static_cast<size_t>(y) * 1680 + x) * 4 + c];
    }
    return sum / ((x1 - x0) * 3);
  };
  // Inside the picture (x 140..1540) the rows above 1050 are grey, the rows below black; the
  // mean allows for the ringing of the edge that runs through the last MCU row.
  EXPECT_NEAR(row_mean(1049, 160, 1520), 200, 12);
  for (int y = 1050; y < 1056; ++y) EXPECT_LT(row_mean(y, 160, 1520), 16) << "row " << y;
}

// A rectangle on the MCU grid of a 1920 x 1080 output (1088 rows in the buffer): the bytes of
// a plain libjpeg compress of that rectangle at the frame's quality, not padded, quality_div
// untouched.
TEST(FrameJpegEncoderTest, RectangleJpegUsesTheFrameSettings) {
  const int width = 1920, rows = 1088;
  const auto picture = jpeg_test::desktop_picture(width, rows);
  FrameJpegEncoder encoder;
  std::vector<uint8_t> slot(devdrv::kPackageSlotCapacity);
  std::vector<uint8_t> rect_jpeg(devdrv::kPackageSlotCapacity);
  size_t length = 0;
  ASSERT_EQ(encoder.EncodeJpeg(75, picture.data(), width, rows, slot.data(), &length), 0);

  const ImageRect rect(1392, 864, 1552, 944);
  size_t rect_length = 0;
  ASSERT_EQ(encoder.EncodeJpegRect(picture.data(), width, rows, rect_jpeg.data(), &rect_length, rect), 0);
  const uint8_t* origin = picture.data() + (864 * width + 1392) * 4;
  const auto reference = jpeg_test::reference_encode(origin, 160, width * 4, 80, 75, true);
  ASSERT_EQ(rect_length, reference.size());
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), rect_jpeg.begin()));
  const auto walk = jpeg_test::walk_restart_markers(rect_jpeg.data(), rect_length);
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_EQ(walk.restart_markers, 10 * 10 - 1);
  EXPECT_EQ(encoder.quality_div(), 0u);
}

TEST(FrameJpegEncoderTest, RectangleRejectedBeforeAnyFrameAndOutsideThePicture) {
  const int width = 64, rows = 32;
  const auto picture = jpeg_test::desktop_picture(width, rows);
  FrameJpegEncoder encoder;
  std::vector<uint8_t> out(65536, 0x77);
  size_t length = 12345;
  testing_support::LogCapture log;
  EXPECT_EQ(encoder.EncodeJpegRect(picture.data(), width, rows, out.data(), &length,
                                   ImageRect(0, 0, 16, 8)),
            -1);
  EXPECT_EQ(log.count_containing("tj3Compress8 ret = -1, jpegBuf 0x"), 1);

  std::vector<uint8_t> slot(65536);
  ASSERT_EQ(encoder.EncodeJpeg(60, picture.data(), width, rows, slot.data(), &length), 0);
  length = 12345;
  struct Bad {
    const char* name;
    ImageRect rect;
  };
  const Bad bad[] = {{"empty", ImageRect(16, 8, 16, 16)},
                     {"negative left", ImageRect(-16, 0, 16, 8)},
                     {"past the right edge", ImageRect(48, 0, 80, 8)},
                     {"past the last row", ImageRect(0, 24, 16, 40)}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(encoder.EncodeJpegRect(picture.data(), width, rows, out.data(), &length, b.rect), -1);
  }
  EXPECT_EQ(length, 12345u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x77; }));
}

TEST(FrameJpegEncoderTest, EncoderErrorIsMinusThreeAndKeepsTheDivisor) {
  testing_support::LogCapture log;
  FrameJpegEncoder encoder;
  std::vector<uint8_t> slot(65536);
  size_t length = 777;
  EXPECT_EQ(encoder.EncodeJpeg(60, nullptr, 64, 32, slot.data(), &length), -3);
  EXPECT_EQ(log.count("tj3Compress8 error ret = -1"), 1);
  EXPECT_EQ(log.count_containing("tj3Compress8 ret = -1, jpegBuf "), 1);
  EXPECT_EQ(length, 777u);
  EXPECT_EQ(encoder.quality_div(), 0u);
}

// A quality that cannot be set fails that frame; the next frame sets it again instead of
// failing for good on an encoder without quality.
TEST(FrameJpegEncoderTest, FailedQualityIsSetAgainOnTheNextFrame) {
  const auto picture = jpeg_test::desktop_picture(64, 32);
  testing_support::LogCapture log;
  FrameJpegEncoder encoder;
  std::vector<uint8_t> slot(65536);
  size_t length = 0;
  EXPECT_EQ(encoder.EncodeJpeg(0, picture.data(), 64, 32, slot.data(), &length), -1);
  EXPECT_EQ(log.count("setting TJPARAM_QUALITY failed"), 1);
  EXPECT_EQ(encoder.EncodeJpeg(101, picture.data(), 64, 32, slot.data(), &length), -1);
  ASSERT_EQ(encoder.EncodeJpeg(60, picture.data(), 64, 32, slot.data(), &length), 0);
  EXPECT_EQ(encoder.encoder()->quality(), 60);
  EXPECT_TRUE(jpeg_test::decode(slot.data(), length).ok);
}

}  // namespace
