// The constant timing tables and built-in EDID blocks, checked against the published rows
// and bytes and against the arithmetic every timing must satisfy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/devdrv/BackendEdid.h"
#include "common/devdrv/timing_tables.h"

namespace {

// The record is 22 packed bytes for twelve fields, so there is no padding and a byte compare is
// true exactly when all the fields match, the adapter code `vic` included.
bool same_timing(const _MISCTIMING_T& a, const _MISCTIMING_T& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A timing's clock must produce its rate: clk (10 kHz) x 10^6 / (htotal x vtotal) is the rate
// in 0.01 Hz. The HDMI rows truncate clocks (25.175 MHz -> 2517): `tolerance` 0.2 %. The
// supported rows carry the nominal 60 Hz of VESA modes that run at 59.79 to 60.32 Hz: 1 %.
void expect_consistent(const _MISCTIMING_T& t, const std::string& what, double tolerance) {
  SCOPED_TRACE(what);
  // These two checks also keep the divisor below from being zero. A failed ASSERT leaves only this
  // helper, so the loop that called it goes on to the next row.
  ASSERT_GT(t.htotal, t.hactive);
  ASSERT_GT(t.vtotal, t.vactive);
  // Supported row 3 gives 14850 x 10^6 / (2200 x 1125) = 6000, which is 60.00 Hz. Working in
  // double keeps the product of two 16-bit totals from overflowing an int.
  const double rate = double(t.clk) * 1e6 / (double(t.htotal) * t.vtotal);
  // The tolerance is a fraction of the rate: 0.01 of 6000 allows 60 units, or 0.6 Hz.
  EXPECT_NEAR(rate, t.refresh, t.refresh * tolerance);
  // Sync plus back porch is inside the blanking, and the sync inside that.
  EXPECT_LT(t.hstart, t.htotal - t.hactive);
  // `vstart` runs from the start of the sync to the first active line. For 1080p it is 41 of 45
  // blank lines, which leaves a front porch of 4; the strict compare demands at least one line
  // there.
  EXPECT_LT(t.vstart, t.vtotal - t.vactive);
  EXPECT_LT(t.hsync_width, t.hstart);
  EXPECT_LT(t.vsync_width, t.vstart);
  EXPECT_EQ(t.flags & 1, 1) << "progressive";
}

TEST(SupportTimingTable, RowsAsPublished) {
  // The initialisers below follow the record's field order: vic, flags, htotal, vtotal, hactive,
  // vactive, clk, refresh, hstart, vstart, hsync_width, vsync_width.
  struct Row { int row; _MISCTIMING_T t; };
  // Spot rows, all twelve fields, typed from the published table.
  const Row rows[] = {
      {0, {152, 5, 4400, 2250, 3840, 2160, 59400, 6000, 384, 82, 88, 10}},
      {1, {151, 5, 4400, 2250, 3840, 2160, 29700, 3000, 384, 82, 88, 10}},
      {2, {150, 5, 2720, 1481, 2560, 1440, 24150, 6000, 112, 38, 32, 5}},
      {3, {129, 7, 2200, 1125, 1920, 1080, 14850, 6000, 192, 41, 44, 5}},
      {7, {102, 7, 1792, 798, 1366, 768, 8550, 6000, 356, 27, 143, 3}},
      {13, {79, 7, 1650, 750, 1280, 720, 7425, 6000, 260, 25, 40, 5}},
      {15, {76, 5, 1520, 895, 1152, 864, 8162, 6000, 304, 30, 120, 3}},
      {18, {64, 1, 800, 525, 640, 480, 2517, 6000, 144, 35, 96, 2}},
  };
  for (const Row& r : rows) EXPECT_TRUE(same_timing(g_arrSupportTimingTable[r.row], r.t)) << r.row;

  // The adapter's codes and sizes of every row, in order.
  const int codes[kSupportTimingCount] = {152, 151, 150, 129, 120, 107, 103, 102, 100, 96,
                                          91,  87,  84,  79,  78,  76,  71,  66,  64};
  // A row added to the table needs its code and size at the same place in both lists; entries left
  // out would be zero and fail the checks below.
  const int sizes[kSupportTimingCount][2] = {
      {3840, 2160}, {3840, 2160}, {2560, 1440}, {1920, 1080}, {1680, 1050}, {1440, 900}, {1400, 1050},
      {1366, 768},  {1360, 768},  {1280, 1024}, {1280, 960},  {1280, 800},  {1280, 768}, {1280, 720},
      {1280, 600},  {1152, 864},  {1024, 768},  {800, 600},   {640, 480}};
  for (int i = 0; i < kSupportTimingCount; ++i) {
    const _MISCTIMING_T& t = g_arrSupportTimingTable[i];
    EXPECT_EQ(t.vic, codes[i]) << i;
    EXPECT_EQ(t.hactive, sizes[i][0]) << i;
    EXPECT_EQ(t.vactive, sizes[i][1]) << i;
    // Integer division cuts off the hundredths, so a row stored as 5994 would give 59 and fail:
    // these rows must hold the nominal rate. Row 1 is the one 30 Hz row.
    EXPECT_EQ(t.refresh / 100, i == 1 ? 30 : 60) << i;
    expect_consistent(t, "supported row " + std::to_string(i), 0.01);
    if (i > 0) {  // by width, then height, largest first
      const _MISCTIMING_T& p = g_arrSupportTimingTable[i - 1];
      // Equal sizes are allowed because rows 0 and 1 are both 3840 x 2160, at 60 and 30 Hz. Height
      // counts only between equal widths: 1400 x 1050 rightly follows 1440 x 900.
      EXPECT_TRUE(p.hactive > t.hactive || (p.hactive == t.hactive && p.vactive >= t.vactive)) << i;
    }
  }
}

TEST(SupportTimingTable, LookupFindsRowsByWholeHertz) {
  struct Row { const char* name; resolution_t req; int row; };
  // Requests are in whole hertz, while the table stores hundredths. A known size at another rate
  // gives -1, as 1920 x 1080 at 50 does, and so does a known size with width and height swapped.
  const Row rows[] = {
      {"uhd60", {3840, 2160, 60}, 0},     {"uhd30", {3840, 2160, 30}, 1},
      {"qhd60", {2560, 1440, 60}, 2},     {"fhd60", {1920, 1080, 60}, 3},
      {"hd60", {1280, 720, 60}, 13},      {"vga60", {640, 480, 60}, 18},
      {"fhd50", {1920, 1080, 50}, -1},    {"uhd24", {3840, 2160, 24}, -1},
      {"fhd_rotated", {1080, 1920, 60}, -1}, {"qhd_ultrawide", {2560, 1080, 60}, -1},
  };
  for (const Row& r : rows) EXPECT_EQ(EdidTimingIsSupported(r.req), r.row) << r.name;
}

TEST(EstablishedTimingTable, EqualsSupportedRowsOfTheSameModes) {
  EXPECT_TRUE(same_timing(g_arrEstablishedTimingTable[0], g_arrSupportTimingTable[16]));  // 1024x768
  EXPECT_TRUE(same_timing(g_arrEstablishedTimingTable[1], g_arrSupportTimingTable[17]));  // 800x600
  EXPECT_TRUE(same_timing(g_arrEstablishedTimingTable[2], g_arrSupportTimingTable[18]));  // 640x480
  // The compares above would still pass if both tables changed alike, so the codes are pinned to
  // literal values as well.
  EXPECT_EQ(g_arrEstablishedTimingTable[0].vic, 71);
  EXPECT_EQ(g_arrEstablishedTimingTable[1].vic, 66);
  EXPECT_EQ(g_arrEstablishedTimingTable[2].vic, 64);
}

// The table is indexed by VIC, so a skipped format keeps an all-zero row to hold the later rows in
// place.
TEST(HdmiTimingTable, EmptyRowsAreExactlyTheSkippedFormats) {
  std::set<int> empty = {0, 5, 6, 7, 10, 11, 20, 21, 22, 25, 26, 39, 40, 44, 45, 46, 50, 51, 54,
                         55, 58, 59, 98, 99, 100, 101, 102, 115};
  for (int v = 117; v <= 127; ++v) empty.insert(v);
  const _MISCTIMING_T zero{};
  int filled = 0;
  for (int vic = 0; vic < kHdmiTimingCount; ++vic) {
    const _MISCTIMING_T& t = g_arrHdmiTimingTable[vic];
    if (empty.count(vic)) {
      EXPECT_TRUE(same_timing(t, zero)) << "VIC " << vic;
    } else {
      ++filled;
      // These rows carry no adapter code; in the supported table `vic` holds that code, while here
      // the VIC is the index itself.
      EXPECT_EQ(t.vic, 0) << "VIC " << vic;
      // Only filled rows can be checked this way, as zero totals would fail the first ASSERT. VIC
      // 1 shows the need for a tolerance: 2517 x 10^6 / (800 x 525) is about 5992.9 against 5994,
      // and 0.2 % allows about 12.
      expect_consistent(t, "VIC " + std::to_string(vic), 0.002);
    }
  }
  // The set holds 28 listed VICs and the 11 from 117 to 127, so 128 - 39 = 89 rows remain.
  EXPECT_EQ(filled, 89);
}

TEST(HdmiTimingTable, RowsAsPublished) {
  struct Row { int vic; _MISCTIMING_T t; };
  // The rates are the exact ones in 0.01 Hz, not nominal: VIC 8 gives 2700 x 10^6 / (1716 x 262),
  // about 6005. VIC 56 reaches 23976, which still fits the 16-bit field.
  const Row rows[] = {
      {1, {0, 1, 800, 525, 640, 480, 2517, 5994, 144, 35, 96, 2}},
      {2, {0, 1, 858, 525, 720, 480, 2700, 5994, 122, 36, 62, 6}},
      {8, {0, 1, 1716, 262, 1440, 240, 2700, 6005, 238, 18, 124, 3}},
      {23, {0, 1, 1728, 313, 1440, 288, 2700, 4992, 264, 22, 126, 3}},
      {31, {0, 7, 2640, 1125, 1920, 1080, 14850, 5000, 192, 41, 44, 5}},
      {56, {0, 1, 858, 525, 720, 480, 10800, 23976, 122, 36, 62, 6}},
      {84, {0, 7, 2000, 825, 1680, 720, 16500, 10000, 260, 100, 40, 5}},
      {89, {0, 7, 3300, 1125, 2560, 1080, 18562, 5000, 192, 41, 44, 5}},
      {91, {0, 7, 2970, 1250, 2560, 1080, 37125, 10000, 192, 166, 44, 5}},
      {97, {0, 7, 4400, 2250, 3840, 2160, 59400, 6000, 384, 82, 88, 10}},
      {113, {0, 7, 3750, 1100, 2560, 1080, 19800, 4800, 192, 16, 44, 5}},
      {116, {0, 7, 5500, 2250, 3840, 2160, 59400, 4800, 384, 82, 88, 10}},
  };
  for (const Row& r : rows) EXPECT_TRUE(same_timing(g_arrHdmiTimingTable[r.vic], r.t)) << "VIC " << r.vic;

  // VICs that differ only in picture aspect carry the same timing.
  const std::pair<int, int> pairs[] = {{2, 3}, {4, 69}, {16, 76}, {17, 18}, {19, 68}, {31, 75},
                                       {63, 78}, {64, 77}, {93, 103}, {97, 107}, {114, 116}};
  for (auto [a, b] : pairs)
    EXPECT_TRUE(same_timing(g_arrHdmiTimingTable[a], g_arrHdmiTimingTable[b])) << a << " " << b;

  // VIC 16 is the supported 1080p row with the adapter code cleared.
  _MISCTIMING_T row3 = g_arrSupportTimingTable[3];
  // `row3` is a copy, so the shared table stays as it is. Without this step the byte compare would
  // fail on code 129 against 0.
  row3.vic = 0;
  EXPECT_TRUE(same_timing(g_arrHdmiTimingTable[16], row3));
}

TEST(ValidRefreshTable, OffersOnlySixtyHertz) {
  EXPECT_EQ(valid_refresh_table[0], 60);
  // Unused entries are zero. The 30 Hz of supported row 1 is not offered here.
  for (int i = 1; i < kValidRefreshCount; ++i) EXPECT_EQ(valid_refresh_table[i], 0) << i;
}

// --- built-in EDID blocks --------------------------------------------------------------------

std::vector<uint8_t> hex(const char* text) {
  // Turns "02 3A" into the bytes 0x02 and 0x3A. Digits must come in pairs with spaces only between
  // pairs, because the pointer moves two characters at a time; std::stoi throws on text that does
  // not start as a number.
  std::vector<uint8_t> out;
  for (const char* p = text; *p;) {
    if (*p == ' ') { ++p; continue; }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

const std::vector<uint8_t> T720 = hex("01 1D 00 72 51 D0 1E 20 6E 28 55 00 C4 8E 21 00 00 1E");
const std::vector<uint8_t> T1080 = hex("02 3A 80 18 71 38 2D 40 58 2C 45 00 C4 8E 21 00 00 1E");
const std::vector<uint8_t> T480 = hex("8C 0A D0 8A 20 E0 2D 10 10 3E 96 00 C4 8E 21 00 00 18");
const std::vector<uint8_t> T576 = hex("8C 0A D0 90 20 40 31 20 0C 40 55 00 C4 8E 21 00 00 18");
const std::vector<uint8_t> T600 = hex("A0 0F 20 00 31 58 1C 20 28 80 14 00 13 8E 21 00 00 1E");
const std::vector<uint8_t> T768 = hex("20 1C 56 86 50 00 20 30 0E 38 13 00 C4 8E 21 00 00 1E");
const std::vector<uint8_t> LIMITS = hex("00 00 00 FD 00 32 55 1E 51 11 00 0A 20 20 20 20 20 20");
const std::vector<uint8_t> NAME = hex("00 00 00 FC 00 44 49 52 49 44 45 44 55 5A 45 56 49 0A");
const std::vector<uint8_t> DUMMY = hex("00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

// What one built-in block must contain. `timing_bytes` covers offsets 35 to 53, and the four
// 18-byte descriptors follow from 54 to 125, so their order matters. `bytes` only points at the
// block and does not own it.
struct Block {
  const char* name;
  const uint8_t* bytes;
  const char* maker;
  uint16_t product;
  uint32_t serial;
  int week, year;
  const char* timing_bytes;  // 35..53
  std::vector<uint8_t> descriptors[4];
  int preferred_w, preferred_h;
  const char* monitor_name;
};

// Four of the blocks prefer the size of their first descriptor. edidREPLACE has no detailed timing
// among its descriptors and must still parse to 1920 x 1080. edidYPBPR has no name descriptor,
// hence the empty name.
std::vector<Block> blocks() {
  return {
      {"edidREPLACE", edidREPLACE, "QVX", 0x0201, 0x31323334, 51, 2018,
       "01 00 00 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01", {DUMMY, DUMMY, LIMITS, NAME},
       1920, 1080, "DIRIDEDUZEVI"},
      {"edidYPBPR", edidYPBPR, "ZTK", 0x0101, 0x04030201, 51, 2018,
       "00 00 00 01 00 01 00 01 00 01 00 01 01 01 01 01 01 01 00", {T720, T1080, T480, T576},
       1280, 720, ""},
      {"edidCVBS", edidCVBS, "ZTK", 0x0501, 0x04030201, 51, 2018,
       "00 00 00 45 40 01 01 01 01 01 01 01 01 01 01 01 01 01 01", {T600, DUMMY, LIMITS, NAME},
       800, 600, "DIRIDEDUZEVI"},
      {"edidVGA_USB3", edidVGA_USB3, "ZTK", 0x0301, 0x04030201, 1, 2014,
       "21 08 00 D1 C0 81 40 81 80 81 00 01 01 95 00 71 40 B3 00", {T1080, T768, NAME, DUMMY},
       1920, 1080, "DIRIDEDUZEVI"},
      {"edidVGA", edidVGA, "ZTK", 0x0201, 0x04030201, 1, 2014,
       "21 08 00 D1 C0 81 40 81 80 81 00 01 01 95 00 71 40 B3 00", {T720, T768, NAME, DUMMY},
       1280, 720, "DIRIDEDUZEVI"},
  };
}

TEST(BuiltinEdid, BytesAsPublished) {
  // These 17 bytes fill offsets 18 to 34 and are the same in all five blocks.
  const std::vector<uint8_t> common = hex("01 03 80 33 1D 78 EF EE 91 A3 54 4C 99 26 0F 50 54");
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  for (const Block& b : blocks()) {
    SCOPED_TRACE(b.name);
    const uint8_t* e = b.bytes;
    unsigned sum = 0;
    for (int i = 0; i < 128; ++i) sum += e[i];
    // The last byte makes the 128 bytes add up to a multiple of 256, so changing any other byte of
    // a block means adjusting that one too.
    EXPECT_EQ(sum % 256, 0u);
    EXPECT_EQ(0, std::memcmp(e, header, 8));
    EXPECT_EQ(0, std::memcmp(e + 18, common.data(), common.size()));
    // Manufacturer: three 5-bit letters, big-endian, 'A' = 1.
    const unsigned m = unsigned(e[8]) << 8 | e[9];
    // '@' is the character before 'A', so 1 gives 'A'. "ZTK" is 26, 20, 11, packed as 26 x 1024 +
    // 20 x 32 + 11 = 0x6A8B.
    const std::string maker = {char('@' + ((m >> 10) & 31)), char('@' + ((m >> 5) & 31)),
                               char('@' + (m & 31))};
    EXPECT_EQ(maker, b.maker);
    EXPECT_EQ(e[10] | e[11] << 8, b.product);
    // Product and serial are little-endian, unlike the maker: 0x04030201 is stored as 01 02 03 04.
    // The casts keep the shift by 24 out of the sign bit of an int.
    EXPECT_EQ(uint32_t(e[12]) | uint32_t(e[13]) << 8 | uint32_t(e[14]) << 16 | uint32_t(e[15]) << 24,
              b.serial);
    EXPECT_EQ(e[16], b.week);
    // The year is stored as an offset from 1990, so 28 means 2018.
    EXPECT_EQ(1990 + e[17], b.year);
    const std::vector<uint8_t> timing = hex(b.timing_bytes);
    EXPECT_EQ(0, std::memcmp(e + 35, timing.data(), timing.size()));
    for (int d = 0; d < 4; ++d)
      EXPECT_EQ(0, std::memcmp(e + 54 + 18 * d, b.descriptors[d].data(), 18)) << "descriptor " << d;
    // No extension block follows, so these 128 bytes are the whole EDID.
    EXPECT_EQ(e[126], 0);
  }
  // Twelve letters and the newline make 13 bytes, the full text space of a name descriptor after
  // its 5-byte prefix.
  EXPECT_EQ(0, std::memcmp(edidREPLACE + kEdidReplaceNameOffset, "DIRIDEDUZEVI\n", kEdidReplaceNameLength));
}

TEST(BuiltinEdid, ParsesToNameAndPreferredSize) {
  for (const Block& b : blocks()) {
    SCOPED_TRACE(b.name);
    // A fresh zeroed record for each block keeps an earlier block's name from showing up where
    // edidYPBPR must give an empty one.
    EDID_PARAM p{};
    EdidFilterContext ctx{p, 1920 * 1080, true};
    EdidParseDetailedTiming(ctx, EdidBlock(b.bytes, kEdidBlockSize));
    // The parsed name must end before the newline that closes the text in the descriptor.
    EXPECT_STREQ(p.name, b.monitor_name);
    EXPECT_EQ(p.preferred_width, b.preferred_w);
    EXPECT_EQ(p.preferred_height, b.preferred_h);
  }
}

// The descriptors decode to the timings they are documented as.
TEST(BuiltinEdid, DetailedTimingsDecodeAsDocumented) {
  struct Row {
    const char* name;
    const std::vector<uint8_t>* bytes;
    int w, h, clk, refresh, hblank, hfront, hsync, vblank, vfront, vsync, flags, mm_w, mm_h;
  };
  const Row rows[] = {
      {"T720", &T720, 1280, 720, 7425, 6000, 370, 110, 40, 30, 5, 5, 7, 708, 398},
      {"T1080", &T1080, 1920, 1080, 14850, 6000, 280, 88, 44, 45, 4, 5, 7, 708, 398},
      {"T480", &T480, 720, 480, 2700, 5994, 138, 16, 62, 45, 9, 6, 1, 708, 398},
      {"T576", &T576, 720, 576, 2700, 5000, 144, 12, 64, 49, 5, 5, 1, 708, 398},
      {"T600", &T600, 800, 600, 4000, 6032, 256, 40, 128, 28, 1, 4, 7, 531, 398},
      {"T768", &T768, 1366, 768, 7200, 6000, 134, 14, 56, 32, 1, 3, 7, 708, 398},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EDID_PARAM p{};
    _MISCTIMING_T t{};
    // Here a failed ASSERT ends the whole test, so later rows are not tried.
    ASSERT_TRUE(EdidBytes2MiscTiming(p, t, EdidDescriptor(r.bytes->data(), 18)));
    EXPECT_EQ(t.hactive, r.w);
    EXPECT_EQ(t.vactive, r.h);
    EXPECT_EQ(t.clk, r.clk);
    // The rate is computed from clock and totals and rounded to nearest: T600 gives 4000 x 10^6 /
    // (1056 x 628), about 6031.65, and 6032 is expected.
    EXPECT_EQ(t.refresh, r.refresh);
    EXPECT_EQ(t.htotal, r.w + r.hblank);
    EXPECT_EQ(t.vtotal, r.h + r.vblank);
    // Start is blanking less front porch, that is sync plus back porch. T1080 gives 280 - 88 = 192
    // and 45 - 4 = 41, the same as supported row 3.
    EXPECT_EQ(t.hstart, r.hblank - r.hfront);
    EXPECT_EQ(t.vstart, r.vblank - r.vfront);
    EXPECT_EQ(t.hsync_width, r.hsync);
    EXPECT_EQ(t.vsync_width, r.vsync);
    EXPECT_EQ(t.flags, r.flags);
    // A descriptor knows nothing of the adapter's codes, so the decoder leaves this zero.
    EXPECT_EQ(t.vic, 0);
    // The picture size in millimetres goes to the monitor record `p`, not to the timing.
    EXPECT_EQ(p.image_width, r.mm_w);
    EXPECT_EQ(p.image_height, r.mm_h);
  }
}

}  // namespace
