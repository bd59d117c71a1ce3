// The MCU index and splice of the adapter's JPEG packages, against the adapter's own encoder.
//
// Oracle: with a restart marker after every MCU each MCU is coded on its own, and a rectangle
// JPEG of the same encoder and settings codes the same MCUs with the same bytes. So a frame
// JPEG of picture A, merged with a rectangle JPEG of picture B (B differs from A only inside
// the rectangle), must be byte for byte the whole-frame JPEG of B. Pictures mix flat,
// gradient, striped and noisy MCUs so that segments grow and shrink and the tail moves both
// ways. Layout edge cases use synthetic JPEGs: a real header followed by segments of chosen
// lengths.
#include "common/devdrv/JpegMacroTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/devdrv/frame_jpeg_encoder.h"
#include "common/devdrv/package_format.h"
#include "devdrv/jpeg_test_support.h"
#include "support/log_capture.h"

namespace {

using devdrv::FrameJpegEncoder;
using devdrv::JpegMacroTable;
using Screen_Capture::ImageRect;

constexpr size_t kCap = devdrv::kPackageSlotCapacity;

std::string describe(const ImageRect& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " +
         std::to_string(r.right) + ", " + std::to_string(r.bottom) + ")";
}

// --- Pictures --------------------------------------------------------------------------------

// Paints the MCUs (16 x 8) of `area` with textures chosen per MCU from `seed`: flat colour,
// gradient, text-like stripes or noise. Rows are `width` pixels.
void paint_mcus(std::vector<uint8_t>& picture, int width, const ImageRect& area, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int my = area.top; my < area.bottom; my += 8) {
    for (int mx = area.left; mx < area.right; mx += 16) {
      const uint32_t kind = rng() % 4;
      const uint32_t base = rng();
      for (int y = my; y < my + 8; ++y) {
        for (int x = mx; x < mx + 16; ++x) {
          uint8_t* p = &picture[(static_cast<size_t>(y) * width + x) * 4];
          uint32_t v = base;
          if (kind == 1) v = base + static_cast<uint32_t>((x - mx) * 9 + (y - my) * 0x0A0300);
          if (kind == 2) v = ((y + x / 3) % 3 == 0) ? 0x202020 : 0xF0F0F0;
          if (kind == 3) v = rng();
          p[0] = static_cast<uint8_t>(v);
          p[1] = static_cast<uint8_t>(v >> 8);
          p[2] = static_cast<uint8_t>(v >> 16);
          p[3] = 0xFF;
        }
      }
    }
  }
}

std::vector<uint8_t> mixed_picture(int width, int height, uint32_t seed) {
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4);
  paint_mcus(picture, width, ImageRect(0, 0, width, height), seed);
  return picture;
}

// --- Encodes and indexes ----------------------------------------------------------------------

// The adapter's encoder at one quality: whole-frame JPEGs (padded, as a slot holds them) and
// rectangle JPEGs (not padded), 4:2:2 for every width here.
class Encoder {
 public:
  explicit Encoder(int quality) : quality_(quality) {}
  std::vector<uint8_t> frame(const std::vector<uint8_t>& picture, int width, int height) {
    std::vector<uint8_t> out(kCap);
    size_t length = 0;
    EXPECT_EQ(encoder_.EncodeJpeg(quality_, picture.data(), width, height, out.data(), &length), 0);
    EXPECT_EQ(encoder_.quality_div(), 0u);
    out.resize(length);
    return out;
  }
  std::vector<uint8_t> rect(const std::vector<uint8_t>& picture, int width, int height,
                            const ImageRect& r) {
    std::vector<uint8_t> out(kCap);
    size_t length = 0;
    EXPECT_EQ(encoder_.EncodeJpegRect(picture.data(), width, height, out.data(), &length, r), 0);
    out.resize(length);
    return out;
  }

 private:
  int quality_;
  FrameJpegEncoder encoder_;
};

// Offset of the first entropy-coded byte: the segments from the SOI are walked by their
// lengths up to the start of scan. 0 when there is none.
size_t scan_start(const std::vector<uint8_t>& jpeg) {
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const size_t length = static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (jpeg[i + 1] == 0xDA) return i + 2 + length;
    i += 2 + length;
  }
  return 0;
}

// The index written out independently: the scan start, then the offset after every RST or
// EOI marker of the entropy-coded data.
std::vector<int32_t> reference_table(const std::vector<uint8_t>& jpeg) {
  std::vector<int32_t> table{static_cast<int32_t>(scan_start(jpeg))};
  for (size_t i = table[0]; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF) continue;
    const uint8_t code = jpeg[i + 1];
    if ((code >= 0xD0 && code <= 0xD7) || code == 0xD9) table.push_back(static_cast<int32_t>(i + 2));
    if (code == 0xD9) break;
    ++i;
  }
  return table;
}

// A JPEG that Init accepts, with segments of chosen lengths: the header of a real JPEG of
// width x height up to its first entropy byte, then each segment as filler bytes and its
// marker (RST numbered by index, EOI after the last).
std::vector<uint8_t> synthetic_jpeg(int width, int height, const std::vector<int32_t>& lengths,
                                    uint8_t filler) {
  Encoder encoder(60);
  std::vector<uint8_t> jpeg = encoder.frame(mixed_picture(width, height, 1), width, height);
  jpeg.resize(scan_start(jpeg));
  for (size_t k = 0; k < lengths.size(); ++k) {
    jpeg.insert(jpeg.end(), static_cast<size_t>(lengths[k] - 2), filler);
    jpeg.push_back(0xFF);
    jpeg.push_back(k + 1 == lengths.size() ? 0xD9 : static_cast<uint8_t>(0xD0 + k % 8));
  }
  return jpeg;
}

// A package slot: the JPEG at the start of a 4 MiB buffer, stale bytes after it.
struct Slot {
  std::vector<uint8_t> data = std::vector<uint8_t>(kCap, 0xEE);
  int32_t length = 0;
  explicit Slot(const std::vector<uint8_t>& jpeg) { load(jpeg); }
  void load(const std::vector<uint8_t>& jpeg) {
    std::copy(jpeg.begin(), jpeg.end(), data.begin());
    length = static_cast<int32_t>(jpeg.size());
  }
  std::vector<uint8_t> bytes() const { return {data.begin(), data.begin() + length}; }
};

std::vector<uint8_t>& scratch() {
  static std::vector<uint8_t> buffer(kCap);
  return buffer;
}

struct MergeResult {
  int32_t init = 1;
  int32_t merge = 1;
};

// Init on the slot (width x height), then Merge; on success the slot's length becomes the
// merged size.
MergeResult merge(Slot& slot, int width, int height, const ImageRect& rect,
                  std::vector<uint8_t>& rect_jpeg) {
  auto table = std::make_unique<JpegMacroTable>(slot.data.data(), slot.length, width, height);
  MergeResult result;
  result.init = table->Init();
  if (result.init != 0) return result;
  result.merge = table->Merge(rect, rect_jpeg.data(), rect_jpeg.size(), scratch().data());
  if (result.merge == 0) slot.length = table->GetSize();
  return result;
}

// One oracle case: a frame of picture `before`, the rectangle repainted, merged, against the
// whole-frame JPEG of the repainted picture.
void expect_merge_matches_whole_frame(Encoder& encoder, std::vector<uint8_t> picture, int width,
                                      int height, const ImageRect& rect, uint32_t seed,
                                      const std::string& what) {
  SCOPED_TRACE(what + " rect " + describe(rect) + " in " + std::to_string(width) + "x" +
               std::to_string(height));
  Slot slot(encoder.frame(picture, width, height));
  paint_mcus(picture, width, rect, seed);
  std::vector<uint8_t> rect_jpeg = encoder.rect(picture, width, height, rect);
  const std::vector<uint8_t> expected = encoder.frame(picture, width, height);
  const MergeResult r = merge(slot, width, height, rect, rect_jpeg);
  ASSERT_EQ(r.init, 0);
  ASSERT_EQ(r.merge, 0);
  ASSERT_EQ(slot.length, static_cast<int32_t>(expected.size()));
  const auto got = slot.bytes();
  const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
  EXPECT_TRUE(diff.first == got.end()) << "first difference at byte " << (diff.first - got.begin())
                                       << " of " << got.size();
}

// --- Init ------------------------------------------------------------------------------------

TEST(JpegMacroTableInit, IndexesEveryMcuOfTheEncodersJpegs) {
  struct Case {
    int width, height, quality;
  };
  for (const Case c : {Case{16, 8, 80}, Case{64, 16, 60}, Case{320, 96, 30}, Case{1920, 1080, 60},
                       Case{3840, 2160, 30}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Encoder encoder(c.quality);
    Slot slot(encoder.frame(mixed_picture(c.width, c.height, 5), c.width, c.height));
    const auto jpeg = slot.bytes();
    const auto reference = reference_table(jpeg);
    const int32_t n = (c.width / 16) * (c.height / 8);
    ASSERT_EQ(reference.size(), static_cast<size_t>(n) + 1);

    auto table = std::make_unique<JpegMacroTable>(slot.data.data(), slot.length, c.width, c.height);
    ASSERT_EQ(table->Init(), 0);
    EXPECT_EQ(table->GetSize(), reference[n]) << "cut to the EOI, padding dropped";
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), table->GetTable()));
  }
}

TEST(JpegMacroTableInit, BytesAfterTheEoi) {
  Encoder encoder(60);
  std::vector<uint8_t> jpeg = encoder.frame(mixed_picture(64, 16, 2), 64, 16);
  jpeg.resize(reference_table(jpeg).back());  // unpadded: ends in FF D9
  const int32_t eoi_end = static_cast<int32_t>(jpeg.size());
  struct Case {
    const char* name;
    std::vector<uint8_t> after;
    int32_t result;
  };
  const Case cases[] = {
      {"nothing", {}, 0},
      {"one zero", {0}, 0},
      {"two zeros", {0, 0}, 0},
      {"three zeros", {0, 0, 0}, 0},
      {"four zeros", {0, 0, 0, 0}, -2},
      {"a non-zero byte", {0x01}, -2},
      {"zeros then a non-zero byte", {0, 0, 0x07}, -2},
      {"a 0xFF", {0xFF}, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data = jpeg;
    data.insert(data.end(), c.after.begin(), c.after.end());
    JpegMacroTable table(data.data(), static_cast<int32_t>(data.size()), 64, 16);
    EXPECT_EQ(table.Init(), c.result);
    if (c.result == 0) {
      EXPECT_EQ(table.GetSize(), eoi_end);
    }
  }
}

// Each buffer is its own allocation of exactly its length, so that AddressSanitizer reports
// a read past it.
TEST(JpegMacroTableInit, BuffersShorterThanFourBytesRefusedWithinTheirLength) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
  };
  const Case cases[] = {
      {"empty", {}, -2},
      {"one byte", {0xFF}, -2},
      {"SOI only", {0xFF, 0xD8}, -2},
      {"SOI and 0xFF", {0xFF, 0xD8, 0xFF}, -2},
      {"three bytes without SOI", {0x00, 0x00, 0x00}, -1},
      {"four bytes: SOI, EOI", {0xFF, 0xD8, 0xFF, 0xD9}, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<uint8_t[]> data(new uint8_t[c.bytes.size()]);
    std::copy(c.bytes.begin(), c.bytes.end(), data.get());
    JpegMacroTable table(data.get(), static_cast<int32_t>(c.bytes.size()), 16, 8);
    EXPECT_EQ(table.Init(), c.result);
  }
}

TEST(JpegMacroTableInit, SlotsThatHoldNoIndexableJpeg) {
  const auto picture = mixed_picture(64, 16, 3);
  std::vector<uint8_t> block(4096);
  const int64_t block_length = devdrv::build_block_package(picture.data(), 64 * 4,
                                                           ImageRect(0, 0, 64, 16), true,
                                                           block.data(), block.size());
  ASSERT_GT(block_length, 0);
  std::vector<uint8_t> block_e(4096);
  const int64_t block_e_length = devdrv::build_block_package(picture.data(), 64 * 4,
                                                             ImageRect(0, 0, 64, 16), false,
                                                             block_e.data(), block_e.size());
  ASSERT_GT(block_e_length, 0);
  Encoder encoder(60);
  const auto jpeg = encoder.frame(picture, 64, 16);  // 8 MCUs
  std::vector<uint8_t> no_scan = {0xFF, 0xD8};
  no_scan.resize(2000, 0x11);
  no_scan.push_back(0xFF);
  no_scan.push_back(0xD9);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int width, height;
    int32_t result;
  };
  const Case cases[] = {
      {"block package of a JPEG chip (FF 02)", {block.begin(), block.begin() + block_length}, 64, 16, -1},
      {"block package of another chip (FF 00)", {block_e.begin(), block_e.begin() + block_e_length}, 64, 16, -1},
      {"cleared slot", {}, 64, 16, -2},
      {"no start of scan", no_scan, 64, 16, -3},
      {"one marker short: 8 MCUs read as 9", jpeg, 144, 8, -3},
      {"one marker too many: 8 MCUs read as 7", jpeg, 112, 8, -4},
      {"more MCUs than a 3840 x 2160 output", jpeg, 3840, 2168, -3},
      {"no MCU column", jpeg, 8, 16, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data = c.bytes;
    JpegMacroTable table(data.data(), static_cast<int32_t>(data.size()), c.width, c.height);
    EXPECT_EQ(table.Init(), c.result);
  }
}

// A JPEG with more markers than the grid has MCUs, one of them misnumbered: the size line and
// one line per marker whose number is not the one its place needs.
TEST(JpegMacroTableInit, LastMarkerNotAtTheEndLogsTheSizeAndMisnumberedMarkers) {
  Encoder encoder(60);
  std::vector<uint8_t> jpeg = encoder.frame(mixed_picture(64, 16, 4), 64, 16);  // 8 MCUs
  const auto reference = reference_table(jpeg);
  jpeg[reference[3] - 1] = 0xD7;  // the marker after MCU 2 (0xD2)
  testing_support::LogCapture log;
  JpegMacroTable table(jpeg.data(), static_cast<int32_t>(jpeg.size()), 112, 8);  // 7 MCUs
  EXPECT_EQ(table.Init(), -4);
  const std::string size_line = "rows 1, cols 7, size " + std::to_string(reference[7]) +
                                " != " + std::to_string(reference[8]);
  EXPECT_EQ(log.count(size_line), 1) << size_line;
  EXPECT_EQ(log.count("i 3, data 0xd7 "), 1);
  EXPECT_EQ(log.count_containing("i "), 1) << "markers 1, 2 and 4 to 7 carry their numbers";
}

// --- Merge: layout ---------------------------------------------------------------------------

// The 64 x 16 picture (4 columns, 2 rows) and the rectangle (16, 8, 48, 16): MCUs 5 and 6
// replaced (first 5, last 7), the rectangle's markers renumbered 0xD5 and 0xD6 (its EOI
// becoming 0xD6), the frame's bytes from table[7] on moved by the difference in length.
TEST(JpegMacroTableMerge, SixtyFourBySixteenEdgeCase) {
  Encoder encoder(60);
  auto picture = mixed_picture(64, 16, 11);
  Slot slot(encoder.frame(picture, 64, 16));
  const auto before = slot.bytes();
  const auto f = reference_table(before);
  const ImageRect rect(16, 8, 48, 16);
  paint_mcus(picture, 64, rect, 12);
  std::vector<uint8_t> rect_jpeg = encoder.rect(picture, 64, 16, rect);
  const auto s = reference_table(rect_jpeg);
  ASSERT_EQ(s.size(), 3u);
  ASSERT_EQ(rect_jpeg[s[1] - 1], 0xD0);
  ASSERT_EQ(rect_jpeg[s[2] - 1], 0xD9);
  const auto expected = encoder.frame(picture, 64, 16);

  ASSERT_EQ(merge(slot, 64, 16, rect, rect_jpeg).merge, 0);
  EXPECT_EQ(rect_jpeg[s[1] - 1], 0xD5);
  EXPECT_EQ(rect_jpeg[s[2] - 1], 0xD6);
  const auto after = slot.bytes();
  const int32_t grown = (s[2] - s[0]) - (f[7] - f[5]);
  const int32_t tail = f[8] - f[7];  // MCU 7 and the EOI
  ASSERT_GE(static_cast<int32_t>(after.size()), f[7] + grown + tail);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + f[5], after.begin())) << "MCUs 0 to 4";
  EXPECT_TRUE(std::equal(rect_jpeg.begin() + s[0], rect_jpeg.begin() + s[2], after.begin() + f[5]));
  EXPECT_TRUE(std::equal(before.begin() + f[7], before.begin() + f[8], after.begin() + f[7] + grown))
      << "the tail moved by " << grown;
  EXPECT_EQ(after, expected);
}

// A rectangle of two MCU rows narrower than the frame, on synthetic segments whose filler
// tells them apart: the frame's MCUs between the two rows stay, in order, between the new rows,
// and the tail moves back when the new rows are shorter.
TEST(JpegMacroTableMerge, TwoRowsNarrowerThanTheFrameKeepTheMcusBetweenThem) {
  // 4 x 3 MCUs; the rectangle covers MCUs 5, 6, 9, 10.
  std::vector<int32_t> f_lengths(12);
  for (int k = 0; k < 12; ++k) f_lengths[k] = 10 + k;
  Slot slot(synthetic_jpeg(64, 24, f_lengths, 0x11));
  const auto before = slot.bytes();
  const auto f = reference_table(before);
  std::vector<uint8_t> rect_jpeg = synthetic_jpeg(32, 16, {3, 4, 5, 6}, 0x22);
  const auto s = reference_table(rect_jpeg);
  const ImageRect rect(16, 8, 48, 24);

  const MergeResult r = merge(slot, 64, 24, rect, rect_jpeg);
  ASSERT_EQ(r.init, 0);
  ASSERT_EQ(r.merge, 0);
  std::vector<uint8_t> expected(before.begin(), before.begin() + f[5]);
  auto append = [&](const std::vector<uint8_t>& from, int32_t a, int32_t b) {
    expected.insert(expected.end(), from.begin() + a, from.begin() + b);
  };
  append(rect_jpeg, s[0], s[2]);  // new MCUs 5, 6
  append(before, f[7], f[9]);     // MCUs 7, 8 between the rows
  append(rect_jpeg, s[2], s[4]);  // new MCUs 9, 10
  append(before, f[11], f[12]);   // the tail: MCU 11 and the EOI
  while (expected.size() % 4 != 0) expected.push_back(0);
  EXPECT_EQ(slot.bytes(), expected);
  EXPECT_EQ(rect_jpeg[s[1] - 1], 0xD5);
  EXPECT_EQ(rect_jpeg[s[2] - 1], 0xD6);
  EXPECT_EQ(rect_jpeg[s[3] - 1], 0xD1);  // MCU 9
  EXPECT_EQ(rect_jpeg[s[4] - 1], 0xD2);  // MCU 10, was the EOI
}

// A merged JPEG indexes again into exactly the spliced segments, wherever they came from, even
// a segment without entropy-coded bytes (the rectangle's first) moved to the middle.
TEST(JpegMacroTableMerge, MergedJpegIndexesIntoTheSplicedSegments) {
  Slot slot(synthetic_jpeg(64, 8, {6, 7, 8, 9}, 0x11));
  const auto before = slot.bytes();
  const auto f = reference_table(before);
  std::vector<uint8_t> rect_jpeg = synthetic_jpeg(32, 8, {2, 5}, 0x22);
  const auto s = reference_table(rect_jpeg);
  ASSERT_EQ(merge(slot, 64, 8, ImageRect(16, 0, 48, 8), rect_jpeg).merge, 0);

  auto again = std::make_unique<JpegMacroTable>(slot.data.data(), slot.length, 64, 8);
  ASSERT_EQ(again->Init(), 0);
  const int32_t* t = again->GetTable();
  const int32_t expected[] = {f[0], f[1], f[1] + 2, f[1] + 7, f[1] + 7 + (f[4] - f[3])};
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), t));
  EXPECT_EQ(again->GetSize(), expected[4]);
}

// A merge up to exactly the slot's 4,194,304 bytes is accepted; one byte more fails with -2
// and leaves the frame JPEG and the rest of the slot as they were.
TEST(JpegMacroTableMerge, ResultLimitedToTheSlotCapacity) {
  // 4 x 2 MCUs, the full-width second row replaced by longer segments.
  std::vector<int32_t> f_lengths(8, 524000);
  const auto frame = synthetic_jpeg(64, 16, f_lengths, 0x33);
  const int32_t headroom = static_cast<int32_t>(kCap - frame.size());
  ASSERT_GT(headroom, 8);
  for (const int32_t extra : {headroom, headroom + 1}) {
    SCOPED_TRACE("grows by " + std::to_string(extra));
    Slot slot(frame);
    const auto before = slot.data;
    std::vector<int32_t> s_lengths(4, 524000);
    s_lengths[3] += extra;
    std::vector<uint8_t> rect_jpeg = synthetic_jpeg(64, 8, s_lengths, 0x44);
    const std::vector<uint8_t> rect_before = rect_jpeg;
    const MergeResult r = merge(slot, 64, 16, ImageRect(0, 8, 64, 16), rect_jpeg);
    ASSERT_EQ(r.init, 0);
    if (extra == headroom) {
      EXPECT_EQ(r.merge, 0);
      EXPECT_EQ(slot.length, static_cast<int32_t>(kCap));
      EXPECT_EQ(slot.data[kCap - 2], 0xFF);
      EXPECT_EQ(slot.data[kCap - 1], 0xD9);
    } else {
      EXPECT_EQ(r.merge, -2);
      EXPECT_TRUE(slot.data == before) << "the slot changed";
      EXPECT_TRUE(rect_jpeg == rect_before) << "markers renumbered on a failed merge";
    }
  }
}

TEST(JpegMacroTableMerge, RejectedMergesLeaveTheFrameUnchanged) {
  Encoder encoder(60);
  const int width = 64, height = 32;
  auto picture = mixed_picture(width, height, 21);
  const auto frame = encoder.frame(picture, width, height);
  const auto rect_32x8 = encoder.rect(picture, width, height, ImageRect(16, 8, 48, 16));
  auto truncated = rect_32x8;
  truncated.resize(truncated.size() - 40);
  const auto rect_48x8 = encoder.rect(picture, width, height, ImageRect(16, 8, 64, 16));

  struct Case {
    const char* name;
    ImageRect rect;
    std::vector<uint8_t> rect_jpeg;
    bool null_scratch;
    int32_t result;
  };
  const Case cases[] = {
      {"rectangle JPEG truncated", ImageRect(16, 8, 48, 16), truncated, false, -1},
      {"rectangle JPEG of another size", ImageRect(16, 8, 48, 16), rect_48x8, false, -1},
      {"rectangle JPEG is a whole frame", ImageRect(16, 8, 48, 16), frame, false, -1},
      {"left off the grid", ImageRect(8, 8, 40, 16), rect_32x8, false, -3},
      {"bottom off the grid", ImageRect(16, 8, 48, 12), rect_32x8, false, -3},
      {"right of the picture", ImageRect(48, 8, 80, 16), rect_32x8, false, -3},
      {"below the picture", ImageRect(16, 32, 48, 40), rect_32x8, false, -3},
      {"negative corner", ImageRect(-16, 8, 16, 16), rect_32x8, false, -3},
      {"empty", ImageRect(16, 8, 16, 16), rect_32x8, false, -3},
      {"no scratch buffer", ImageRect(16, 8, 48, 16), rect_32x8, true, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot slot(frame);
    const auto before = slot.data;
    auto rect_jpeg = c.rect_jpeg;
    auto table = std::make_unique<JpegMacroTable>(slot.data.data(), slot.length, width, height);
    ASSERT_EQ(table->Init(), 0);
    EXPECT_EQ(table->Merge(c.rect, rect_jpeg.data(), rect_jpeg.size(),
                           c.null_scratch ? nullptr : scratch().data()),
              c.result);
    EXPECT_TRUE(slot.data == before);
  }

  // Merge before Init, and a second Merge on the table of the JPEG before the first.
  Slot slot(frame);
  auto rect_jpeg = rect_32x8;
  auto table = std::make_unique<JpegMacroTable>(slot.data.data(), slot.length, width, height);
  EXPECT_EQ(table->Merge(ImageRect(16, 8, 48, 16), rect_jpeg.data(), rect_jpeg.size(),
                         scratch().data()),
            -3);
  ASSERT_EQ(table->Init(), 0);
  ASSERT_EQ(table->Merge(ImageRect(16, 8, 48, 16), rect_jpeg.data(), rect_jpeg.size(),
                         scratch().data()),
            0);
  const auto merged = slot.data;
  rect_jpeg = rect_32x8;
  EXPECT_EQ(table->Merge(ImageRect(16, 8, 48, 16), rect_jpeg.data(), rect_jpeg.size(),
                         scratch().data()),
            -3);
  EXPECT_TRUE(slot.data == merged);
}

// More than 272 MCU rows narrower than the frame: refused before anything changes; the same
// rows at the full width are one contiguous replacement and merge.
TEST(JpegMacroTableMerge, PartialWidthRowLimit) {
  Encoder encoder(30);
  const int width = 32, height = 273 * 8;
  auto picture = mixed_picture(width, height, 31);
  Slot slot(encoder.frame(picture, width, height));
  const auto before = slot.data;
  const ImageRect narrow(0, 0, 16, height);
  paint_mcus(picture, width, narrow, 32);
  auto rect_jpeg = encoder.rect(picture, width, height, narrow);
  EXPECT_EQ(merge(slot, width, height, narrow, rect_jpeg).merge, -3);
  EXPECT_TRUE(slot.data == before);

  expect_merge_matches_whole_frame(encoder, picture, width, height, ImageRect(0, 0, 32, height),
                                   33, "full width, 273 rows");
  expect_merge_matches_whole_frame(encoder, picture, width, height,
                                   ImageRect(16, 8, 32, 8 + 272 * 8), 34, "272 rows narrower");
}

// --- Merge: against the whole-frame encode ---------------------------------------------------

struct NamedRect {
  const char* name;
  ImageRect rect;
};

class MergeOracleTest : public ::testing::TestWithParam<int> {};

// 256 x 64: 16 columns, 8 rows.
TEST_P(MergeOracleTest, NamedRectangles) {
  const int width = 256, height = 64;
  const NamedRect rects[] = {
      {"first MCU", ImageRect(0, 0, 16, 8)},
      {"last MCU", ImageRect(240, 56, 256, 64)},
      {"one full-width row", ImageRect(0, 16, 256, 24)},
      {"full width, several rows", ImageRect(0, 8, 256, 40)},
      {"full width to the last row", ImageRect(0, 40, 256, 64)},
      {"one row narrower than the frame", ImageRect(32, 24, 128, 32)},
      {"two rows narrower than the frame", ImageRect(48, 16, 96, 32)},
      {"several rows narrower than the frame", ImageRect(16, 8, 208, 56)},
      {"first column", ImageRect(0, 0, 16, 64)},
      {"last column, ending with the last MCU", ImageRect(240, 0, 256, 64)},
      {"bottom right corner", ImageRect(128, 40, 256, 64)},
      {"top left corner", ImageRect(0, 0, 96, 24)},
      {"whole picture", ImageRect(0, 0, 256, 64)},
  };
  Encoder encoder(GetParam());
  uint32_t seed = 100;
  for (const NamedRect& r : rects) {
    expect_merge_matches_whole_frame(encoder, mixed_picture(width, height, seed), width, height,
                                     r.rect, seed + 1, r.name);
    expect_merge_matches_whole_frame(encoder, jpeg_test::noise_picture(width, height, seed),
                                     width, height, r.rect, seed + 2,
                                     std::string(r.name) + " (noise)");
    seed += 3;
  }
}

// Random frame sizes and random MCU-aligned rectangles.
TEST_P(MergeOracleTest, RandomRectangles) {
  std::mt19937 rng(static_cast<uint32_t>(GetParam()));
  Encoder encoder(GetParam());
  for (int i = 0; i < 150; ++i) {
    const int cols = 1 + static_cast<int>(rng() % 40), rows = 1 + static_cast<int>(rng() % 24);
    const int c0 = static_cast<int>(rng() % cols), r0 = static_cast<int>(rng() % rows);
    const int c1 = c0 + 1 + static_cast<int>(rng() % (cols - c0));
    const int r1 = r0 + 1 + static_cast<int>(rng() % (rows - r0));
    const ImageRect rect(c0 * 16, r0 * 8, c1 * 16, r1 * 8);
    expect_merge_matches_whole_frame(encoder, mixed_picture(cols * 16, rows * 8, rng()),
                                     cols * 16, rows * 8, rect, rng(),
                                     "random case " + std::to_string(i));
  }
}

// The adapter's common output: a typed character with the cursor, a quarter of the output,
// and random rectangles under half of it.
TEST_P(MergeOracleTest, Output1920x1080) {
  const int width = 1920, height = 1080;
  std::mt19937 rng(static_cast<uint32_t>(GetParam()) + 7);
  Encoder encoder(GetParam());
  std::vector<NamedRect> rects = {{"64 x 32 change", ImageRect(640, 400, 704, 432)},
                                  {"a quarter", ImageRect(480, 272, 1440, 808)},
                                  {"last MCU", ImageRect(1904, 1072, 1920, 1080)}};
  for (int i = 0; i < 4; ++i) {
    const int c0 = static_cast<int>(rng() % 100), r0 = static_cast<int>(rng() % 100);
    const int c1 = c0 + 1 + static_cast<int>(rng() % 20), r1 = r0 + 1 + static_cast<int>(rng() % 35);
    rects.push_back({"random", ImageRect(c0 * 16, r0 * 8, c1 * 16, r1 * 8)});
  }
  for (const NamedRect& r : rects) {
    expect_merge_matches_whole_frame(encoder, mixed_picture(width, height, rng()), width, height,
                                     r.rect, rng(), r.name);
  }
}

// The package path merges into the slot's previous package again and again: each result must
// be the whole-frame JPEG of the picture so far.
TEST_P(MergeOracleTest, SuccessiveMergesIntoOneSlot) {
  const int width = 320, height = 96;
  std::mt19937 rng(static_cast<uint32_t>(GetParam()) + 3);
  Encoder encoder(GetParam());
  auto picture = mixed_picture(width, height, 41);
  Slot slot(encoder.frame(picture, width, height));
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int c0 = static_cast<int>(rng() % 20), r0 = static_cast<int>(rng() % 12);
    const int c1 = c0 + 1 + static_cast<int>(rng() % (20 - c0));
    const int r1 = r0 + 1 + static_cast<int>(rng() % (12 - r0));
    const ImageRect rect(c0 * 16, r0 * 8, c1 * 16, r1 * 8);
    paint_mcus(picture, width, rect, rng());
    auto rect_jpeg = encoder.rect(picture, width, height, rect);
    const MergeResult r = merge(slot, width, height, rect, rect_jpeg);
    ASSERT_EQ(r.init, 0);
    ASSERT_EQ(r.merge, 0) << describe(rect);
    ASSERT_EQ(slot.bytes(), encoder.frame(picture, width, height)) << describe(rect);
  }
  const auto decoded = jpeg_test::decode(slot.data.data(), static_cast<size_t>(slot.length));
  EXPECT_TRUE(decoded.ok) << decoded.error;
}

INSTANTIATE_TEST_SUITE_P(Qualities, MergeOracleTest, ::testing::Values(80, 60, 30),
                         [](const auto& info) { return "Q" + std::to_string(info.param); });

// --- Moves -----------------------------------------------------------------------------------

TEST(JpegMacroTableMoves, OverlappingMovesKeepEveryByte) {
  std::vector<uint8_t> buffer = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  JpegMacroTable::move_forward(buffer.data() + 2, 5, 3);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 1, 2, 3, 4, 2, 3, 4, 5, 6}));
  buffer = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  JpegMacroTable::move_back(buffer.data() + 3, 7, 2);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 3, 4, 5, 6, 7, 8, 9, 8, 9}));
}

}  // namespace
