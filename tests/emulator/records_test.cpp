// The byte records that emulated adapters hold, checked against their published layouts.
#include "records.h"

#include <gtest/gtest.h>

#include <numeric>
#include "table_rows.h"

namespace emu {
namespace {

using emu_test::PrintTo;

// The byte sum modulo 256, which is 0 for a correctly sealed block.
unsigned sum(std::span<const uint8_t> b) { return std::accumulate(b.begin(), b.end(), 0u) % 256; }

TEST(WireTiming, IsTwentyTwoPackedLittleEndianBytes) {
  // The values follow the declaration order of the fields. In the expected bytes 2200 is 0x0898,
  // stored as 98 08, and hstart 192 is the sync width 44 plus a back porch of 148.
  WireTiming t{0, 0x05, 2200, 1125, 1920, 1080, 14850, 6000, 192, 41, 44, 5};
  auto b = t.to_bytes();
  const std::array<uint8_t, 22> expected = {0x00, 0x05, 0x98, 0x08, 0x65, 0x04, 0x80, 0x07,
                                            0x38, 0x04, 0x02, 0x3A, 0x70, 0x17, 0xC0, 0x00,
                                            0x29, 0x00, 0x2C, 0x00, 0x05, 0x00};
  EXPECT_EQ(b, expected);
  EXPECT_EQ(WireTiming::from_bytes(std::span<const uint8_t, 22>(b)), t);
}

struct VersionRow {
  const char* name;
  VersionEncoding encoding;
  std::array<uint8_t, 4> bytes;
};

class VersionBytes : public ::testing::TestWithParam<VersionRow> {};

// 23.12.31 in each of the four encodings of the version record.
TEST_P(VersionBytes, PlaceTheDateAsTheEncodingSays) {
  // Each part of this date has two digits, so plain and BCD bytes differ throughout: 23 is 0x17 in
  // plain form and 0x23 in BCD. The address plays no part in the result.
  VersionRecord v{0xC41C, 23, 12, 31, GetParam().encoding};
  EXPECT_EQ(v.date_bytes(), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Rows, VersionBytes,
                         ::testing::Values(VersionRow{"PlainLate", VersionEncoding::PlainLate, {0, 23, 12, 31}},
                                           VersionRow{"BcdLate", VersionEncoding::BcdLate, {0, 0x23, 0x12, 0x31}},
                                           VersionRow{"PlainEarly", VersionEncoding::PlainEarly, {23, 12, 31, 0}},
                                           VersionRow{"BcdEarly", VersionEncoding::BcdEarly, {0x23, 0x12, 0x31, 0}}),
                         emu_test::RowName());

TEST(CustomTimingRecord, LaysOutTagCountModeTimingsAndName) {
  WireTiming t0{0, 5, 2200, 1125, 1920, 1080, 14850, 6000, 192, 41, 44, 5};
  WireTiming t1{0, 7, 1650, 750, 1280, 720, 7425, 6000, 260, 25, 40, 5};
  CustomTimingRecord r{'2', 0x55, {t0, t1}, std::string("MY PANEL")};
  auto b = r.to_bytes();
  ASSERT_EQ(b.size(), 96u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 6), "modify");
  EXPECT_EQ(b[6], '2');
  EXPECT_EQ(b[7], 0x55);
  // Reading the bytes back with from_bytes checks the position and the contents of each timing at
  // once.
  EXPECT_EQ(WireTiming::from_bytes(std::span<const uint8_t, 22>(&b[16], 22)), t0);
  EXPECT_EQ(WireTiming::from_bytes(std::span<const uint8_t, 22>(&b[48], 22)), t1);
  // The name as a monitor-name descriptor's text: closed by a line feed, blank-padded.
  EXPECT_EQ(std::string(b.begin() + 80, b.begin() + 93), "MY PANEL\n    ");
  // The first and last byte of each gap: 8 to 15, 38 to 47, 70 to 79 and 93 to 95. A field that
  // ran over or was misplaced would show here.
  for (int unused : {8, 15, 38, 47, 70, 79, 93, 95}) EXPECT_EQ(b[unused], 0xFF) << unused;

  // No name differs from an empty one, which would put a line feed at byte 80.
  CustomTimingRecord unnamed{'1', 0x00, {t0}, std::nullopt};
  EXPECT_EQ(unnamed.to_bytes()[80], 0xFF);
}

// Detailed timing descriptors of the EDID standard's own examples.
TEST(DetailedTiming, EncodesAsTheEdidStandardDoes) {
  // The polarities and the interlace flag keep their defaults, which give the last byte 0x1E. The
  // image size 708 x 398 mm is 0x2C4 and 0x18E, hence C4 8E 21.
  DetailedTiming t1080{14850, 1920, 280, 88, 44, 1080, 45, 4, 5, 708, 398};
  const std::array<uint8_t, 18> b1080 = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                                         0x2C, 0x45, 0x00, 0xC4, 0x8E, 0x21, 0x00, 0x00, 0x1E};
  EXPECT_EQ(t1080.to_bytes(), b1080);
  // Here the blanking also needs its upper bits: 1280 is 0x500 and 370 is 0x172, so the shared
  // byte is 0x51.
  DetailedTiming t720{7425, 1280, 370, 110, 40, 720, 30, 5, 5, 708, 398};
  const std::array<uint8_t, 18> b720 = {0x01, 0x1D, 0x00, 0x72, 0x51, 0xD0, 0x1E, 0x20, 0x6E,
                                        0x28, 0x55, 0x00, 0xC4, 0x8E, 0x21, 0x00, 0x00, 0x1E};
  EXPECT_EQ(t720.to_bytes(), b720);
}

TEST(BuildEdid, MakesSealedBlocksWithTheirDescriptors) {
  EdidContent content;
  content.manufacturer = "KVE";
  content.name = "EMU MONITOR";
  CeaExtension cea;
  cea.vics = {16, 4, 97};
  cea.hdmi_max_tmds_5mhz = 60;
  cea.timings = {DetailedTiming{7425, 1280, 370, 110, 40, 720, 30, 5, 5, 708, 398}};
  // The second extension is empty but must still become a full 128-byte block with its own
  // checksum.
  content.extensions = {cea, CeaExtension{}};
  auto e = build_edid(content);
  ASSERT_EQ(e.size(), 3 * 128u);
  const std::array<uint8_t, 8> header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_TRUE(std::equal(header.begin(), header.end(), e.begin()));
  for (int block = 0; block < 3; ++block) EXPECT_EQ(sum(std::span(e).subspan(128 * block, 128)), 0u) << block;
  EXPECT_EQ(e[126], 2);  // extension count
  // "KVE": K = 11, V = 22, E = 5 in 5-bit letters, big-endian.
  EXPECT_EQ(e[8] << 8 | e[9], 11 << 10 | 22 << 5 | 5);
  // The four descriptor slots start at 54, 72, 90 and 108, and the tag of one that is not a timing
  // is its byte 3.
  EXPECT_EQ(e[54], 0x02);  // the preferred timing: 148.5 MHz
  EXPECT_EQ(e[55], 0x3A);
  EXPECT_EQ(e[72 + 3], 0xFD);  // range limits
  EXPECT_EQ(e[90 + 3], 0xFC);  // the name
  // The text starts five bytes into the slot at 90. Eleven letters and the line feed leave room
  // for one blank.
  EXPECT_EQ(std::string(e.begin() + 95, e.begin() + 108), "EMU MONITOR\n ");
  EXPECT_EQ(e[108 + 3], 0x10);  // dummy

  // From here offsets count within the first extension block: 4 to 7 are the video block, 8 to 15
  // the vendor block.
  const uint8_t* x = &e[128];
  EXPECT_EQ(x[0], 0x02);
  EXPECT_EQ(x[1], 0x03);
  EXPECT_EQ(x[4], 2 << 5 | 3);  // video data block of three VICs
  EXPECT_EQ(x[5], 16);
  // HDMI vendor block: OUI 00-0C-03 low byte first, Max_TMDS_Clock seventh payload byte.
  EXPECT_EQ(x[8], 3 << 5 | 7);
  EXPECT_EQ(x[9], 0x03);
  EXPECT_EQ(x[10], 0x0C);
  EXPECT_EQ(x[11], 0x00);
  // 60 units of 5 MHz are 300 MHz.
  EXPECT_EQ(x[15], 60);
  EXPECT_EQ(x[2], 16);  // the detailed timing follows the data blocks
  // The clock 7425 is 0x1D01, low byte first.
  EXPECT_EQ(x[16], 0x01);
  EXPECT_EQ(x[17], 0x1D);
}

}  // namespace
}  // namespace emu
