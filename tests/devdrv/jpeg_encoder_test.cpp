// The libjpeg encoder wrapper: the JPEG's structure as a decoder sees it, byte equality with a
// plain libjpeg compress of the same settings, the bounded destination (too large, exact
// fit, nothing written past the capacity), reuse after every outcome, and rejected input.
#include "common/devdrv/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "devdrv/jpeg_test_support.h"

namespace {

using devdrv::JpegCompressResult;
using devdrv::JpegEncoder;
using devdrv::JpegSubsampling;

// Fast DCT and a restart interval of one MCU are fixed here, and only quality and subsampling
// vary. The structure test's marker count and the comparison with reference_encode both rest on
// these settings. The setters are checked with EXPECT because the ASSERT macros cannot be used in
// a function that returns a value.
std::unique_ptr<JpegEncoder> adapter_encoder(int quality, JpegSubsampling subsampling) {
  auto encoder = JpegEncoder::Create();
  EXPECT_TRUE(encoder);
  EXPECT_TRUE(encoder->set_fast_dct(true));
  EXPECT_TRUE(encoder->set_restart_blocks(1));
  EXPECT_TRUE(encoder->set_quality(quality));
  EXPECT_TRUE(encoder->set_subsampling(subsampling));
  return encoder;
}

// Compresses a packed picture (pitch 0) and returns exactly the JPEG's bytes, so results can be
// compared as whole vectors.
std::vector<uint8_t> compress_all(JpegEncoder& encoder, const std::vector<uint8_t>& picture,
                                  int width, int height) {
  // The fixed 65536 bytes leave room for the headers, which outweigh the pixels of a tiny picture:
  // 16 x 8 is 512 bytes of pixels and gets 66560 bytes.
  std::vector<uint8_t> out(picture.size() * 2 + 65536);
  size_t size = 0;
  EXPECT_EQ(encoder.compress(picture.data(), width, 0, height, out.data(), out.size(), &size),
            JpegCompressResult::kOk);
  out.resize(size);
  return out;
}

// The name becomes the suffix of the generated test name, so it has to be unique and hold only
// letters, digits and underscores.
struct StructureCase {
  const char* name;
  int width, height;
  JpegSubsampling subsampling;
};

class JpegStructureTest : public ::testing::TestWithParam<StructureCase> {};

// What a decoder sees: baseline JFIF of the given size and sampling, DRI of one MCU, and a
// restart marker after every MCU but the last.
TEST_P(JpegStructureTest, BaselineJfifWithRestartAfterEveryMcu) {
  const StructureCase& c = GetParam();
  const auto picture = jpeg_test::desktop_picture(c.width, c.height);
  auto encoder = adapter_encoder(60, c.subsampling);
  const auto jpeg = compress_all(*encoder, picture, c.width, c.height);

  const auto decoded = jpeg_test::decode(jpeg.data(), jpeg.size());
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_TRUE(decoded.baseline);
  EXPECT_TRUE(decoded.jfif);
  EXPECT_EQ(decoded.width, c.width);
  EXPECT_EQ(decoded.height, c.height);
  EXPECT_EQ(decoded.components, 3);
  // In 4:2:2 luma has twice the horizontal samples of chroma and the same vertical ones; in 4:4:4
  // every factor is 1.
  const bool s422 = c.subsampling == JpegSubsampling::k422;
  EXPECT_EQ(decoded.h_samp[0], s422 ? 2 : 1);
  EXPECT_EQ(decoded.v_samp[0], 1);
  EXPECT_EQ(decoded.h_samp[1], 1);
  EXPECT_EQ(decoded.h_samp[2], 1);
  EXPECT_EQ(decoded.restart_interval, 1u);

  // An MCU is 8 pixels times the largest sampling factor on each axis, so 16 x 8 for 4:2:2 and 8 x
  // 8 for 4:4:4.
  const int mcu_w = s422 ? 16 : 8;
  // Partial MCUs at the right and bottom edges count as whole ones, so both divisions round up.
  // For 37 x 13 in 4:4:4 that is 5 * 2 = 10 MCUs and 9 markers; for 1920 x 1080 in 4:2:2 it is 120
  // * 135 = 16200 MCUs and 16199 markers.
  const int mcus = ((c.width + mcu_w - 1) / mcu_w) * ((c.height + 7) / 8);
  const auto walk = jpeg_test::walk_restart_markers(jpeg.data(), jpeg.size());
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_EQ(walk.restart_markers, mcus - 1);
  // The reported length ends right at the EOI, with no padding after it.
  EXPECT_EQ(walk.eoi_end, jpeg.size());
}

// The sizes cover the edges of the marker count: one MCU has no restart marker at all, and nine
// MCUs have eight, one for each number RST0 to RST7. 1366 and 37 x 13 leave partial MCUs.
INSTANTIATE_TEST_SUITE_P(
    Sizes, JpegStructureTest,
    ::testing::Values(StructureCase{"Full1920x1080_422", 1920, 1080, JpegSubsampling::k422},
                      StructureCase{"Wide1366x768_444", 1366, 768, JpegSubsampling::k444},
                      StructureCase{"OneMcu16x8_422", 16, 8, JpegSubsampling::k422},
                      StructureCase{"PartialMcus37x13_444", 37, 13, JpegSubsampling::k444},
                      StructureCase{"NineMcuRow144x8_422", 144, 8, JpegSubsampling::k422}),
    [](const auto& info) { return info.param.name; });

// The wrapper adds nothing of its own to the stream: byte for byte what libjpeg writes with
// the same settings, for a packed picture and for a rectangle read at a larger pitch.
TEST(JpegEncoderTest, SameBytesAsPlainLibjpegIncludingPitch) {
  const int width = 640, height = 480;
  const auto picture = jpeg_test::desktop_picture(width, height);
  for (const auto subsampling : {JpegSubsampling::k422, JpegSubsampling::k444}) {
    SCOPED_TRACE(subsampling == JpegSubsampling::k422 ? "4:2:2" : "4:4:4");
    auto encoder = adapter_encoder(75, subsampling);
    const bool s422 = subsampling == JpegSubsampling::k422;
    EXPECT_EQ(compress_all(*encoder, picture, width, height),
              jpeg_test::reference_encode(picture.data(), width, 0, height, 75, s422));

    // A 160 x 64 rectangle at (96, 40) of the same picture, rows width * 4 bytes apart.
    const uint8_t* origin = picture.data() + (40 * width + 96) * 4;
    std::vector<uint8_t> out(1 << 20);
    size_t size = 0;
    // The pitch is in bytes: rows start 2560 bytes apart while a row of the rectangle takes only
    // 640. This is also the encoder's second picture, smaller than the first.
    ASSERT_EQ(encoder->compress(origin, 160, width * 4, 64, out.data(), out.size(), &size),
              JpegCompressResult::kOk);
    out.resize(size);
    EXPECT_EQ(out, jpeg_test::reference_encode(origin, 160, width * 4, 64, 75, s422));
  }
}

TEST(JpegEncoderTest, QualitySixtyDecodesWithinThirtyDecibels) {
  const int width = 1920, height = 1080;
  const auto picture = jpeg_test::desktop_picture(width, height);
  auto encoder = adapter_encoder(60, JpegSubsampling::k422);
  const auto jpeg = compress_all(*encoder, picture, width, height);
  const auto decoded = jpeg_test::decode(jpeg.data(), jpeg.size());
  ASSERT_TRUE(decoded.ok) << decoded.error;
  // PSNR rises as the pictures get closer, so 30 dB is a lower bound on the match.
  EXPECT_GE(jpeg_test::psnr_bgr(picture.data(), decoded.bgra.data(), width, height), 30.0);
}

// A JPEG one byte too long for the destination: the distinct result, the full length, the
// first bytes as far as they fit, and not one byte written past the capacity.
TEST(JpegEncoderTest, TooLargeReportsFullLengthAndNeverWritesPastCapacity) {
  const int width = 256, height = 128;
  // Noise compresses badly, which gives a JPEG long enough to be cut at several places.
  const auto picture = jpeg_test::noise_picture(width, height, 11);
  auto encoder = adapter_encoder(90, JpegSubsampling::k422);
  const auto whole = compress_all(*encoder, picture, width, height);
  // Keeps the cases below distinct: half of more than 1000 bytes is still far above the 7 of the
  // tiny case.
  ASSERT_GT(whole.size(), 1000u);

  struct Fit {
    const char* name;
    size_t capacity;
    JpegCompressResult expected;
  };
  // Seven bytes end inside the JFIF header, so that case overflows before any entropy-coded data;
  // the other short ones overflow later.
  const Fit fits[] = {
      {"exact", whole.size(), JpegCompressResult::kOk},
      {"one short", whole.size() - 1, JpegCompressResult::kTooLarge},
      {"half", whole.size() / 2, JpegCompressResult::kTooLarge},
      {"tiny", 7, JpegCompressResult::kTooLarge},
  };
  for (const Fit& fit : fits) {
    SCOPED_TRACE(fit.name);
    // The buffer is 4096 bytes longer than the capacity the encoder is told, so an overrun lands
    // in memory the test owns and changes the 0xA5 fill.
    std::vector<uint8_t> out(fit.capacity + 4096, 0xA5);
    size_t size = 0;
    EXPECT_EQ(encoder->compress(picture.data(), width, 0, height, out.data(), fit.capacity, &size),
              fit.expected);
    // The length is the full one even on kTooLarge, so a caller can learn from it how much room
    // the JPEG needs.
    EXPECT_EQ(size, whole.size());
    const size_t kept = std::min(fit.capacity, whole.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + kept, out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + fit.capacity, out.end(), [](uint8_t b) { return b == 0xA5; }))
        << "written past the capacity";
  }
  // The encoder is whole again after an overflow.
  EXPECT_EQ(compress_all(*encoder, picture, width, height), whole);
}

// One encoder for pictures of changing sizes and settings: each result equals a fresh
// encoder's, so no state of one picture leaks into the next.
TEST(JpegEncoderTest, ReusedEncoderMatchesFreshOnes) {
  auto reused = adapter_encoder(60, JpegSubsampling::k422);
  struct Step {
    int width, height, quality;
    JpegSubsampling subsampling;
  };
  // The last step repeats the first after other sizes, qualities and samplings, so anything left
  // over from the steps between would change its bytes.
  const Step steps[] = {{1920, 1080, 60, JpegSubsampling::k422},
                        {1366, 768, 30, JpegSubsampling::k444},
                        {64, 16, 91, JpegSubsampling::k422},
                        {1920, 1080, 60, JpegSubsampling::k422}};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " q" << s.quality);
    const auto picture = jpeg_test::desktop_picture(s.width, s.height);
    // Only these two settings are set again; fast DCT and the restart interval must survive from
    // the encoder's creation for the bytes to match.
    ASSERT_TRUE(reused->set_quality(s.quality));
    ASSERT_TRUE(reused->set_subsampling(s.subsampling));
    auto fresh = adapter_encoder(s.quality, s.subsampling);
    EXPECT_EQ(compress_all(*reused, picture, s.width, s.height),
              compress_all(*fresh, picture, s.width, s.height));
  }
}

TEST(JpegEncoderTest, RejectsBadArgumentsWithoutWriting) {
  const auto picture = jpeg_test::desktop_picture(32, 16);
  auto encoder = adapter_encoder(60, JpegSubsampling::k422);
  std::vector<uint8_t> out(4096, 0x5A);
  struct Bad {
    const char* name;
    const uint8_t* source;
    int width, pitch, height;
    uint8_t* destination;
    size_t capacity;
  };
  // Each case breaks one argument. A row of 32 pixels takes 128 bytes, so pitch 127 is one short
  // and -128 has the right size but the wrong sign. 65500 is libjpeg's largest dimension; a row of
  // 65501 pixels would need 262004 bytes from a picture of 2048, so the refusal has to come before
  // any row is read.
  const Bad cases[] = {
      {"null source", nullptr, 32, 0, 16, out.data(), out.size()},
      {"null destination", picture.data(), 32, 0, 16, nullptr, out.size()},
      {"zero capacity", picture.data(), 32, 0, 16, out.data(), 0},
      {"zero width", picture.data(), 0, 0, 16, out.data(), out.size()},
      {"negative height", picture.data(), 32, 0, -16, out.data(), out.size()},
      {"width over 65500", picture.data(), 65501, 0, 1, out.data(), out.size()},
      {"pitch under a row", picture.data(), 32, 127, 16, out.data(), out.size()},
      {"negative pitch", picture.data(), 32, -128, 16, out.data(), out.size()},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a non-zero value so that the 0 expected below proves the rejected call wrote it.
    size_t size = 99;
    EXPECT_EQ(encoder->compress(c.source, c.width, c.pitch, c.height, c.destination, c.capacity,
                                &size),
              JpegCompressResult::kError);
    EXPECT_EQ(size, 0u);
  }
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
  // Stands apart from the table because the loop passes a valid size pointer for every case.
  EXPECT_EQ(encoder->compress(picture.data(), 32, 0, 16, out.data(), out.size(), nullptr),
            JpegCompressResult::kError);
}

TEST(JpegEncoderTest, SettersRejectOutOfRangeAndCompressNeedsQualityAndSubsampling) {
  auto encoder = JpegEncoder::Create();
  ASSERT_TRUE(encoder);
  const auto picture = jpeg_test::desktop_picture(16, 8);
  std::vector<uint8_t> out(65536);
  size_t size = 0;
  // Neither quality nor subsampling is set yet.
  EXPECT_EQ(encoder->compress(picture.data(), 16, 0, 8, out.data(), out.size(), &size),
            JpegCompressResult::kError);

  EXPECT_FALSE(encoder->set_quality(0));
  EXPECT_FALSE(encoder->set_quality(101));
  // 0 means that no quality is set, and the two refused values have left it so.
  EXPECT_EQ(encoder->quality(), 0);
  EXPECT_TRUE(encoder->set_quality(1));
  EXPECT_TRUE(encoder->set_quality(100));
  EXPECT_EQ(encoder->quality(), 100);
  // The restart interval is a 16-bit field in the DRI segment, so 65535 is the largest it can
  // hold. Both refused calls leave the interval at 0, which the decode at the end relies on.
  EXPECT_FALSE(encoder->set_restart_blocks(-1));
  EXPECT_FALSE(encoder->set_restart_blocks(65536));
  // Quality is 100 by now, so the missing subsampling is what makes this fail.
  EXPECT_EQ(encoder->compress(picture.data(), 16, 0, 8, out.data(), out.size(), &size),
            JpegCompressResult::kError)
      << "subsampling never set";

  EXPECT_FALSE(encoder->set_subsampling(JpegSubsampling::kUnset));
  EXPECT_TRUE(encoder->set_subsampling(JpegSubsampling::k444));
  // Quality and subsampling are enough; fast DCT and restart blocks are optional.
  EXPECT_EQ(encoder->compress(picture.data(), 16, 0, 8, out.data(), out.size(), &size),
            JpegCompressResult::kOk);
  // Without set_restart_blocks the stream has no restart interval.
  EXPECT_EQ(jpeg_test::decode(out.data(), size).restart_interval, 0u);
}

}  // namespace
