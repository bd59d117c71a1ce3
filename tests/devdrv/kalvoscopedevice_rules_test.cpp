// The driver's pure decisions, on named tables.
#include "common/devdrv/kalvoscopedevice_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "common/devdrv/chip_kind.h"
#include "common/devdrv/timing_tables.h"

namespace {

using namespace devdrv;

// The id bytes are b0, b1 and b2 in the order analyse_chip_id takes them. The jpeg value is
// compared only for a known kind, so the false in the unknown rows is a filler and not an
// expectation.
struct ChipIdRow {
  const char* name;
  uint8_t id[3];
  int32_t kind;
  bool jpeg;
};

// With b1 0x13 and b2 0x0A the first byte picks the kind: 0xD7 gives CHIP_N2 and 0xD6 gives
// CHIP_N1. The unknown rows each change one part of a pattern that would match, such as b2 0x0B in
// place of 0x0A.
const ChipIdRow kChipIdRows[] = {
    {"N4_3A_any_b0", {0x00, 0x13, 0x3A}, CHIP_N4, true},
    {"N4_9A", {0xD7, 0x13, 0x9A}, CHIP_N4, true},
    {"N2_D7", {0xD7, 0x13, 0x0A}, CHIP_N2, true},
    {"N1_not_D7", {0xD6, 0x13, 0x0A}, CHIP_N1, false},
    {"E3_B7", {0xB7, 0x16, 0x0A}, CHIP_E3, false},
    {"E2_A7", {0xA7, 0x16, 0x0A}, CHIP_E2, false},
    {"E1_other_b0", {0x00, 0x16, 0x0A}, CHIP_E1, false},
    {"E4_C5_12", {0xC5, 0x12, 0x00}, CHIP_E4, true},
    // The CHIP_N4 test needs b1 0x13: this is CHIP_E4.
    {"E4_not_N4_without_13", {0xC5, 0x12, 0x9A}, CHIP_E4, true},
    {"unknown_123456", {0x12, 0x34, 0x56}, CHIP_UNKNOWN, false},
    {"unknown_16_3A", {0x00, 0x16, 0x3A}, CHIP_UNKNOWN, false},
    {"unknown_13_0B", {0xD7, 0x13, 0x0B}, CHIP_UNKNOWN, false},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type. Without it a failure would dump the raw bytes of the row.
void PrintTo(const ChipIdRow& row, std::ostream* os) { *os << row.name; }

class ChipIdTable : public testing::TestWithParam<ChipIdRow> {};

TEST_P(ChipIdTable, KindAndJpegSupport) {
  const ChipIdRow& row = GetParam();
  const ChipIdentity identity = analyse_chip_id(row.id);
  EXPECT_EQ(identity.kind, row.kind);
  if (row.kind != CHIP_UNKNOWN) {
    EXPECT_EQ(identity.jpeg_support, row.jpeg);
  }
}

// The row name becomes the suffix of the test name, so it must be unique within the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ChipIdTable, testing::ValuesIn(kChipIdRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct DateRow {
  const char* name;
  uint8_t y, m, d;
  int result;
};

// The codes tell which check failed: -1 a year outside 13 to 50, -2 the month, -3 a day outside 1
// to 31, -4 a February day above 29, -5 day 31 in a month of 30 days. Leap years play no part, as
// 21-2-29 passes.
const DateRow kDateRows[] = {
    {"ordinary", 24, 5, 17, 0},         {"year_12", 12, 5, 17, -1},
    {"year_13", 13, 1, 1, 0},           {"year_50", 50, 12, 31, 0},
    {"year_51", 51, 1, 1, -1},          {"month_0", 20, 0, 1, -2},
    {"month_13", 20, 13, 1, -2},        {"day_0", 20, 1, 0, -3},
    {"day_32", 20, 1, 32, -3},          {"feb_29_any_year", 21, 2, 29, 0},
    {"feb_30", 21, 2, 30, -4},          {"feb_31", 21, 2, 31, -4},
    {"apr_31", 21, 4, 31, -5},          {"jun_31", 21, 6, 31, -5},
    {"sep_31", 21, 9, 31, -5},          {"nov_31", 21, 11, 31, -5},
    {"dec_31", 21, 12, 31, 0},          {"apr_30", 21, 4, 30, 0},
};

void PrintTo(const DateRow& row, std::ostream* os) { *os << row.name; }

class DateTable : public testing::TestWithParam<DateRow> {};

TEST_P(DateTable, Result) {
  const DateRow& row = GetParam();
  EXPECT_EQ(check_date_valid(row.y, row.m, row.d), row.result);
}

INSTANTIATE_TEST_SUITE_P(Rows, DateTable, testing::ValuesIn(kDateRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct VersionRow {
  const char* name;
  uint8_t r[4];
  int result;
  int32_t version;  // when result is 0
};

// One byte per part with the year on top, so a later date is also the larger integer: 24, 5, 17
// gives 0x180511.
constexpr int32_t ymd(int y, int m, int d) { return (y << 16) | (m << 8) | d; }

// The tries run in this order: plain r1 to r3, BCD r1 to r3, plain r0 to r2, BCD r0 to r2; the
// first valid date wins. In feb_30_everywhere the first two stop at year 2, the third reads 0x30
// as day 48, and only the fourth reaches 15-2-30.
const VersionRow kVersionRows[] = {
    {"try1_plain_r1_r3", {0x00, 0x18, 0x05, 0x11}, 0, ymd(24, 5, 17)},
    // 0x23 0x12 0x31 0x00: try 1 month 49, try 2 year 12, try 3 month 18, try 4 passes.
    {"try4_bcd_r0_r2", {0x23, 0x12, 0x31, 0x00}, 0, ymd(23, 12, 31)},
    // Plain wins over BCD: 0x24 0x05 0x17 is read as 36-5-23, not as 24-5-17.
    {"try1_before_bcd", {0x00, 0x24, 0x05, 0x17}, 0, ymd(36, 5, 23)},
    // Plain fails on the month (0x12 = 18); BCD gives 21-12-31.
    {"try2_bcd_r1_r3", {0xFF, 0x21, 0x12, 0x31}, 0, ymd(21, 12, 31)},
    // r1..r3 fail both ways (year 7); r0..r2 plain: year 20, month 7, day 4.
    {"try3_plain_r0_r2", {0x14, 0x07, 0x04, 0x00}, 0, ymd(20, 7, 4)},
    // Bytes with a nibble above 9 are not BCD: every try fails.
    {"no_valid_date", {0xFF, 0xFF, 0xFF, 0xFF}, -1, 0},
    {"all_zero", {0x00, 0x00, 0x00, 0x00}, -1, 0},
    {"feb_30_everywhere", {0x15, 0x02, 0x30, 0x30}, -1, 0},
};

void PrintTo(const VersionRow& row, std::ostream* os) { *os << row.name; }

class VersionTable : public testing::TestWithParam<VersionRow> {};

TEST_P(VersionTable, Decoding) {
  const VersionRow& row = GetParam();
  // A marker that no decoding can produce, since its year byte 0x7A is 122 and years end at 50. It
  // shows that a failed decode leaves the output untouched.
  int32_t version = 0x7A7A7A;
  EXPECT_EQ(decode_firmware_date(row.r, &version), row.result);
  EXPECT_EQ(version, row.result == 0 ? row.version : 0x7A7A7A);
}

INSTANTIATE_TEST_SUITE_P(Rows, VersionTable, testing::ValuesIn(kVersionRows),
                         [](const auto& info) { return std::string(info.param.name); });

// When present is false the other expectations are not compared. A false set_when_on means the bit
// is cleared to switch the screen on.
struct ScreenRow {
  const char* name;
  int32_t kind;
  int32_t port;
  bool present;
  uint16_t address;
  uint8_t bit;
  bool set_when_on;
};

// On CHIP_N1 and CHIP_E1 port 5 is the inverted case, where on clears the bit. CHIP_E4 port 0 and
// CHIP_E1 port 4 share one register and bit.
const ScreenRow kScreenRows[] = {
    {"N2_none", CHIP_N2, 0, false, 0, 0, false},
    {"N4_none", CHIP_N4, 5, false, 0, 0, false},
    {"unknown_none", CHIP_UNKNOWN, 0, false, 0, 0, false},
    {"N1_port5", CHIP_N1, 5, true, 0xFB07, 0x02, false},
    {"N1_port2", CHIP_N1, 2, true, 0xF037, 0x01, true},
    {"N1_port0", CHIP_N1, 0, true, 0xF037, 0x01, true},
    {"E1_port5", CHIP_E1, 5, true, 0xF507, 0x02, false},
    {"E2_port2", CHIP_E2, 2, true, 0xF004, 0x80, true},
    {"E3_port3", CHIP_E3, 3, true, 0xF030, 0x01, true},
    {"E4_port6", CHIP_E4, 6, true, 0xF005, 0x10, true},
    {"E4_port0", CHIP_E4, 0, true, 0xF004, 0x02, true},
    {"E1_port4", CHIP_E1, 4, true, 0xF004, 0x02, true},
};

void PrintTo(const ScreenRow& row, std::ostream* os) { *os << row.name; }

class ScreenSwitchTable : public testing::TestWithParam<ScreenRow> {};

TEST_P(ScreenSwitchTable, RegisterAndBit) {
  const ScreenRow& row = GetParam();
  const ScreenSwitch sw = screen_switch_for(row.kind, row.port);
  ASSERT_EQ(sw.present, row.present);
  if (!row.present) return;
  EXPECT_EQ(sw.address, row.address);
  EXPECT_EQ(sw.bit, row.bit);
  EXPECT_EQ(sw.set_when_on, row.set_when_on);
  // On and off give the bit opposite values and leave the other bits alone.
  for (const uint8_t old : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x5A}}) {
    // For E4_port6, bit 0x10, the old value 0x5A stays 0x5A for on and becomes 0x4A for off. For
    // N1_port5, bit 0x02 inverted, on gives 0x58 and off keeps 0x5A.
    const uint8_t on = screen_switch_value(sw, old, true);
    const uint8_t off = screen_switch_value(sw, old, false);
    EXPECT_EQ(on & ~row.bit, old & ~row.bit);
    EXPECT_EQ(off & ~row.bit, old & ~row.bit);
    EXPECT_EQ((on & row.bit) != 0, row.set_when_on);
    EXPECT_EQ((off & row.bit) != 0, !row.set_when_on);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ScreenSwitchTable, testing::ValuesIn(kScreenRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BusyRegister, ByFamilyAndFunction) {
  // The columns are the expected addresses for the three N kinds, for CHIP_E4 alone, and for the
  // other three E kinds.
  struct Row {
    DeviceFunction function;
    uint16_t n, e4, e;
  };
  const Row rows[] = {{kFnVideoIn, 0x1123, 0xC516, 0xC556},
                      {kFnVideoOut, 0x1125, 0xC517, 0xC557},
                      {kFnTransferMode, 0x1026, 0xC518, 0xC558},
                      {kFnVideoOn, 0x118D, 0xC515, 0xC555},
                      {kFnPowerOn, 0xC454, 0xC454, 0xC454},
                      {kFnStartTrans, 0, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.function));
    for (const int32_t kind : {CHIP_N1, CHIP_N2, CHIP_N4}) EXPECT_EQ(busy_register(kind, row.function), row.n);
    EXPECT_EQ(busy_register(CHIP_E4, row.function), row.e4);
    for (const int32_t kind : {CHIP_E1, CHIP_E2, CHIP_E3}) EXPECT_EQ(busy_register(kind, row.function), row.e);
  }
  // The long wait needs both the kind and the address to match; changing either one brings the
  // count back to 100. WaitHIDDone makes this many reads before it gives up with -101.
  EXPECT_EQ(hid_done_tries(CHIP_N4, 0x1125), 600);
  EXPECT_EQ(hid_done_tries(CHIP_N2, 0x1125), 100);
  EXPECT_EQ(hid_done_tries(CHIP_N4, 0x1123), 100);
}

TEST(KindTables, RecordAndEdidAddresses) {
  EXPECT_EQ(custom_record_address(CHIP_N1), 0xFC50u);
  EXPECT_EQ(custom_record_address(CHIP_N2), 0x18400u);
  EXPECT_EQ(custom_record_address(CHIP_N4), 0x18400u);
  for (const int32_t kind : {CHIP_E1, CHIP_E2, CHIP_E3, CHIP_E4}) {
    EXPECT_EQ(custom_record_address(kind), 0x1C00u);
    EXPECT_EQ(edid_base_address(kind), 0xC000);
  }
  EXPECT_EQ(custom_record_address(CHIP_UNKNOWN), 0u);
  EXPECT_EQ(edid_base_address(CHIP_N2), 0x1A00);
  EXPECT_EQ(edid_base_address(CHIP_N4), 0xC000);
  // The same byte 0x03 gives one extension on CHIP_N2 and three on CHIP_N1, so the kind matters as
  // well as the byte.
  EXPECT_EQ(edid_extension_count(CHIP_N2, 0x03), 1);
  EXPECT_EQ(edid_extension_count(CHIP_N1, 0x03), 3);
  EXPECT_EQ(edid_extension_count(CHIP_N1, 0xFE), 2);  // only the low two bits count
  EXPECT_EQ(colour_range_for(CHIP_N1).address, 0xF066);
  EXPECT_EQ(colour_range_for(CHIP_E2).bit, 0x04);
  EXPECT_FALSE(colour_range_for(CHIP_N4).present);
}

TEST(CloneGroup, OnlyTheFirstMemberLeads) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int code = 0; code < 256; ++code) {
    const bool leads = code == 0xB4 || code == 0x78 || code == 0x3C;
    EXPECT_EQ(leads_clone_group(static_cast<uint8_t>(code)), leads) << code;
  }
}

TEST(Reports, BothForms) {
  // The nonzero last byte shows that the 9-byte form shifts the payload by one without dropping
  // its end.
  const uint8_t payload[8] = {0xB5, 0x12, 0x34, 0, 0, 0, 0, 0x77};
  uint8_t report[kMaxReportSize];
  ASSERT_EQ(build_report(false, payload, report), 8);
  EXPECT_EQ(0, std::memcmp(report, payload, 8));
  ASSERT_EQ(build_report(true, payload, report), 9);
  EXPECT_EQ(report[0], 0x01);
  EXPECT_EQ(0, std::memcmp(report + 1, payload, 8));
  // In a HID request the high byte of wValue is the report type, 3 for a feature report, and the
  // low byte is the report ID, 0 where none is sent.
  EXPECT_EQ(report_wvalue(false), 0x0300);
  EXPECT_EQ(report_wvalue(true), 0x0301);
}

TEST(EdidHeader, FirstMismatchDecides) {
  struct Row {
    const char* name;
    uint8_t h[8];
    EdidHeaderFault fault;
  };
  // Bytes 0 and 7 are the edge and bytes 1 to 6 the inside. In inside_before_edge both byte 2 and
  // byte 7 are wrong, and byte 2 decides because it comes first. In all_zero byte 0 is correct, so
  // byte 1 is the first mismatch.
  const Row rows[] = {
      {"valid", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}, EdidHeaderFault::kNone},
      {"last_byte_01", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}, EdidHeaderFault::kEdge},
      {"first_byte", {1, 0, 0, 0, 0, 0, 0, 0}, EdidHeaderFault::kEdge},
      {"inside_before_edge", {0, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 1}, EdidHeaderFault::kInside},
      {"all_zero", {0, 0, 0, 0, 0, 0, 0, 0}, EdidHeaderFault::kInside},
  };
  for (const Row& row : rows) EXPECT_EQ(check_edid_header(row.h), row.fault) << row.name;
}

TEST(CustomRecord, HeaderTagAndCount) {
  struct Row {
    const char* name;
    const char* bytes;  // 8 bytes
    int count;
  };
  // The tag is case-sensitive and the digit after it must be 1 or 2; anything else counts as no
  // records. The eighth byte does not matter, as both 'U' and zero are accepted.
  const Row rows[] = {{"one", "modify1U", 1},  {"two", "modify2\x00", 2},
                      {"three", "modify3U", 0}, {"count_0", "modify0U", 0},
                      {"wrong_tag", "Modify1U", 0}, {"erased_flash", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 0}};
  for (const Row& row : rows) {
    uint8_t header[8];
    // Copies a fixed 8 bytes because the row "two" has a zero inside its data, where a string copy
    // would stop.
    std::memcpy(header, row.bytes, 8);
    EXPECT_EQ(parse_custom_record_header(header), row.count) << row.name;
  }
}

TEST(ReplacementEdid, BuiltFromTheTemplate) {
  struct Row {
    const char* name;
    uint8_t mode;
    bool with_name;
  };
  const Row rows[] = {{"mode55_template_name", 0x55, false},
                      {"mode55_flash_name", 0x55, true},
                      {"modeAA_flash_name", 0xAA, true},
                      {"modeAA_template_name", 0xAA, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t name[16];
    if (row.with_name) {
      // Exactly 16 characters, so no terminator is copied. Only the first 13, up to the newline,
      // fit the name field; XYZ must not show up in the result.
      std::memcpy(name, "Flash Screen\nXYZ", 16);
    } else {
      // A first byte of 0xFF, as in erased flash, means no stored name, and the template's own
      // name stays.
      std::memset(name, 0xFF, sizeof name);
      name[1] = 'A';  // only the first byte decides
    }
    uint8_t out[128];
    build_replacement_edid(edidREPLACE, row.mode, name, out);
    EXPECT_TRUE(edid_sum_is_zero(out, 128));
    // Stops before byte 127, the checksum, which depends on the bytes changed below and is covered
    // by the zero-sum check above.
    for (int i = 0; i < 127; ++i) {
      uint8_t expected = edidREPLACE[i];
      // Byte 113 takes name[0] and byte 125 takes name[12], the newline.
      if (i >= 113 && i <= 125 && row.with_name) expected = name[i - 113];
      // Mode 0x55 also patches bytes 10 and 35, whichever name is used; mode 0xAA keeps the
      // template's values there.
      if (row.mode == 0x55 && i == 10) expected = 0x02;
      if (row.mode == 0x55 && i == 35) expected = 0x00;
      EXPECT_EQ(out[i], expected) << "byte " << i;
    }
  }
}

}  // namespace
