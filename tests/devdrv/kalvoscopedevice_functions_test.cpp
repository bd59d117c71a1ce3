// The device functions and register switches against emulated adapters: payloads, busy
// bytes by family, the screen switch, colour range, status poll and clone register.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "device_fixture.h"

namespace devdrv_test {
namespace {

using emu::Chip;
using emu::CommandKind;

// Calls the device object's functions on an emulated adapter and then checks three things: the
// commands the adapter recorded, the adapter's resulting state, and the captured log. Tables of
// rows drive the parameterised tests, so one test body covers several chips, ports and registers.
// Each test plugs in a configured adapter and identifies it first; Since() then yields only the
// traffic that followed the last mark. Faults and endless busy bytes are mostly armed after that
// step, so they hit the call under test and not identification.
struct FunctionRow {
  const char* name;
  std::function<int(KalvoscopeDevice&)> call;
  std::vector<uint8_t> payload;
  uint16_t busy_n, busy_e4, busy_e;  // 0: not awaited
  const char* log;
};

// Sizes travel high byte first: 1920 is 0x0780 and 1080 is 0x0438, giving 07 80 04 38. Unused tail
// bytes are zero, and the comparison covers all eight. The rows run in this order on one device,
// and the checks after the loop rely on what they leave behind.
const FunctionRow kFunctionRows[] = {
    {"video_in", [](KalvoscopeDevice& d) { return d.set_video_in(1920, 1080, 0x22, 0); },
     {0xA6, 0x01, 0x07, 0x80, 0x04, 0x38, 0x22, 0x00}, 0x1123, 0xC516, 0xC556,
     "device 0 set_video_in: color=0x22, 1920x1080 "},
    {"video_out", [](KalvoscopeDevice& d) { return d.set_video_out(0, 0, 1920, 1080); },
     {0xA6, 0x02, 0x00, 0x00, 0x07, 0x80, 0x04, 0x38}, 0x1125, 0xC517, 0xC557,
     "device 0 set_video_out: vic=0, color=0x0, 1920x1080 "},
    {"transfer_mode", [](KalvoscopeDevice& d) { return d.set_transfer_mode(3); },
     {0xA6, 0x03, 0x03, 0, 0, 0, 0, 0}, 0x1026, 0xC518, 0xC558, "device 0 set_transfer_mode 3"},
    {"start_trans", [](KalvoscopeDevice& d) { return d.set_start_trans(1); },
     {0xA6, 0x04, 0x01, 0, 0, 0, 0, 0}, 0, 0, 0, "device 0 start_trans 1"},
    {"video_on", [](KalvoscopeDevice& d) { return d.set_video_on(1); },
     {0xA6, 0x05, 0x01, 0, 0, 0, 0, 0}, 0x118D, 0xC515, 0xC555, "device 0 set_video_on 1"},
    {"power_on", [](KalvoscopeDevice& d) { return d.set_power_on(1); },
     {0xA6, 0x07, 0x01, 0x02, 0, 0, 0, 0}, 0xC454, 0xC454, 0xC454, "device 0 set_power_on 1"},
};

struct FamilyRow {
  const char* name;
  Chip chip;
  int column;  // 0 family N, 1 CHIP_E4, 2 the other family-E kinds
};

const FamilyRow kFamilies[] = {{"N2", Chip::N2, 0}, {"E4", Chip::E4, 1}, {"E2", Chip::E2, 2}};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FamilyRow. Without it, a failure message would show the row as raw bytes.
void PrintTo(const FamilyRow& row, std::ostream* os) { *os << row.name; }

class DeviceFunctions : public DeviceFixture, public testing::WithParamInterface<FamilyRow> {};

// Each function is one SET with its payload, then polls of its family's busy byte until it
// clears (the emulator keeps it set for two reads).
TEST_P(DeviceFunctions, PayloadThenBusyWait) {
  emu::AdapterConfig config;
  config.chip = GetParam().chip;
  config.busy_reads = 2;
  PlugStartIdentify(config);
  for (const FunctionRow& row : kFunctionRows) {
    SCOPED_TRACE(row.name);
    // Moves the start of Since() to this row; otherwise the first record and the command count
    // would include the rows before it.
    Mark();
    ASSERT_EQ(row.call(*device_), 0);
    const uint16_t busy[3] = {row.busy_n, row.busy_e4, row.busy_e};
    const uint16_t expected_busy = busy[GetParam().column];
    const auto commands = SetCommands(Since());
    // Must stop the test here, because the next statement calls front(), which is undefined on an
    // empty vector.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(Payload(Since().front()), row.payload);
    if (expected_busy == 0) {
      EXPECT_EQ(commands.size(), 1u);
    } else {
      // One SET for the function plus three read requests: two replies still show busy and the
      // third shows clear.
      ASSERT_EQ(commands.size(), 1u + 3u);
      for (size_t i = 1; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].kind, CommandKind::XdataRead);
        EXPECT_EQ(commands[i].address, expected_busy);
      }
    }
    EXPECT_EQ(log_.count(row.log), 1);
  }
  // Shows the combined effect of the whole table: 1920 x 1080 comes from the video_in row, mode 3
  // from the transfer_mode row.
  const auto state = adapter_->state();
  EXPECT_TRUE(state.powered);
  EXPECT_TRUE(state.video_on);
  EXPECT_TRUE(state.transfer_started);
  ASSERT_TRUE(state.video_in.has_value());
  EXPECT_EQ(state.video_in->width, 1920);
  EXPECT_EQ(state.video_in->height, 1080);
  ASSERT_TRUE(state.transfer_mode.has_value());
  EXPECT_EQ(*state.transfer_mode, 3);
  EXPECT_EQ(device_->state(), DEVICE_START);
}

INSTANTIATE_TEST_SUITE_P(Families, DeviceFunctions, testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceFixture, BusyByteThatNeverClearsTimesOut) {
  emu::AdapterConfig config;
  config.chip = Chip::E1;
  config.busy_reads = emu::kBusyForever;
  PlugStartIdentify(config);
  EXPECT_EQ(device_->set_video_on(0), -101);
  // The function's own SET plus 100 read requests. Giving up on a busy byte is not a failed
  // transfer, so the device stays in DEVICE_START below.
  EXPECT_EQ(SetCommands(Since()).size(), 1u + 100u);
  EXPECT_EQ(log_.count("device 0 WaitHIDDone timeout!!!"), 1);
  EXPECT_EQ(device_->state(), DEVICE_START);
}

TEST_F(DeviceFixture, VideoOutOnN4WaitsUpTo600Polls) {
  emu::AdapterConfig config;
  config.chip = Chip::N4;
  PlugStartIdentify(config);
  // Only the video output function is made to hang, and only once identification is over.
  adapter_->set_busy_reads(emu::fn::kVideoOut, emu::kBusyForever);
  EXPECT_EQ(device_->set_video_out(16, 0, 1920, 1080), -101);
  const auto commands = SetCommands(Since());
  ASSERT_EQ(commands.size(), 1u + 600u);
  EXPECT_EQ(commands.back().address, 0x1125u);
}

TEST_F(DeviceFixture, FailedFunctionSetIsNotAwaited) {
  emu::AdapterConfig config;
  config.chip = Chip::N2;
  PlugStartIdentify(config);
  adapter_->add_control_fault(Fault(emu::ControlFault::Fail));
  EXPECT_EQ(device_->set_power_on(1), LIBUSB_ERROR_IO);
  // The failed SET is the sole record. A successful power_on would have gone on to poll 0xC454.
  EXPECT_EQ(Since().size(), 1u);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
}

// ---- screen switch --------------------------------------------------------------------

struct ScreenRow {
  const char* name;
  Chip chip;
  uint8_t port;
  uint16_t address;
  // A mask, not a bit number.
  uint8_t bit;
  // Polarity of the bit. In the port 5 rows the screen is on when the bit is clear, for example
  // 0x02 at 0xFB07; in the other rows it is on when the bit is set.
  bool set_when_on;
};

const ScreenRow kScreenRows[] = {
    {"N1_port5", Chip::N1, 5, 0xFB07, 0x02, false}, {"N1_port2", Chip::N1, 2, 0xF037, 0x01, true},
    {"E1_port5", Chip::E1, 5, 0xF507, 0x02, false}, {"E2_port2", Chip::E2, 2, 0xF004, 0x80, true},
    {"E3_port3", Chip::E3, 3, 0xF030, 0x01, true},  {"E4_port6", Chip::E4, 6, 0xF005, 0x10, true},
    {"E4_port0", Chip::E4, 0, 0xF004, 0x02, true},
};

void PrintTo(const ScreenRow& row, std::ostream* os) { *os << row.name; }

class ScreenSwitch : public DeviceFixture, public testing::WithParamInterface<ScreenRow> {};

TEST_P(ScreenSwitch, OnOffAndOtherArguments) {
  const ScreenRow& row = GetParam();
  emu::AdapterConfig config;
  config.chip = row.chip;
  config.video_port = row.port;
  PlugStartIdentify(config);
  device_->m_video_port = row.port;  // read by initialisation from 0x31
  // Gives the neighbouring bits a known mixed pattern with the switch bit clear: mask 0x02 yields
  // 0x58, mask 0x10 yields 0x4A. A switch that overwrote the whole byte would fail the rest()
  // checks. The cast is needed because the & yields an int, which may not narrow inside braces.
  const uint8_t others[1] = {static_cast<uint8_t>(0x5A & ~row.bit)};
  adapter_->write_xdata(row.address, others);

  auto bit = [&] { return (adapter_->read_xdata(row.address, 1)[0] & row.bit) != 0; };
  auto rest = [&] { return adapter_->read_xdata(row.address, 1)[0] & ~row.bit; };
  ASSERT_EQ(device_->set_screen_on(1), 0);
  EXPECT_EQ(bit(), row.set_when_on);
  EXPECT_TRUE(adapter_->state().screen_on);
  EXPECT_EQ(rest(), others[0]);
  ASSERT_EQ(device_->set_screen_on(0), 0);
  EXPECT_EQ(bit(), !row.set_when_on);
  EXPECT_FALSE(adapter_->state().screen_on);
  // Turns the screen on again so that the argument 2 has something to change; after the previous
  // call it would already be off.
  ASSERT_EQ(device_->set_screen_on(1), 0);
  ASSERT_EQ(device_->set_screen_on(2), 0);  // anything but 1 is off
  EXPECT_FALSE(adapter_->state().screen_on);
  EXPECT_EQ(rest(), others[0]);
  EXPECT_EQ(log_.count("device 0 screen on 2"), 1);
}

// The suffix generator must return unique names made of letters, digits and underscores, or
// GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(Kinds, ScreenSwitch, testing::ValuesIn(kScreenRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceFixture, ScreenSwitchOfN2DoesNothing) {
  emu::AdapterConfig config;
  config.chip = Chip::N2;
  PlugStartIdentify(config);
  log_.clear();
  EXPECT_EQ(device_->set_screen_on(1), 0);
  EXPECT_EQ(device_->set_screen_on(0), 0);
  EXPECT_TRUE(Since().empty());
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(DeviceFixture, ScreenSwitchReadFailureIsTheResult) {
  emu::AdapterConfig config;
  config.chip = Chip::E1;
  PlugStartIdentify(config);
  adapter_->add_control_fault(Fault(emu::ControlFault::Fail));
  EXPECT_EQ(device_->set_screen_on(1), LIBUSB_ERROR_IO);
  // The read's request fails, so neither its GET nor a write of the register follows.
  EXPECT_EQ(Since().size(), 1u);
}

// ---- colour range ---------------------------------------------------------------------

TEST_F(DeviceFixture, ColourRangeBitIsClearedWhenSet) {
  emu::AdapterConfig config;
  config.chip = Chip::N1;
  config.limited_range = true;
  PlugStartIdentify(config);
  ASSERT_TRUE(adapter_->state().limited_range);
  EXPECT_EQ(device_->set_color_space(), 0);
  EXPECT_FALSE(adapter_->state().limited_range);
  EXPECT_EQ(log_.count("Write YUV range from 1 to 0."), 1);
  const auto commands = SetCommands(Since());
  // SetCommands leaves out the GET, so a read followed by a write counts as two.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].address, 0xF066u);
  EXPECT_EQ(commands[1].kind, CommandKind::XdataWrite);
}

TEST_F(DeviceFixture, ColourRangeAlreadyClearIsOneRead) {
  emu::AdapterConfig config;
  config.chip = Chip::E3;
  config.limited_range = false;
  PlugStartIdentify(config);
  log_.clear();
  EXPECT_EQ(device_->set_color_space(), 0);
  EXPECT_EQ(SetCommands(Since()).size(), 1u);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(DeviceFixture, ColourRangeOfN4ReadsNothing) {
  emu::AdapterConfig config;
  config.chip = Chip::N4;
  PlugStartIdentify(config);
  EXPECT_EQ(device_->set_color_space(), 0);
  EXPECT_TRUE(Since().empty());
}

// ---- status poll ----------------------------------------------------------------------

TEST_F(DeviceFixture, StatusByteGivesMonitorRotationAnd1080p) {
  emu::AdapterConfig config;
  config.chip = Chip::E4;
  config.monitor = true;
  config.rotation = 2;
  // 0x45 is 0x01 for the monitor, rotation 2 shifted left by one (0x04), and 0x40 for 1080p.
  config.usb2_1080p = true;  // status 0x45
  PlugStartIdentify(config);
  ASSERT_EQ(adapter_->read_xdata(0x32, 1)[0], 0x45);
  EXPECT_EQ(device_->get_rotation(), 0);  // nothing polled yet
  // This poll fetches the status byte; get_rotation() then answers from the stored copy, which is
  // why it gave 0 a moment ago.
  EXPECT_EQ(device_->hpd_exist(), 1);
  EXPECT_EQ(device_->m_usb2_1080p, 1);
  EXPECT_EQ(device_->get_rotation(), 2);
  Mark();
  EXPECT_EQ(device_->get_rotation(), 2);
  EXPECT_TRUE(Since().empty());  // no transfer

  adapter_->unplug_monitor();
  adapter_->set_usb2_1080p(false);
  EXPECT_EQ(device_->hpd_exist(), 0);
  EXPECT_EQ(device_->m_usb2_1080p, 0);
}

TEST_F(DeviceFixture, FailedStatusPollKeepsThePreviousStatus) {
  emu::AdapterConfig config;
  config.chip = Chip::N2;
  config.rotation = 1;
  PlugStartIdentify(config);
  ASSERT_EQ(device_->hpd_exist(), 1);
  adapter_->add_control_fault(Fault(emu::ControlFault::Stall));
  // A failed poll returns the negative libusb code, which callers must keep apart from 0, meaning
  // no monitor.
  EXPECT_EQ(device_->hpd_exist(), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(log_.count("device 0 hpd detect failed -9"), 1);
  // Left by the first, successful poll: 0x01 for the monitor plus rotation 1 shifted left by one
  // (0x02).
  EXPECT_EQ(device_->m_status.load(), 0x03);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
}

// ---- clone register -------------------------------------------------------------------

TEST_F(DeviceFixture, CloneRegisterIsWrittenOnlyByTheGroupLeader) {
  struct Row {
    uint8_t code;
    int result;
  };
  emu::AdapterConfig config;
  config.chip = Chip::N4;
  PlugStartIdentify(config);
  for (const Row row : {Row{0x78, 0}, Row{0xB4, 0}, Row{0x3C, 0}, Row{0x69, -1}, Row{0x00, -1}}) {
    SCOPED_TRACE(row.code);
    adapter_->write_xdata(0xDFFC, std::span<const uint8_t>(&row.code, 1));
    uint8_t code = 0;
    ASSERT_EQ(device_->xdata_read(0xDFFC, &code), 0);
    // Stores by hand the code just read back through the device, so the stored value and the
    // register agree when EnableScreenCopy runs.
    device_->m_clone_code = code;
    // Accepted rows log the same text, so without clearing, the second one would count two lines.
    log_.clear();
    // The list of clone writes grows over the rows, so each row is judged by the difference.
    // Taking the count after the code is seeded keeps the seeding out of it.
    const size_t writes_before = adapter_->state().clone_writes.size();
    EXPECT_EQ(device_->EnableScreenCopy(0x02), row.result);
    const auto writes = adapter_->state().clone_writes;
    if (row.result == 0) {
      // Also guards back() below against an empty list.
      ASSERT_EQ(writes.size(), writes_before + 1);
      EXPECT_EQ(writes.back(), 0x02);
      EXPECT_EQ(log_.count("Set Clone state 2"), 1);
    } else {
      // A refused code returns -1 without touching the register or logging.
      EXPECT_EQ(writes.size(), writes_before);
      EXPECT_TRUE(log_.texts().empty());
    }
  }
}

}  // namespace
}  // namespace devdrv_test
