// The register protocol of emulated adapters, through plain libusb calls: memories, both
// report forms, flash preparation, device functions with busy bytes, the records the chip
// keeps, and injected control faults.
#include <gtest/gtest.h>

#include "build_config.h"
#include "usb_host.h"
#include "table_rows.h"

namespace emu {
namespace {

using emu_test::PrintTo;

using emu_test::EmulatorTest;
using emu_test::Host;
using namespace std::chrono_literals;

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

class Protocol : public EmulatorTest {};

TEST_F(Protocol, XdataReadsAndWritesReachTheChipMemory) {
  auto a = bus.plug({.chip = Chip::N1});
  Host h = open(*a);
  std::array<uint8_t, 4> got{};
  ASSERT_EQ(h.xdata_read(0xFF00, got), 0);
  EXPECT_EQ(got, (std::array<uint8_t, 4>{0x10, 0x13, 0x0A, 0x00}));  // CHIP_N1's identification

  std::vector<uint8_t> timing(22);
  for (int i = 0; i < 22; ++i) timing[i] = uint8_t(0xA0 + i);
  ASSERT_EQ(h.xdata_write(0x7F0C, timing), 0);
  EXPECT_EQ(a->read_xdata(0x7F0C, 22), timing);
  ASSERT_EQ(h.xdata_write_byte(0xDFFD, 0x02), 0);
  EXPECT_EQ(a->read_xdata(0xDFFD, 1), bytes({0x02}));

  // A read of four bytes runs over the top of the 16-bit address space.
  a->write_xdata(0xFFFE, bytes({1, 2}));
  a->write_xdata(0x0000, bytes({3, 4}));
  ASSERT_EQ(h.xdata_read(0xFFFE, got), 0);
  EXPECT_EQ(got, (std::array<uint8_t, 4>{1, 2, 3, 4}));

  // The transcript: the 22-byte write went out as four 5-byte and one 2-byte report.
  std::vector<std::pair<uint8_t, uint32_t>> writes;
  for (const ControlRecord& r : a->controls()) {
    if (r.command.kind == CommandKind::XdataWrite && r.command.address >= 0x7F0C && r.command.address < 0x7F22)
      writes.emplace_back(r.command.code, r.command.address);
  }
  EXPECT_EQ(writes, (std::vector<std::pair<uint8_t, uint32_t>>{
                        {0x15, 0x7F0C}, {0x15, 0x7F11}, {0x15, 0x7F16}, {0x15, 0x7F1B}, {0x12, 0x7F20}}));
  const auto st = a->state();
  EXPECT_EQ(st.counters.unpaired_gets, 0);
  EXPECT_EQ(st.counters.gets, 2);
  // Interface 3 by the host's claim; the HID interface 0 claimed for it by the first report
  // addressed to it, as the kernel does for an interface used without a claim.
  EXPECT_EQ(st.claimed_interfaces, 1u << 0 | 1u << 3);
}

// The identification bytes may sit at 0xF000 instead (0xFF00 then holds none), and may be
// other bytes than the chip's usual ones.
TEST_F(Protocol, IdentificationBytesWhereTheConfigurationPutsThem) {
  auto a = bus.plug({.chip = Chip::N4, .id_address = 0xF000, .id_bytes = std::array<uint8_t, 3>{0x55, 0x13, 0x9A}});
  Host h = open(*a);
  std::array<uint8_t, 4> got{};
  ASSERT_EQ(h.xdata_read(0xFF00, got), 0);
  EXPECT_EQ(got, (std::array<uint8_t, 4>{0, 0, 0, 0}));
  ASSERT_EQ(h.xdata_read(0xF000, got), 0);
  EXPECT_EQ(got, (std::array<uint8_t, 4>{0x55, 0x13, 0x9A, 0}));
}

// Records placed at the top of the address space wrap to its bottom, as the chip's
// addresses do, instead of running past the memory.
TEST_F(Protocol, RecordsAtTheTopOfMemoryWrap) {
  auto a = bus.plug({.chip = Chip::E2, .id_address = 0xFFFE,
                     .version = VersionRecord{0xFFF9, 21, 2, 29, VersionEncoding::PlainEarly}});
  // The identification at 0xFFFE, 0xFFFF and 0x0000, the date bytes from 0x0001 on.
  EXPECT_EQ(a->read_xdata(0xFFFE, 7), bytes({0xA7, 0x16, 0x0A, 21, 2, 29, 0}));
}

TEST_F(Protocol, SfrReadsAndWritesReachTheRegisters) {
  auto a = bus.plug({.chip = Chip::E2});
  Host h = open(*a);
  ASSERT_EQ(h.sfr_write(0xC8, 0xC0), 0);
  EXPECT_EQ(a->read_sfr(0xC8), 0xC0);
  a->write_sfr(0x90, 0x5C);
  uint8_t v = 0;
  ASSERT_EQ(h.sfr_read(0x90, v), 0);
  EXPECT_EQ(v, 0x5C);
  const auto c = a->controls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2].direction, ReportDirection::Get);
  EXPECT_EQ(c[2].command.kind, CommandKind::SfrRead);  // the request it answers
  EXPECT_EQ(c[2].report, bytes({0xC5, 0x90, 0x5C, 0, 0, 0, 0, 0}));
}

struct FormRow {
  const char* name;
  ReportForm form;
  int answered;  // the form the chip answers
};

class ReportForms : public EmulatorTest, public ::testing::WithParamInterface<FormRow> {};

// An adapter answers its own form; the other one stalls, as a real adapter's does.
TEST_P(ReportForms, OneFormAnswersTheOtherStalls) {
  auto a = bus.plug({.chip = Chip::E3, .form = GetParam().form});
  Host ok = open(*a, GetParam().answered);
  Host other{ok.handle, GetParam().answered == 8 ? 9 : 8};

  std::array<uint8_t, 8> p{0xB5, 0xFF, 0x00};
  EXPECT_EQ(other.set(p), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(other.get(p), LIBUSB_ERROR_PIPE);

  std::array<uint8_t, 9> report{};
  const int n = ok.form;
  const int off = n == 9 ? 1 : 0;
  report[0] = 0x01;
  report[off + 0] = 0xB5;
  report[off + 1] = 0xFF;
  const uint16_t value = n == 9 ? 0x0301 : 0x0300;
  ASSERT_EQ(libusb_control_transfer(ok.handle, 0x21, 0x09, value, 0, report.data(), uint16_t(n), 1000), n);
  report.fill(0);
  ASSERT_EQ(libusb_control_transfer(ok.handle, 0xA1, 0x01, value, 0, report.data(), uint16_t(n), 1000), n);
  if (n == 9) {
    EXPECT_EQ(report[0], 0x01);
  }
  // The identification bytes of CHIP_E3 at payload bytes 3-5.
  EXPECT_EQ(report[off + 3], 0xB7);
  EXPECT_EQ(report[off + 4], 0x16);
  EXPECT_EQ(report[off + 5], 0x0A);

  const auto c = a->controls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].outcome, Outcome::Stalled);
  EXPECT_EQ(c[0].form, other.form);
  EXPECT_EQ(c[1].outcome, Outcome::Stalled);
  EXPECT_EQ(c[2].outcome, Outcome::Completed);
  EXPECT_EQ(c[2].setup.value, value);
  EXPECT_EQ(c[2].setup.length, n);
  EXPECT_EQ(c[3].payload()[3], 0xB7);
  EXPECT_EQ(a->state().counters.stalls, 2);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReportForms,
                         ::testing::Values(FormRow{"EightByte", ReportForm::Short8, 8},
                                           FormRow{"NineByteOnly", ReportForm::Long9, 9}),
                         emu_test::RowName());

// An adapter that answers both forms reads back in the form it is asked in, stalling none.
TEST_F(Protocol, AdapterOfBothFormsAnswersEither) {
  auto a = bus.plug({.chip = Chip::E3, .form = ReportForm::Both});
  Host h = open(*a);
  for (int form : {8, 9, 8}) {
    SCOPED_TRACE(form);
    h.form = form;
    std::array<uint8_t, 4> id{};
    ASSERT_EQ(h.xdata_read(0xFF00, id), 0);
    EXPECT_EQ(id, (std::array<uint8_t, 4>{0xB7, 0x16, 0x0A, 0x00}));
  }
  const auto c = a->controls();
  ASSERT_EQ(c.size(), 6u);
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].outcome, Outcome::Completed);
    EXPECT_EQ(c[i].form, i / 2 == 1 ? 9 : 8);
  }
  EXPECT_EQ(a->state().counters.stalls, 0);
}

// ---- flash ----

// The preparations, step by step as read-modify-write of the registers.
void modify_sfr(Host& h, uint8_t reg, uint8_t and_mask, uint8_t or_mask) {
  uint8_t v = 0;
  ASSERT_EQ(h.sfr_read(reg, v), 0);
  ASSERT_EQ(h.sfr_write(reg, uint8_t((v & and_mask) | or_mask)), 0);
}
void modify_xdata(Host& h, uint16_t addr, uint8_t and_mask, uint8_t or_mask) {
  std::array<uint8_t, 4> v{};
  ASSERT_EQ(h.xdata_read(addr, v), 0);
  ASSERT_EQ(h.xdata_write_byte(addr, uint8_t((v[0] & and_mask) | or_mask)), 0);
}
void gpio_family_n(Host& h) {
  modify_sfr(h, 0xB0, 0xFB, 0);
  modify_sfr(h, 0xA0, 0xFF, 0x04);
  ASSERT_EQ(h.sfr_write(0xC7, 0xD1), 0);
  ASSERT_EQ(h.sfr_write(0xC8, 0xC0), 0);
  ASSERT_EQ(h.sfr_write(0xCA, 0x00), 0);
  modify_xdata(h, 0xF01F, 0xFF, 0x10);
  modify_xdata(h, 0xF01F, 0x7F, 0);
}
void resume_family_n(Host& h) {
  modify_xdata(h, 0xF01F, 0xEF, 0);
  modify_xdata(h, 0xF01F, 0xFF, 0x80);
  modify_sfr(h, 0xB0, 0xFF, 0x3C);
  modify_sfr(h, 0xB1, 0xFF, 0x3C);
}
// Family E; the second write of SFR 0xA0 sets bit 2 and leaves bits 3 and 4 clear.
void gpio_family_e(Host& h, uint8_t second_a0_or = 0x04) {
  modify_sfr(h, 0xB0, 0xFF, 0xDC);
  modify_sfr(h, 0xA0, 0xE7, 0);
  modify_sfr(h, 0xA0, 0xFF, second_a0_or);
  modify_xdata(h, 0xF016, 0xFB, 0);
}

struct FlashRow {
  const char* name;
  Chip chip;
  std::function<void(Host&)> prepare;
  std::function<void(Host&)> restore;  // none: the flash stays readable
  bool readable;                       // after the preparation
};

class FlashPreparation : public EmulatorTest, public ::testing::WithParamInterface<FlashRow> {};

TEST_P(FlashPreparation, MakesTheCustomRecordReadable) {
  const FlashRow& row = GetParam();
  CustomTimingRecord rec{'2', 0x00, {WireTiming{}, WireTiming{}}, std::nullopt};
  auto a = bus.plug({.chip = row.chip, .custom_timing = rec});
  Host h = open(*a);
  const uint32_t at = a->chip().custom_record;
  const std::array<uint8_t, 8> erased = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::array<uint8_t, 8> head = {'m', 'o', 'd', 'i', 'f', 'y', '2', 0x00};
  std::array<uint8_t, 8> got{};

  ASSERT_EQ(h.flash_read(at, got), 0);
  EXPECT_EQ(got, erased) << "readable before the preparation";
  EXPECT_FALSE(a->state().flash_readable);
  row.prepare(h);
  ASSERT_EQ(h.flash_read(at, got), 0);
  EXPECT_EQ(got, row.readable ? head : erased);
  EXPECT_EQ(a->state().flash_readable, row.readable);
  if (row.restore) {
    row.restore(h);
    ASSERT_EQ(h.flash_read(at, got), 0);
    EXPECT_EQ(got, erased) << "still readable after the restore";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FlashPreparation,
    ::testing::Values(FlashRow{"N1Gpio", Chip::N1, gpio_family_n, resume_family_n, true},
                      FlashRow{"N2Gpio", Chip::N2, gpio_family_n, resume_family_n, true},
                      FlashRow{"N4AccessRequest", Chip::N4, [](Host& h) { ASSERT_EQ(h.flash_access(), 0); },
                               nullptr, true},
                      FlashRow{"N4IgnoresGpio", Chip::N4, gpio_family_n, nullptr, false},
                      FlashRow{"E1Gpio", Chip::E1, [](Host& h) { gpio_family_e(h); }, nullptr, true},
                      FlashRow{"E4Gpio", Chip::E4, [](Host& h) { gpio_family_e(h); }, nullptr, true},
                      // Setting bits 3 and 4 again (OR 0xFB) undoes the step before it.
                      FlashRow{"E1SecondWriteSetsBits3And4", Chip::E1, [](Host& h) { gpio_family_e(h, 0xFB); },
                               nullptr, false},
                      FlashRow{"N1IncompleteGpio", Chip::N1,
                               [](Host& h) { modify_sfr(h, 0xB0, 0xFB, 0); modify_sfr(h, 0xA0, 0xFF, 0x04); },
                               nullptr, false}),
    emu_test::RowName());

TEST_F(Protocol, FlashReadsTwentyFourBitAddressesAndEightBytes) {
  auto a = bus.plug({.chip = Chip::N4});
  Host h = open(*a);
  ASSERT_EQ(h.flash_access(), 0);
  a->write_flash(0xFFFFFC, bytes({1, 2, 3, 4}));
  a->write_flash(0x000000, bytes({5, 6, 7, 8}));
  std::array<uint8_t, 8> got{};
  ASSERT_EQ(h.flash_read(0xFFFFFC, got), 0);
  EXPECT_EQ(got, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A damaged record byte is read as it is.
  a->write_flash(0x18400, bytes({'m', 'o', 'd', 'i', 'f', 'x'}));
  ASSERT_EQ(h.flash_read(0x18400, got), 0);
  EXPECT_EQ(got[5], 'x');
}

// ---- device functions ----

struct BusyRow {
  const char* name;
  Chip chip;
  uint8_t function;
  uint16_t busy;
};

class BusyBytes : public EmulatorTest, public ::testing::WithParamInterface<BusyRow> {};

// A device function raises its busy byte; it reads back set twice, then clear.
TEST_P(BusyBytes, ClearAfterTheConfiguredReads) {
  const BusyRow& row = GetParam();
  auto a = bus.plug({.chip = row.chip, .busy_reads = 2});
  Host h = open(*a);
  ASSERT_EQ(h.function(row.function, {0x01, 0x02}), 0);
  std::vector<uint8_t> seen;
  for (int i = 0; i < 4; ++i) {
    std::array<uint8_t, 4> v{};
    ASSERT_EQ(h.xdata_read(row.busy, v), 0);
    seen.push_back(v[0]);
  }
  EXPECT_EQ(seen, bytes({1, 1, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Rows, BusyBytes,
                         ::testing::Values(BusyRow{"N2Power", Chip::N2, fn::kPower, 0xC454},
                                           BusyRow{"N1VideoIn", Chip::N1, fn::kVideoIn, 0x1123},
                                           BusyRow{"N4VideoOut", Chip::N4, fn::kVideoOut, 0x1125},
                                           BusyRow{"N2TransferMode", Chip::N2, fn::kTransferMode, 0x1026},
                                           BusyRow{"N2VideoOn", Chip::N2, fn::kVideoOn, 0x118D},
                                           BusyRow{"E4VideoIn", Chip::E4, fn::kVideoIn, 0xC516},
                                           BusyRow{"E4VideoOn", Chip::E4, fn::kVideoOn, 0xC515},
                                           BusyRow{"E1VideoOut", Chip::E1, fn::kVideoOut, 0xC557},
                                           BusyRow{"E3TransferMode", Chip::E3, fn::kTransferMode, 0xC558},
                                           BusyRow{"E2Power", Chip::E2, fn::kPower, 0xC454}),
                         emu_test::RowName());

TEST_F(Protocol, DeviceFunctionsSetTheVideoPath) {
  auto a = bus.plug({.chip = Chip::N2});
  Host h = open(*a);
  ASSERT_EQ(h.function(fn::kPower, {0x01, 0x02}), 0);
  ASSERT_EQ(h.function(fn::kVideoIn, {0x07, 0x80, 0x04, 0x38, 0x22, 0x00}), 0);
  const WireTiming custom{0, 5, 2200, 1125, 1920, 1080, 14850, 6000, 192, 41, 44, 5};
  auto upload = custom.to_bytes();
  ASSERT_EQ(h.xdata_write(reg::kTimingUpload, upload), 0);
  ASSERT_EQ(h.function(fn::kVideoOut, {0x00, 0x00, 0x07, 0x80, 0x04, 0x38}), 0);
  ASSERT_EQ(h.function(fn::kTransferMode, {0x03}), 0);
  ASSERT_EQ(h.function(fn::kStartTransfer, {0x01}), 0);
  ASSERT_EQ(h.function(fn::kVideoOn, {0x01}), 0);

  AdapterState st = a->state();
  EXPECT_TRUE(st.powered);
  EXPECT_EQ(st.video_in, (VideoIn{1920, 1080, 0x22, 0}));
  ASSERT_TRUE(st.video_out);
  EXPECT_EQ(st.video_out->vic, 0);
  EXPECT_EQ(st.video_out->width, 1920);
  EXPECT_EQ(st.video_out->height, 1080);
  EXPECT_EQ(st.video_out->timing, custom);  // latched from 0x7F0C
  EXPECT_EQ(st.transfer_mode, 3);
  EXPECT_TRUE(st.transfer_started);
  EXPECT_TRUE(st.video_on);
  ASSERT_EQ(st.functions.size(), 6u);
  EXPECT_EQ(st.functions[2].function, fn::kVideoOut);
  EXPECT_EQ(st.functions[4].function, fn::kStartTransfer);
  // Once polled, every busy byte is clear; the start of transfer raises none again.
  const uint16_t family_n_busy[] = {0x1123, 0x1125, 0x1026, 0x118D, 0xC454};
  for (uint16_t busy : family_n_busy) {
    std::array<uint8_t, 4> v{};
    ASSERT_EQ(h.xdata_read(busy, v), 0);
    EXPECT_EQ(v[0], 0) << busy;
  }
  ASSERT_EQ(h.function(fn::kStartTransfer, {0x01}), 0);
  for (uint16_t busy : family_n_busy) EXPECT_EQ(a->read_xdata(busy, 1)[0], 0) << busy;

  // An output code other than 0 carries its own timing: nothing is latched.
  ASSERT_EQ(h.function(fn::kVideoOut, {16, 0x00, 0x05, 0x00, 0x02, 0xD0}), 0);
  st = a->state();
  EXPECT_EQ(st.video_out->vic, 16);
  EXPECT_EQ(st.video_out->width, 1280);
  EXPECT_FALSE(st.video_out->timing);

  // Power off stops the transfer and the video output.
  ASSERT_EQ(h.function(fn::kPower, {0x00, 0x02}), 0);
  st = a->state();
  EXPECT_FALSE(st.powered);
  EXPECT_FALSE(st.transfer_started);
  EXPECT_FALSE(st.video_on);
}

TEST_F(Protocol, BusyByteThatNeverClears) {
  auto a = bus.plug({.chip = Chip::N4});
  a->set_busy_reads(fn::kVideoOut, kBusyForever);
  Host h = open(*a);
  ASSERT_EQ(h.function(fn::kVideoOut, {0, 0, 0x07, 0x80, 0x04, 0x38}), 0);
  int set = 0;
  for (int i = 0; i < 100; ++i) {
    std::array<uint8_t, 4> v{};
    ASSERT_EQ(h.xdata_read(0x1125, v), 0);
    set += v[0] != 0;
  }
  EXPECT_EQ(set, 100);
  // Other functions keep the default.
  ASSERT_EQ(h.function(fn::kVideoIn, {0x07, 0x80, 0x04, 0x38, 0x22, 0}), 0);
  std::array<uint8_t, 4> v{};
  ASSERT_EQ(h.xdata_read(0x1123, v), 0);
  EXPECT_EQ(v[0], 0);
  a->release_busy();
  ASSERT_EQ(h.xdata_read(0x1125, v), 0);
  EXPECT_EQ(v[0], 0);
}

TEST_F(Protocol, ScreenSwitchAndColourRangeFollowTheirRegisters) {
  auto n1 = bus.plug({.chip = Chip::N1, .video_port = 5});
  auto e1 = bus.plug({.chip = Chip::E1, .video_port = 3});
  auto n2 = bus.plug({.chip = Chip::N2});
  EXPECT_FALSE(n1->state().screen_on);
  EXPECT_TRUE(n1->state().limited_range);
  EXPECT_FALSE(e1->state().screen_on);
  EXPECT_TRUE(n2->state().screen_on);  // no switch
  EXPECT_FALSE(n2->state().limited_range);

  Host h1 = open(*n1);
  modify_xdata(h1, 0xFB07, uint8_t(~0x02), 0);  // video port 5: the bit is cleared for on
  modify_xdata(h1, 0xF066, uint8_t(~0x10), 0);
  EXPECT_TRUE(n1->state().screen_on);
  EXPECT_FALSE(n1->state().limited_range);
  Host he = open(*e1);
  modify_xdata(he, 0xF030, 0xFF, 0x01);
  EXPECT_TRUE(e1->state().screen_on);
}

// ---- what the chip holds ----

struct HoldsRow {
  const char* name;
  Chip chip;
  uint16_t config;  // configuration byte; the check byte follows
  uint16_t heartbeat;
  uint16_t edid;
};

class ChipRecords : public EmulatorTest, public ::testing::WithParamInterface<HoldsRow> {};

TEST_P(ChipRecords, SitWhereTheChipKeepsThem) {
  const HoldsRow& row = GetParam();
  EdidContent content;
  content.extensions = {CeaExtension{{16}, std::nullopt, {}}};
  const auto edid = build_edid(content);
  auto a = bus.plug({.chip = row.chip, .video_port = 6, .sdram_type = 3, .edid = edid, .rotation = 2,
                     .usb2_1080p = true, .version = VersionRecord{0xC648, 23, 12, 31, VersionEncoding::BcdLate},
                     .config_byte = 0x2B, .edid_filter_off = true, .clone_code = 0x78});
  Host h = open(*a);
  auto read = [&](uint16_t addr) {
    std::array<uint8_t, 4> v{};
    EXPECT_EQ(h.xdata_read(addr, v), 0);
    return v;
  };
  EXPECT_EQ(read(reg::kVideoPort)[0], 6);
  EXPECT_EQ(read(reg::kSdramType)[0], 3);
  EXPECT_EQ(read(reg::kStatus)[0], 0x45);  // monitor, rotation 2, 1080p
  EXPECT_EQ(read(0xC648 + 8), (std::array<uint8_t, 4>{0, 0x23, 0x12, 0x31}));
  EXPECT_EQ(read(row.config)[0], 0x2B);
  EXPECT_EQ(read(row.config)[1], 0x2B ^ KALVO_CONFIG_CHECK);
  EXPECT_EQ(read(reg::kEdidFilter)[0], 0x5A);
  EXPECT_EQ(read(reg::kEdidFilter)[1], 0x5A ^ KALVO_CONFIG_CHECK);
  EXPECT_EQ(read(reg::kCloneCode)[0], 0x78);
  std::vector<uint8_t> got;
  for (int i = 0; i < 256; i += 4) {
    auto v = read(uint16_t(row.edid + i));
    got.insert(got.end(), v.begin(), v.end());
  }
  EXPECT_EQ(got, edid);

  ASSERT_EQ(h.xdata_write_byte(row.heartbeat, 7), 0);
  ASSERT_EQ(h.xdata_write_byte(reg::kCloneRegister, 0x02), 0);
  ASSERT_EQ(h.xdata_write_byte(0x1000, 9), 0);
  EXPECT_EQ(a->state().heartbeat_writes, bytes({7}));
  EXPECT_EQ(a->state().clone_writes, bytes({0x02}));
}

INSTANTIATE_TEST_SUITE_P(Rows, ChipRecords,
                         ::testing::Values(HoldsRow{"N2", Chip::N2, 0x7F08, 0x7F07, 0x1A00},
                                           HoldsRow{"N4", Chip::N4, 0xC80D, 0x7F07, 0xC000},
                                           HoldsRow{"E4", Chip::E4, 0xC80D, 0xC80C, 0xC000}),
                         emu_test::RowName());

TEST_F(Protocol, MonitorComesAndGoesWhileTheAdapterStays) {
  auto a = bus.plug({.chip = Chip::E1, .monitor = false});
  Host h = open(*a);
  std::array<uint8_t, 4> v{};
  ASSERT_EQ(h.xdata_read(reg::kStatus, v), 0);
  EXPECT_EQ(v[0] & 1, 0);
  ASSERT_EQ(h.xdata_read(0xC000, v), 0);
  EXPECT_EQ(v, (std::array<uint8_t, 4>{0, 0, 0, 0}));  // no header without a monitor

  a->plug_monitor(build_edid({}));
  ASSERT_EQ(h.xdata_read(reg::kStatus, v), 0);
  EXPECT_EQ(v[0] & 1, 1);
  ASSERT_EQ(h.xdata_read(0xC000, v), 0);
  EXPECT_EQ(v, (std::array<uint8_t, 4>{0x00, 0xFF, 0xFF, 0xFF}));
  // A damaged EDID byte is read as it is.
  a->write_xdata(0xC000 + 127, bytes({0x00}));
  ASSERT_EQ(h.xdata_read(0xC000 + 124, v), 0);
  EXPECT_EQ(v[3], 0x00);

  a->unplug_monitor();
  ASSERT_EQ(h.xdata_read(reg::kStatus, v), 0);
  EXPECT_EQ(v[0] & 1, 0);
  EXPECT_TRUE(a->state().plugged);
}

// ---- control faults ----

struct ControlFaultRow {
  const char* name;
  ControlFault kind;
  int libusb_error;
  Outcome outcome;
};

class ControlFaults : public EmulatorTest, public ::testing::WithParamInterface<ControlFaultRow> {};

// The third report transfer (the SET of the second read) faults; the reads around it pass
// and the fault leaves the chip untouched.
TEST_P(ControlFaults, HitTheNthTransferOnly) {
  const ControlFaultRow& row = GetParam();
  auto a = bus.plug({.chip = Chip::N2});
  a->add_control_fault({.kind = row.kind, .after = 2});
  Host h = open(*a);
  std::array<uint8_t, 4> v{};
  EXPECT_EQ(h.xdata_read(0xFF00, v), 0);
  std::array<uint8_t, 8> p{0xB6, 0x12, 0x34, 0x99};  // a write, so that an effect would show
  const unsigned timeout = row.kind == ControlFault::Timeout ? 200 : 1000;
  EXPECT_EQ(h.set(p, timeout), row.libusb_error);
  EXPECT_EQ(a->read_xdata(0x1234, 1)[0], 0);
  EXPECT_EQ(h.xdata_read(0xFF00, v), 0);
  EXPECT_EQ(v[0], 0xD7);

  const auto c = a->controls();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[2].outcome, row.outcome);
  EXPECT_EQ(c[2].command.kind, CommandKind::XdataWrite);
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(c[i].outcome, Outcome::Completed) << i;
  EXPECT_EQ(a->state().held_transfers, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ControlFaults,
    ::testing::Values(ControlFaultRow{"Fail", ControlFault::Fail, LIBUSB_ERROR_IO, Outcome::Failed},
                      ControlFaultRow{"Stall", ControlFault::Stall, LIBUSB_ERROR_PIPE, Outcome::Stalled},
                      ControlFaultRow{"Timeout", ControlFault::Timeout, LIBUSB_ERROR_TIMEOUT, Outcome::TimedOut}),
    emu_test::RowName());

TEST_F(Protocol, PersistentFaultHitsEveryTransferFromTheNth) {
  auto a = bus.plug({.chip = Chip::N1});
  a->add_control_fault({.kind = ControlFault::Fail, .after = 1, .persistent = true});
  Host h = open(*a);
  std::array<uint8_t, 8> p{0xB5, 0xFF, 0x00};
  EXPECT_EQ(h.set(p), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.set(p), LIBUSB_ERROR_IO) << i;
  EXPECT_EQ(a->state().counters.failed_controls, 5);
  a->clear_faults();
  EXPECT_EQ(h.set(p), 0);
}

// Only transfers that the match selects count: here the replies of flash reads.
TEST_F(Protocol, MatchedFaultCountsOnlyItsTransfers) {
  auto a = bus.plug({.chip = Chip::N4});
  a->add_control_fault({.kind = ControlFault::Stall, .after = 1, .match = [](const ControlRecord& r) {
                          return r.direction == ReportDirection::Get && r.command.kind == CommandKind::FlashRead;
                        }});
  Host h = open(*a);
  ASSERT_EQ(h.flash_access(), 0);
  std::array<uint8_t, 4> v{};
  std::array<uint8_t, 8> f{};
  EXPECT_EQ(h.xdata_read(0xFF00, v), 0);
  EXPECT_EQ(h.flash_read(0, f), 0);
  EXPECT_EQ(h.xdata_read(0xFF00, v), 0);
  EXPECT_EQ(h.flash_read(8, f), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(h.flash_read(16, f), 0);
}

// A short reply leaves the rest of the host's buffer as the request had it.
TEST_F(Protocol, ShortReplyReturnsFewerBytes) {
  auto a = bus.plug({.chip = Chip::N2});
  a->add_control_fault({.kind = ControlFault::ShortReply, .short_length = 4});
  Host h = open(*a);
  std::array<uint8_t, 8> p{0xB5, 0xFF, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(libusb_control_transfer(h.handle, 0x21, 0x09, 0x0300, 0, p.data(), 8, 1000), 8);
  ASSERT_EQ(libusb_control_transfer(h.handle, 0xA1, 0x01, 0x0300, 0, p.data(), 8, 1000), 4);
  EXPECT_EQ(p, (std::array<uint8_t, 8>{0xB5, 0xFF, 0x00, 0xD7, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(a->controls().back().report.size(), 4u);
}

}  // namespace
}  // namespace emu
