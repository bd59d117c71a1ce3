// Chip identification, firmware version, flash preparation, the custom-timing record and
// EDID reads against emulated adapters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/devdrv/timing_tables.h"
#include "device_fixture.h"

namespace devdrv_test {
namespace {

using emu::Chip;
using emu::CommandKind;
using emu::ReportDirection;

// ---- identification -------------------------------------------------------------------

struct KindRow {
  const char* name;
  Chip chip;
  // The driver's own constant that m_chip_kind must hold after identification.
  int32_t kind;
  // Expected jpeg_support; the test presets the opposite, so a value left untouched fails.
  bool jpeg;
};

const KindRow kKindRows[] = {
    {"N1", Chip::N1, CHIP_N1, false}, {"N2", Chip::N2, CHIP_N2, true},
    {"N4", Chip::N4, CHIP_N4, true},  {"E1", Chip::E1, CHIP_E1, false},
    {"E2", Chip::E2, CHIP_E2, false}, {"E3", Chip::E3, CHIP_E3, false},
    {"E4", Chip::E4, CHIP_E4, true},
};

// googletest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of its raw bytes.
void PrintTo(const KindRow& row, std::ostream* os) { *os << row.name; }

class IdentifyKind : public DeviceFixture, public testing::WithParamInterface<KindRow> {};

TEST_P(IdentifyKind, OneReadAtFF00InTheShortForm) {
  emu::AdapterConfig config;
  config.chip = GetParam().chip;
  PlugAndStart(config);
  device_->jpeg_support = !GetParam().jpeg;  // must be overwritten
  ASSERT_EQ(device_->read_chip_id(), 0);
  EXPECT_EQ(device_->m_chip_kind, GetParam().kind);
  EXPECT_EQ(device_->jpeg_support, GetParam().jpeg);
  EXPECT_FALSE(device_->m_report_id_mode);
  const auto records = adapter_->controls();
  // One register read is two control transfers, the SET with the command and the GET for its
  // answer, so two records mean the first address settled the kind.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].form, 8);
  // Command byte 0xB5, then the address 0xFF00 with its high byte first, padded with zeros to
  // eight bytes.
  EXPECT_EQ(Payload(records[0]), (std::vector<uint8_t>{0xB5, 0xFF, 0x00, 0, 0, 0, 0, 0}));
  EXPECT_EQ(device_->state(), DEVICE_START);
}

// googletest builds the test names from this suffix, so row names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, IdentifyKind, testing::ValuesIn(kKindRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceFixture, IdentificationFallsBackToF000) {
  emu::AdapterConfig config;
  config.chip = Chip::E2;
  config.id_address = 0xF000;
  PlugAndStart(config);
  ASSERT_EQ(device_->read_chip_id(), 0);
  EXPECT_EQ(device_->m_chip_kind, CHIP_E2);
  const auto commands = SetCommands(adapter_->controls());
  // Two read requests: the one at 0xFF00 yields no known kind, and the one at 0xF000 does.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].address, 0xFF00u);
  EXPECT_EQ(commands[1].address, 0xF000u);
}

TEST_F(DeviceFixture, AdapterOfTheLongFormIsIdentifiedInIt) {
  emu::AdapterConfig config;
  config.chip = Chip::E4;
  config.form = emu::ReportForm::Long9;
  PlugAndStart(config);
  ASSERT_EQ(device_->read_chip_id(), 0);
  EXPECT_EQ(device_->m_chip_kind, CHIP_E4);
  EXPECT_TRUE(device_->jpeg_support);
  EXPECT_TRUE(device_->m_report_id_mode);
  EXPECT_EQ(log_.count("device 0 failed at 8 bytes, try 9 bytes"), 1);
  EXPECT_EQ(log_.count("device 0 chip_id at 0xff00 C5120A with 9 bytes"), 1);
  // The stalled short-form reads have put the adapter into ERROR; initialisation moves on.
  EXPECT_EQ(device_->state(), DEVICE_ERROR);

  // Every later report of this object is in the long form.
  Mark();
  // One read and one write, so that both kinds of access are seen to follow the form chosen by
  // identification.
  uint8_t v = 0;
  ASSERT_EQ(device_->xdata_read(0x32, &v), 0);
  ASSERT_EQ(device_->set_power_on(1), 0);
  for (const auto& r : Since()) {
    EXPECT_EQ(r.form, 9);
    // In a HID report request the high byte of wValue is the report type, 3 for feature, and the
    // low byte is the report id, here 1.
    EXPECT_EQ(r.setup.value, 0x0301);
    EXPECT_EQ(r.outcome, emu::Outcome::Completed);
  }
  // Shows that the emulator acted on the long-form write and did not just accept the transfer.
  EXPECT_TRUE(adapter_->state().powered);
}

TEST_F(DeviceFixture, UnknownChipIsNotIdentified) {
  emu::AdapterConfig config;
  config.chip = Chip::Unknown;  // bytes 12 34 56
  PlugAndStart(config);
  device_->jpeg_support = true;
  EXPECT_EQ(device_->read_chip_id(), -1);
  EXPECT_EQ(device_->m_chip_kind, CHIP_UNKNOWN);
  EXPECT_TRUE(device_->jpeg_support);  // unchanged without a kind
  EXPECT_TRUE(device_->m_report_id_mode);  // stays selected until the next identification
  EXPECT_EQ(log_.count("device 0 failed at 8 bytes, try 9 bytes"), 1);
  // Two short-form reads, then one long-form request that the adapter stalls.
  const auto commands = SetCommands(adapter_->controls());
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].address, 0xFF00u);
  EXPECT_EQ(commands[1].address, 0xF000u);
  EXPECT_EQ(adapter_->controls().back().form, 9);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);

  // Identification starts from the short form again.
  Mark();
  // The result does not matter here. The failed run left m_report_id_mode set, and the first new
  // report proves that it is cleared before anything is sent.
  device_->read_chip_id();
  EXPECT_EQ(Since().front().form, 8);
}

// A chip that answers both report forms with bytes of no known kind: every read succeeds,
// so nothing puts the adapter into ERROR and it stays in START, to be identified again.
TEST_F(DeviceFixture, UnrecognisedChipOfBothFormsStaysInStart) {
  emu::AdapterConfig config;
  config.chip = Chip::Unknown;  // bytes 12 34 56
  config.form = emu::ReportForm::Both;
  PlugAndStart(config);
  EXPECT_EQ(device_->read_chip_id(), -1);
  EXPECT_EQ(device_->m_chip_kind, CHIP_UNKNOWN);
  EXPECT_TRUE(device_->m_report_id_mode);
  EXPECT_EQ(log_.count("device 0 failed at 8 bytes, try 9 bytes"), 1);
  // The long-form read succeeds and its bytes are logged, yet they match no kind, so the result is
  // still -1.
  EXPECT_EQ(log_.count("device 0 chip_id at 0xff00 123456 with 9 bytes"), 1);
  const auto commands = SetCommands(adapter_->controls());
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].address, 0xFF00u);
  EXPECT_EQ(commands[1].address, 0xF000u);
  // The long form is tried at 0xFF00 alone; there is no fourth request at 0xF000.
  EXPECT_EQ(commands[2].address, 0xFF00u);
  for (const auto& r : adapter_->controls()) EXPECT_EQ(r.outcome, emu::Outcome::Completed);
  EXPECT_EQ(adapter_->controls().back().form, 9);
  EXPECT_EQ(device_->state(), DEVICE_START);
}

// ---- firmware version -----------------------------------------------------------------

struct VersionRow {
  const char* name;
  // Start of the record; the driver reads the date from eight bytes further on, as the address
  // check in the test shows.
  uint16_t record;
  uint8_t bytes[4];  // at record + 8
  int result;
  // Packed as ymd() does; a failed read is expected to leave 0.
  int32_t version;
};

// One byte each for year, month and day: ymd(24, 5, 17) is 0x180511.
constexpr int32_t ymd(int y, int m, int d) { return (y << 16) | (m << 8) | d; }

// Late rows hold the date in bytes 1 to 3, early ones in bytes 0 to 2. The first row would also be
// valid as BCD (18-05-11), so it pins down that the plain reading wins. In 00 22 09 30 the plain
// day would be 48, so BCD applies. February 29 passes although 2021 is no leap year, while April
// 31 fails as plain, and 0x1F is no BCD number either.
const VersionRow kVersionRows[] = {
    {"plain_late_first_address", 0x5A9D, {0x00, 0x18, 0x05, 0x11}, 0, ymd(24, 5, 17)},
    {"bcd_early_third_address", 0xC411, {0x23, 0x12, 0x31, 0x00}, 0, ymd(23, 12, 31)},
    {"bcd_late_last_address", 0xC804, {0x00, 0x22, 0x09, 0x30}, 0, ymd(22, 9, 30)},
    {"feb_29_passes", 0xC307, {0x00, 21, 2, 29}, 0, ymd(21, 2, 29)},
    {"apr_31_fails", 0xC648, {0x00, 21, 4, 31}, -1, 0},
    {"no_valid_date", 0xC41C, {0xFF, 0xFF, 0xFF, 0xFF}, -1, 0},
};

void PrintTo(const VersionRow& row, std::ostream* os) { *os << row.name; }

class FirmwareVersion : public DeviceFixture, public testing::WithParamInterface<VersionRow> {};

TEST_P(FirmwareVersion, DecodedFromTheFirstValidRecord) {
  const VersionRow& row = GetParam();
  emu::AdapterConfig config;
  config.chip = Chip::N2;
  // Removes the emulator's own version record, so that the bytes written below are the one
  // candidate.
  config.version.reset();
  PlugStartIdentify(config);
  adapter_->write_xdata(row.record + 8, std::span<const uint8_t>(row.bytes, 4));

  EXPECT_EQ(device_->read_firmware_version(), row.result);
  EXPECT_EQ(device_->m_fw_version, row.version);

  // Addresses are tried in their order, up to the one that holds the valid record.
  const uint16_t order[6] = {0x5A9D, 0xC41C, 0xC411, 0xC648, 0xC307, 0xC804};
  const auto commands = SetCommands(Since());
  size_t expected = 6;
  // Position in the order plus one: 0xC411 has index 2, so three reads are expected. Without a
  // valid record all six addresses are read.
  if (row.result == 0) expected = std::find(order, order + 6, row.record) - order + 1;
  ASSERT_EQ(commands.size(), expected);
  for (size_t i = 0; i < expected; ++i) EXPECT_EQ(commands[i].address, order[i] + 8u);
  // Finding no valid date is not a transfer error, so the adapter stays in START in the failing
  // rows too.
  EXPECT_EQ(device_->state(), DEVICE_START);
}

INSTANTIATE_TEST_SUITE_P(Records, FirmwareVersion, testing::ValuesIn(kVersionRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceFixture, VersionEncodingsOfTheEmulator) {
  // The emulator's own encoder of each form, read back by the driver.
  const emu::VersionEncoding encodings[] = {emu::VersionEncoding::PlainLate, emu::VersionEncoding::BcdLate,
                                            emu::VersionEncoding::PlainEarly, emu::VersionEncoding::BcdEarly};
  emu::AdapterConfig config;
  config.chip = Chip::E1;
  config.version.reset();
  PlugStartIdentify(config);
  for (const auto encoding : encodings) {
    // This date cannot be mistaken between encodings: BCD 19 11 30 read as plain gives month 17,
    // and plain 13 0B 1E contains digits that BCD does not allow.
    emu::VersionRecord record{.address = 0xC648, .year = 19, .month = 11, .day = 30, .encoding = encoding};
    const auto bytes = record.date_bytes();
    adapter_->write_xdata(0xC648 + 8, bytes);
    // Without this reset, the version from the previous encoding would satisfy the check even if
    // nothing were stored.
    device_->m_fw_version = 0;
    EXPECT_EQ(device_->read_firmware_version(), 0) << static_cast<int>(encoding);
    EXPECT_EQ(device_->m_fw_version, ymd(19, 11, 30)) << static_cast<int>(encoding);
  }
}

// ---- flash preparation ----------------------------------------------------------------

TEST_F(DeviceFixture, FamilyNPreparesAndRestoresTheFlash) {
  emu::AdapterConfig config;
  config.chip = Chip::N1;
  PlugStartIdentify(config);
  // Guards the check after init_flash_gpio(): it proves something only if the flash starts out
  // unreadable.
  ASSERT_FALSE(adapter_->state().flash_readable);
  ASSERT_EQ(device_->init_flash_gpio(), 0);
  EXPECT_TRUE(adapter_->state().flash_readable);
  EXPECT_EQ(adapter_->read_sfr(0xC7), 0xD1);
  EXPECT_EQ(adapter_->read_sfr(0xC8), 0xC0);
  EXPECT_EQ(adapter_->read_sfr(0xCA), 0x00);
  EXPECT_EQ(adapter_->read_sfr(0xB0) & 0x04, 0);
  // The mask picks bits 7 and 4. Preparation leaves bit 4 set and bit 7 clear; the restore below
  // swaps them.
  EXPECT_EQ(adapter_->read_xdata(0xF01F, 1)[0] & 0x90, 0x10);

  // Read after preparation, because the restore is expected to set bits 2 to 5 (0x3C) on top of
  // these values and leave the other bits alone.
  const uint8_t b0_before = adapter_->read_sfr(0xB0);
  const uint8_t b1_before = adapter_->read_sfr(0xB1);
  ASSERT_EQ(device_->resume_flash_gpio(), 0);
  EXPECT_EQ(adapter_->read_xdata(0xF01F, 1)[0] & 0x90, 0x80);
  EXPECT_EQ(adapter_->read_sfr(0xB0), b0_before | 0x3C);
  EXPECT_EQ(adapter_->read_sfr(0xB1), b1_before | 0x3C);
  EXPECT_FALSE(adapter_->state().flash_readable);
}

TEST_F(DeviceFixture, FamilyEPreparesTheFlashWithoutRestore) {
  emu::AdapterConfig config;
  config.chip = Chip::E3;
  PlugStartIdentify(config);
  ASSERT_EQ(device_->init_flash_gpio(), 0);
  EXPECT_TRUE(adapter_->state().flash_readable);
  const uint8_t a0 = adapter_->read_sfr(0xA0);
  EXPECT_EQ(a0 & 0x18, 0);     // bits 3 and 4 stay cleared
  EXPECT_EQ(a0 & 0x04, 0x04);  // bit 2 set
  // 0xDC covers bits 2, 3, 4, 6 and 7; the remaining three are not checked.
  EXPECT_EQ(adapter_->read_sfr(0xB0) & 0xDC, 0xDC);
  Mark();
  EXPECT_EQ(device_->resume_flash_gpio(), 0);
  // For this family the restore reports success without sending a transfer.
  EXPECT_TRUE(Since().empty());
}

TEST_F(DeviceFixture, N4FlashAccessRequestIsOneSet) {
  emu::AdapterConfig config;
  config.chip = Chip::N4;
  PlugStartIdentify(config);
  ASSERT_EQ(device_->flash_cap(), 0);
  const auto records = Since();
  // A lone SET with no GET after it: the request has no answer to fetch.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Payload(records[0]), (std::vector<uint8_t>{0xF4, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(adapter_->state().flash_readable);
}

TEST_F(DeviceFixture, FlashPreparationStopsAtTheFirstFailure) {
  emu::AdapterConfig config;
  config.chip = Chip::N2;
  PlugStartIdentify(config);
  // Step 1 is a read pair and a write; step 2's read request fails.
  adapter_->add_control_fault(Fault(emu::ControlFault::Fail, 3));
  EXPECT_EQ(device_->init_flash_gpio(), LIBUSB_ERROR_IO);
  // Three transfers pass and the fourth fails. The failed one is recorded as well, so a count of
  // four means that nothing followed it.
  EXPECT_EQ(Since().size(), 4u);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
}

// ---- custom-timing record -------------------------------------------------------------

emu::WireTiming Timing(uint16_t w, uint16_t h, uint16_t clk) {
  emu::WireTiming t;
  t.flags = 0x07;
  t.hactive = w;
  t.vactive = h;
  t.htotal = uint16_t(w + 160);
  t.vtotal = uint16_t(h + 45);
  // In units of 10 kHz: the limit rows below use 59400 for 594 MHz.
  t.clk = clk;
  t.refresh = 6000;
  t.hstart = 80;
  t.vstart = 20;
  t.hsync_width = 32;
  t.vsync_width = 5;
  return t;
}

// Copies the driver's struct as it lies in memory. Comparing it with the emulator's wire bytes
// therefore checks the field order and packing as well as the values.
std::vector<uint8_t> Bytes(const _MISCTIMING_T& t) {
  const auto* p = reinterpret_cast<const uint8_t*>(&t);
  return std::vector<uint8_t>(p, p + sizeof t);
}

std::vector<uint8_t> Bytes(const emu::WireTiming& t) {
  const auto b = t.to_bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

emu::CustomTimingRecord Record(char count, uint8_t mode, std::vector<emu::WireTiming> timings,
                               std::optional<std::string> name = std::nullopt,
                               std::string tag = "modify") {
  emu::CustomTimingRecord record;
  // A character, not a number: '1' or '2' in the valid rows.
  record.count = count;
  record.mode = mode;
  record.timings = std::move(timings);
  record.name = std::move(name);
  record.tag = std::move(tag);
  return record;
}

struct CustomRow {
  const char* name;
  Chip chip;
  emu::CustomTimingRecord record;
  int result;
  // Expected m_custom_state: 0 when the record is ignored, 1 when it is taken with a replacement
  // EDID, 2 when it is taken without one.
  int state;
  int count;
  int flash_reads;  // read pairs on the wire
};

const emu::WireTiming kT0 = Timing(1366, 768, 8550);
const emu::WireTiming kT1 = Timing(1600, 900, 10800);

// The read counts add up as one for the header, three per timing and two for the monitor name. The
// name is fetched in the replacement modes 0x55 and 0xAA, even when the record has none, as in the
// first row. An invalid count or tag ends after the header.
const CustomRow kCustomRows[] = {
    {"one_timing_replacement_55", Chip::N1, Record('1', 0x55, {kT0}), 1, 1, 1, 1 + 3 + 2},
    {"two_timings_no_replacement", Chip::N2, Record('2', 0x00, {kT0, kT1}), 2, 2, 2, 1 + 3 + 3},
    {"named_replacement_AA", Chip::E2,
     Record('2', 0xAA, {kT0, kT1}, "FLASH MON"), 2, 1, 2, 1 + 3 + 3 + 2},
    {"count_3_is_invalid", Chip::N2, Record('3', 0x55, {kT0}), 0, 0, 0, 1},
    {"wrong_tag", Chip::E4, Record('1', 0x55, {kT0}, std::nullopt, "modifx"), 0, 0, 0, 1},
};

void PrintTo(const CustomRow& row, std::ostream* os) { *os << row.name; }

class CustomTiming : public DeviceFixture, public testing::WithParamInterface<CustomRow> {};

TEST_P(CustomTiming, RecordIsTakenOrIgnored) {
  const CustomRow& row = GetParam();
  emu::AdapterConfig config;
  config.chip = row.chip;
  config.custom_timing = row.record;
  PlugStartIdentify(config);
  ASSERT_EQ(device_->init_flash_gpio(), 0);
  // Leaves the flash preparation out of the transfers counted below.
  Mark();

  EXPECT_EQ(device_->read_custom_timing(), row.result);
  EXPECT_EQ(device_->m_custom_state, row.state);
  EXPECT_EQ(device_->m_custom_count, row.count);
  const auto commands = SetCommands(Since());
  ASSERT_EQ(static_cast<int>(commands.size()), row.flash_reads);
  const uint32_t record = adapter_->chip().custom_record;
  EXPECT_EQ(commands[0].kind, CommandKind::FlashRead);
  EXPECT_EQ(commands[0].address, record);
  for (int i = 0; i < row.count; ++i) {
    EXPECT_EQ(Bytes(device_->m_custom_timings[i]), Bytes(row.record.timings[i])) << i;
  }
  if (row.count > 0) {
    EXPECT_EQ(log_.count("Customize Timing count " + std::to_string(row.count)), 1);
    // The mode appears in decimal, so 0x55 is logged as 85 and 0xAA as 170.
    EXPECT_EQ(log_.count("Customize timing defined by firmware, move to " +
                         std::to_string(row.record.mode) + " mode"),
              1);
    EXPECT_EQ(log_.count("Customize Timing 0"), 1);
    EXPECT_EQ(log_.count("Customize Timing 1"), row.count == 2 ? 1 : 0);
  } else {
    EXPECT_EQ(log_.count_containing("Customize"), 0);
  }

  if (row.state == 1) {
    const uint8_t* edid = device_->m_replace_edid;
    int sum = 0;
    for (int i = 0; i < 128; ++i) sum += edid[i];
    // The bytes of an EDID block must add up to a multiple of 256. Changing bytes 10 and 35 or the
    // name alters the sum, so this fails if the checksum byte is not brought up to date.
    EXPECT_EQ(sum % 256, 0);
    EXPECT_EQ(0, std::memcmp(edid, edidREPLACE, 10));
    // Mode 0x55 changes bytes 10 and 35 of the template, while 0xAA keeps both as they are.
    EXPECT_EQ(edid[10], row.record.mode == 0x55 ? 0x02 : edidREPLACE[10]);
    EXPECT_EQ(edid[35], row.record.mode == 0x55 ? 0x00 : edidREPLACE[35]);
    const auto flash_name = adapter_->read_flash(record + 80, 13);
    // Bytes 113 to 125 are the 13 text characters of the last EDID descriptor. They come from
    // offset 80 of the flash record, or stay as in the template when the record has no name.
    const uint8_t* expected_name = row.record.name ? flash_name.data() : edidREPLACE + 113;
    EXPECT_EQ(0, std::memcmp(edid + 113, expected_name, 13));
  }
}

INSTANTIATE_TEST_SUITE_P(Records, CustomTiming, testing::ValuesIn(kCustomRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct CustomLimitRow {
  const char* name;
  std::vector<emu::WireTiming> timings;
  std::vector<int> kept;                // indices of the record's timings that are taken
  std::vector<std::string> refusals;    // the error lines, in order
};

void PrintTo(const CustomLimitRow& row, std::ostream* os) { *os << row.name; }

// Width and height are checked separately: 2160 x 3840 has the same area as the largest size but
// is refused for its height. The clock limit is inclusive, so 59400 passes and 59401 does not. One
// refused timing does not discard the other.
const CustomLimitRow kCustomLimitRows[] = {
    {"largest_output_at_594MHz", {Timing(3840, 2160, 59400)}, {0}, {}},
    {"two_valid", {kT0, kT1}, {0, 1}, {}},
    {"50977x8838",
     {Timing(50977, 8838, 14850)},
     {},
     {"device 0 Customize Timing 0 refused: 50977 x 8838 is larger than 3840 x 2160"}},
    {"4095x4095",
     {Timing(4095, 4095, 14850)},
     {},
     {"device 0 Customize Timing 0 refused: 4095 x 4095 is larger than 3840 x 2160"}},
    {"16384x16384_then_valid",
     {Timing(16384, 16384, 14850), kT1},
     {1},
     {"device 0 Customize Timing 0 refused: 16384 x 16384 is larger than 3840 x 2160"}},
    {"portrait_2160x3840",
     {Timing(2160, 3840, 59400)},
     {},
     {"device 0 Customize Timing 0 refused: 2160 x 3840 is larger than 3840 x 2160"}},
    {"clock_above_594MHz",
     {kT0, Timing(3840, 2160, 59401)},
     {0},
     {"device 0 Customize Timing 1 refused: clk 59401 is above 59400"}},
    {"no_active_size",
     {Timing(0, 1080, 14850)},
     {},
     {"device 0 Customize Timing 0 refused: 0 x 1080 has no size"}},
};

class CustomTimingLimits : public DeviceFixture, public testing::WithParamInterface<CustomLimitRow> {};

// The record's timings are outside input: those no output of this system can show are
// refused with a line each and never reach the timing list; the others are taken in order.
TEST_P(CustomTimingLimits, OnlyTimingsTheSystemCanShowAreTaken) {
  const CustomLimitRow& row = GetParam();
  emu::AdapterConfig config;
  config.chip = Chip::N2;
  // The count character has to agree with the number of timings, or the record itself would be
  // ignored and no limit would be tested.
  config.custom_timing = Record(row.timings.size() == 2 ? '2' : '1', 0x00, row.timings);
  PlugStartIdentify(config);
  ASSERT_EQ(device_->init_flash_gpio(), 0);

  EXPECT_EQ(device_->read_custom_timing(), static_cast<int>(row.kept.size()));
  EXPECT_EQ(device_->m_custom_count, static_cast<int>(row.kept.size()));
  EXPECT_EQ(device_->m_custom_state, 2);  // read once, whatever was refused
  // Accepted timings close up the gaps: when the first of two is refused, the second is expected
  // in slot 0.
  for (size_t i = 0; i < row.kept.size(); ++i)
    EXPECT_EQ(Bytes(device_->m_custom_timings[i]), Bytes(row.timings[row.kept[i]])) << i;
  std::vector<std::string> refusals;
  for (const testing_support::LogLine& line : log_.lines())
    if (line.text.find(" refused: ") != std::string::npos) {
      EXPECT_EQ(line.level, spdlog::level::err) << line.text;
      refusals.push_back(line.text);
    }
  // Compares whole lists, so a missing, extra or reordered refusal fails, and the rows without
  // refusals must log none.
  EXPECT_EQ(refusals, row.refusals);
}

INSTANTIATE_TEST_SUITE_P(Records, CustomTimingLimits, testing::ValuesIn(kCustomLimitRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceFixture, CustomTimingIsReadOncePerStart) {
  emu::AdapterConfig config;
  config.chip = Chip::N4;
  config.custom_timing = Record('1', 0x00, {kT0});
  PlugStartIdentify(config);
  ASSERT_EQ(device_->flash_cap(), 0);
  ASSERT_EQ(device_->read_custom_timing(), 1);
  Mark();
  // The second call returns 0, not the stored count, and sends nothing to the adapter.
  EXPECT_EQ(device_->read_custom_timing(), 0);
  EXPECT_TRUE(Since().empty());
}

TEST_F(DeviceFixture, CustomTimingNameReadFailureLeavesTheRecordUnread) {
  emu::AdapterConfig config;
  config.chip = Chip::N4;
  config.custom_timing = Record('1', 0x55, {kT0});
  PlugStartIdentify(config);
  ASSERT_EQ(device_->flash_cap(), 0);
  // Header (2 transfers) and timing (6) pass; the name's first SET fails.
  adapter_->add_control_fault(Fault(emu::ControlFault::Fail, 8));
  EXPECT_EQ(device_->read_custom_timing(), LIBUSB_ERROR_IO);
  // The header and the timing had already arrived, but the record does not count as read until the
  // name is in as well.
  EXPECT_EQ(device_->m_custom_state, 0);
}

TEST_F(DeviceFixture, CustomTimingHeaderReadFailureIsLogged) {
  emu::AdapterConfig config;
  config.chip = Chip::N4;
  PlugStartIdentify(config);
  // With no count given, the fault hits the next transfer, the header's SET. The flash therefore
  // needs no preparation in this test.
  adapter_->add_control_fault(Fault(emu::ControlFault::Fail));
  EXPECT_EQ(device_->read_custom_timing(), LIBUSB_ERROR_IO);
  EXPECT_EQ(log_.count("FlashRead failed ret = -1!"), 1);
  EXPECT_EQ(device_->m_custom_state, 0);
}

// ---- EDID -----------------------------------------------------------------------------

std::vector<uint8_t> MonitorEdid(int extensions) {
  // The result is 128 bytes for the base block plus 128 for each extension, so three extensions
  // fill the 512-byte buffers used below.
  emu::EdidContent monitor;
  for (int i = 0; i < extensions; ++i) {
    emu::CeaExtension cea;
    cea.vics = {16, 4};
    monitor.extensions.push_back(cea);
  }
  return emu::build_edid(monitor);
}

TEST_F(DeviceFixture, EdidWithThreeExtensionsIsReadWhole) {
  emu::AdapterConfig config;
  config.chip = Chip::N1;
  config.edid = MonitorEdid(3);
  PlugStartIdentify(config);
  // The filler makes bytes that the driver never wrote stand out in the comparison.
  std::vector<uint8_t> buffer(512, 0xEE);
  ASSERT_EQ(device_->edid_read(buffer.data()), 0);
  EXPECT_EQ(buffer, config.edid);
  const auto commands = SetCommands(Since());
  // Each read brings four bytes, so 512 bytes take 128 requests.
  EXPECT_EQ(commands.size(), 128u);
  EXPECT_EQ(commands.front().address, 0xC000u);
}

TEST_F(DeviceFixture, EdidOfN2HasAtMostOneExtension) {
  emu::AdapterConfig config;
  config.chip = Chip::N2;
  config.edid = MonitorEdid(3);
  PlugStartIdentify(config);
  std::vector<uint8_t> buffer(512, 0xEE);
  ASSERT_EQ(device_->edid_read(buffer.data()), 0);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 256, config.edid.begin()));
  // The monitor offers three extensions, but everything past the first must still hold the filler.
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 256, buffer.end()), std::vector<uint8_t>(256, 0xEE));
  const auto commands = SetCommands(Since());
  // 256 bytes at four per read, so the further extensions are not even requested.
  EXPECT_EQ(commands.size(), 64u);
  EXPECT_EQ(commands.front().address, 0x1A00u);
}

struct EdidFailRow {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;  // of the monitor's EDID
  // How many transfers succeed before one fails; 0 makes the very first one fail.
  int fail_after;                                      // transfers; -1: no fault
  int result;
  const char* message;
};

// The eight header bytes take two read pairs, so a fault after 4 transfers hits the first read of
// the body. Damaged outer header bytes and damaged inner ones share the result -2 and differ in
// the message. The last row lets 64 transfers pass for the base block and 64 for the first
// extension; its message counts extensions from 0, hence block 1.
const EdidFailRow kEdidFailRows[] = {
    {"header_read", nullptr, 0, -1, "device 0 EDID header failed1."},
    {"header_last_byte", [](auto& e) { e[7] = 0x01; }, -1, -2, "device 0 EDID header failed2."},
    {"header_first_byte", [](auto& e) { e[0] = 0x20; }, -1, -2, "device 0 EDID header failed2."},
    {"header_inside", [](auto& e) { e[3] = 0x00; }, -1, -2, "device 0 EDID header failed3."},
    {"body_read", nullptr, 4, -3, "device 0 EDID body failed."},
    {"checksum", [](auto& e) { e[60] ^= 0x01; }, -1, -4, "device 0 EDID checksum failed."},
    // Base block: 32 read pairs; the second extension's first SET fails.
    {"second_extension", nullptr, 64 + 64, -5, "EDID block 1 read failed."},
};

void PrintTo(const EdidFailRow& row, std::ostream* os) { *os << row.name; }

class EdidFailure : public DeviceFixture, public testing::WithParamInterface<EdidFailRow> {};

TEST_P(EdidFailure, ResultAndMessage) {
  const EdidFailRow& row = GetParam();
  emu::AdapterConfig config;
  config.chip = Chip::E1;
  config.edid = MonitorEdid(2);
  // An empty std::function tests false, so the rows that rely on a transfer fault keep an intact
  // EDID. Damage to the header also spoils the checksum, yet -2 is expected, because the header is
  // judged first.
  if (row.damage) row.damage(config.edid);
  PlugStartIdentify(config);
  // Added after identification, so that the count starts with the first transfer of edid_read().
  if (row.fail_after >= 0) adapter_->add_control_fault(Fault(emu::ControlFault::Fail, row.fail_after));
  // Sixteen guard bytes follow the 512 that the driver may fill; they must keep the filler in
  // every row.
  std::vector<uint8_t> buffer(512 + 16, 0xEE);
  EXPECT_EQ(device_->edid_read(buffer.data()), row.result);
  EXPECT_EQ(log_.count(row.message), 1);
  const auto lines = log_.lines();
  for (const auto& line : lines) {
    if (line.text == row.message) {
      EXPECT_EQ(line.level, spdlog::level::err);
    }
  }
  // Nothing is read beyond the failing step, nothing written past the buffer.
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 512, buffer.end()), std::vector<uint8_t>(16, 0xEE));
  if (row.result == -2) {
    // Two reads cover the eight header bytes; a bad header must stop the driver before it requests
    // the body.
    EXPECT_EQ(SetCommands(Since()).size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, EdidFailure, testing::ValuesIn(kEdidFailRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devdrv_test
