// The register protocol against an emulated adapter: what each operation puts on the wire,
// in both report forms, and how failures end.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <numeric>
#include <thread>

#include "device_fixture.h"

namespace devdrv_test {
namespace {

using emu::CommandKind;
using emu::ReportDirection;

// Runs every case in the 8-byte and in the 9-byte form. In the 9-byte form the adapter
// answers only that form and the object is switched to it as identification would.
class ProtocolTest : public DeviceFixture, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    emu::AdapterConfig config;
    config.chip = emu::Chip::N4;  // flash readable after the 0xF4 request alone
    config.form = form() == 9 ? emu::ReportForm::Long9 : emu::ReportForm::Short8;
    PlugAndStart(config);
    device_->m_report_id_mode = form() == 9;
    Mark();
  }
  int form() const { return GetParam(); }

  // Every transfer since Mark() is a completed feature report in the adapter's form: the
  // setup packet, the report ID and the report length as the form requires.
  void ExpectWellFormed(const std::vector<emu::ControlRecord>& records) {
    for (const auto& r : records) {
      ASSERT_TRUE(r.is_report);
      EXPECT_EQ(r.outcome, emu::Outcome::Completed);
      EXPECT_EQ(r.form, form());
      const bool set = r.direction == ReportDirection::Set;
      EXPECT_EQ(r.setup.request_type, set ? 0x21 : 0xA1);
      EXPECT_EQ(r.setup.request, set ? 0x09 : 0x01);
      EXPECT_EQ(r.setup.value, form() == 9 ? 0x0301 : 0x0300);
      EXPECT_EQ(r.setup.index, 0);
      EXPECT_EQ(r.setup.length, form());
      if (form() == 9 && set) {
        EXPECT_EQ(r.report.at(0), 0x01);
      }
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, ProtocolTest, testing::Values(8, 9),
                         [](const auto& info) { return "form" + std::to_string(info.param); });

TEST_P(ProtocolTest, TimingUploadOf22BytesIsFiveWrites) {
  std::array<uint8_t, 22> timing;
  std::iota(timing.begin(), timing.end(), uint8_t{0xA0});
  ASSERT_EQ(device_->xdata_write_length(0x7F0C, 22, timing.data()), 0);

  const auto records = Since();
  ExpectWellFormed(records);
  ASSERT_EQ(records.size(), 5u);
  const uint16_t at[5] = {0x7F0C, 0x7F11, 0x7F16, 0x7F1B, 0x7F20};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto p = Payload(records[i]);
    EXPECT_EQ(p[0], i < 4 ? 0x15 : 0x12);
    EXPECT_EQ(p[1], at[i] >> 8);
    EXPECT_EQ(p[2], at[i] & 0xFF);
  }
  EXPECT_EQ(Payload(records[4]), (std::vector<uint8_t>{0x12, 0x7F, 0x20, 0xB4, 0xB5, 0, 0, 0}));
  EXPECT_EQ(adapter_->read_xdata(0x7F0C, 22), std::vector<uint8_t>(timing.begin(), timing.end()));
  EXPECT_EQ(log_.count("XdataWriteLength addr 0x7f0c, len 22, data[0] 0xa0"), 1);
}

TEST_P(ProtocolTest, FlashReadOf22BytesIsThreePairs) {
  std::array<uint8_t, 32> flash;
  std::iota(flash.begin(), flash.end(), uint8_t{1});
  adapter_->write_flash(0x018400, flash);
  ASSERT_EQ(device_->flash_cap(), 0);
  Mark();

  std::array<uint8_t, 24> out;
  out.fill(0xEE);
  ASSERT_EQ(device_->flash_read(0x018400, 22, out.data()), 0);

  const auto records = Since();
  ExpectWellFormed(records);
  ASSERT_EQ(records.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[2 * i].direction, ReportDirection::Set);
    EXPECT_EQ(records[2 * i].command.kind, CommandKind::FlashRead);
    EXPECT_EQ(Payload(records[2 * i]),
              (std::vector<uint8_t>{0xF5, 0x01, 0x84, uint8_t(8 * i), 0, 0, 0, 0}));
    EXPECT_EQ(records[2 * i + 1].direction, ReportDirection::Get);
  }
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 22, flash.begin()));
  EXPECT_EQ(out[22], 0xEE);  // nothing past the length
  EXPECT_EQ(out[23], 0xEE);
}

TEST_P(ProtocolTest, XdataReadsCopyOnlyTheAskedBytes) {
  const uint8_t seeded[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  adapter_->write_xdata(0x1234, seeded);
  std::array<uint8_t, 4> out;
  out.fill(0xEE);
  ASSERT_EQ(device_->xdata_read_length(0x1234, 3, out.data()), 0);
  EXPECT_EQ(out, (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0xEE}));

  uint8_t one = 0;
  ASSERT_EQ(device_->xdata_read(0x1235, &one), 0);
  EXPECT_EQ(one, 0x22);

  const auto records = Since();
  ExpectWellFormed(records);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(Payload(records[0]), (std::vector<uint8_t>{0xB5, 0x12, 0x34, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Payload(records[2]), (std::vector<uint8_t>{0xB5, 0x12, 0x35, 0, 0, 0, 0, 0}));
}

TEST_P(ProtocolTest, ZeroLengthSendsNothing) {
  uint8_t out[1] = {0xEE};
  EXPECT_EQ(device_->xdata_read_length(0x1000, 0, out), 0);
  EXPECT_EQ(device_->flash_read(0x1000, 0, out), 0);
  EXPECT_TRUE(Since().empty());
  EXPECT_EQ(out[0], 0xEE);
}

TEST_P(ProtocolTest, SingleByteWritesAndSfr) {
  ASSERT_EQ(device_->xdata_write(0x1ABCD, 0x5C), 0);  // only the low 16 bits address
  adapter_->write_sfr(0xB0, 0x3C);
  uint8_t sfr = 0;
  ASSERT_EQ(device_->usb_sfr_read(0xB0, &sfr), 0);
  ASSERT_EQ(device_->usb_sfr_write(0xC7, 0xD1), 0);

  const auto records = Since();
  ExpectWellFormed(records);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(Payload(records[0]), (std::vector<uint8_t>{0xB6, 0xAB, 0xCD, 0x5C, 0, 0, 0, 0}));
  EXPECT_EQ(Payload(records[1]), (std::vector<uint8_t>{0xC5, 0xB0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Payload(records[3]), (std::vector<uint8_t>{0xC6, 0xC7, 0xD1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(adapter_->read_xdata(0xABCD, 1)[0], 0x5C);
  EXPECT_EQ(sfr, 0x3C);
  EXPECT_EQ(adapter_->read_sfr(0xC7), 0xD1);
}

TEST_P(ProtocolTest, ModBitsClearsOnlyTheMaskedBit) {
  const uint8_t ff[1] = {0xFF};
  adapter_->write_xdata(0xF160, ff);
  ASSERT_EQ(device_->xdata_modBits(0xF160, 0x00, 0x20), 0);
  EXPECT_EQ(adapter_->read_xdata(0xF160, 1)[0], 0xDF);
  const auto commands = SetCommands(Since());
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].kind, CommandKind::XdataRead);
  EXPECT_EQ(commands[1].kind, CommandKind::XdataWrite);
  EXPECT_EQ(commands[1].bytes[0], 0xDF);
}

TEST_P(ProtocolTest, ModBitsWritesNothingWhenTheReadFails) {
  adapter_->add_control_fault(Fault(emu::ControlFault::Fail));
  EXPECT_EQ(device_->xdata_modBits(0xF160, 0x00, 0x20), LIBUSB_ERROR_IO);
  EXPECT_EQ(Since().size(), 1u);  // the failed SET of the read, and nothing after it
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
}

// A reply shorter than the report is a failed transfer: the positions it did not fill would
// still hold the request's bytes, so nothing of it is taken.
TEST_P(ProtocolTest, ShortReplyIsAFailedTransfer) {
  const uint8_t seeded[4] = {0x61, 0x62, 0x63, 0x64};
  adapter_->write_xdata(0x2000, seeded);
  // The reply stops after payload byte 4.
  adapter_->add_control_fault(ShortReply(5 + (form() == 9 ? 1 : 0)));
  std::array<uint8_t, 4> out;
  out.fill(0xEE);
  EXPECT_EQ(device_->xdata_read_length(0x2000, 4, out.data()), LIBUSB_ERROR_IO);
  EXPECT_EQ(out, (std::array<uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
  EXPECT_EQ(log_.count("device 0 libusb_control_transfer GET moved " + std::to_string(5 + (form() == 9)) +
                       " of " + std::to_string(form()) + " bytes"),
            1);
  EXPECT_EQ(log_.count("device 0 libusb_control_transfer unknown error -1 happen, set it to error state"), 1);
  EXPECT_EQ(Since().size(), 2u);  // the request and its short reply; no retry
}

// Replies that come back empty: a status poll is not "no monitor" and a busy byte is not
// "done"; both are failed reads.
TEST_P(ProtocolTest, EmptyRepliesAreFailedReads) {
  const uint8_t status[1] = {0x01};
  adapter_->write_xdata(0x32, status);
  const uint8_t busy[1] = {0x01};
  adapter_->write_xdata(0x1123, busy);
  emu::ControlFaultPlan empty = ShortReply(0);
  empty.persistent = true;
  adapter_->add_control_fault(empty);
  EXPECT_EQ(device_->hpd_exist(), LIBUSB_ERROR_IO);
  EXPECT_EQ(device_->m_status.load(), 0);  // the failed poll kept the previous status
  EXPECT_EQ(device_->WaitHIDDone(0x1123), -100);
  EXPECT_EQ(log_.count("device 0 WaitHIDDone failed!!!"), 1);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
}

TEST_P(ProtocolTest, FailedSecondStepKeepsFirstBytesAndSetsError) {
  const uint8_t seeded[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  adapter_->write_xdata(0x3000, seeded);
  // SET and GET of the first step pass; the second step's SET fails.
  adapter_->add_control_fault(Fault(emu::ControlFault::Fail, 2));
  std::array<uint8_t, 8> out;
  out.fill(0xEE);
  EXPECT_EQ(device_->xdata_read_length(0x3000, 8, out.data()), LIBUSB_ERROR_IO);
  EXPECT_EQ(out, (std::array<uint8_t, 8>{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
  EXPECT_EQ(log_.count("device 0 libusb_control_transfer unknown error -1 happen, set it to error state"), 1);
  EXPECT_EQ(log_.count("device 0 change from START to ERROR state "), 1);
  EXPECT_EQ(Since().size(), 3u);  // no retry

  // ERROR stays although the next transfer succeeds.
  uint8_t v = 0;
  EXPECT_EQ(device_->xdata_read(0x3000, &v), 0);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
}

TEST_P(ProtocolTest, FailedGetIsTheResult) {
  adapter_->add_control_fault(Fault(emu::ControlFault::Stall, 1));  // the GET
  uint8_t v = 0x77;
  EXPECT_EQ(device_->usb_sfr_read(0xA0, &v), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(v, 0x77);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
}

TEST_P(ProtocolTest, WaitHIDDoneOnAClearByteReadsOnce) {
  EXPECT_EQ(device_->WaitHIDDone(0x4000), 0);
  const auto records = Since();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].command.kind, CommandKind::XdataRead);
  EXPECT_EQ(records[0].command.address, 0x4000u);
}

TEST_P(ProtocolTest, WaitHIDDoneGivesUpAfter100Reads) {
  const uint8_t busy[1] = {0x01};
  adapter_->write_xdata(0x1123, busy);
  EXPECT_EQ(device_->WaitHIDDone(0x1123), -101);
  EXPECT_EQ(SetCommands(Since()).size(), 100u);
  EXPECT_EQ(log_.count("device 0 WaitHIDDone timeout!!!"), 1);
  EXPECT_EQ(device_->state(), DEVICE_START);
}

TEST_P(ProtocolTest, WaitHIDDoneReportsAFailedRead) {
  adapter_->add_control_fault(Fault(emu::ControlFault::Fail));
  EXPECT_EQ(device_->WaitHIDDone(0x1123), -100);
  EXPECT_EQ(log_.count("device 0 WaitHIDDone failed!!!"), 1);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
}

TEST_P(ProtocolTest, TimedOutTransferSetsError) {
  adapter_->add_control_fault(Fault(emu::ControlFault::Timeout));
  EXPECT_EQ(device_->xdata_write(0x5000, 1), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
  EXPECT_EQ(log_.count("device 0 libusb_control_transfer unknown error -7 happen, set it to error state"), 1);
}

// The long wait of the video output on CHIP_N4 (8-byte form only: it is not form-specific).
TEST_F(DeviceFixture, WaitHIDDoneOnVideoOutputOfN4Reads600Times) {
  emu::AdapterConfig config;
  config.chip = emu::Chip::N4;
  PlugStartIdentify(config);
  const uint8_t busy[1] = {0x01};
  adapter_->write_xdata(0x1125, busy);
  EXPECT_EQ(device_->WaitHIDDone(0x1125), -101);
  EXPECT_EQ(SetCommands(Since()).size(), 600u);
}

TEST(ProtocolWithoutHandle, EveryTransferIsMinusOneAndSilent) {
  testing_support::LogCapture log;
  auto device = Thread::create<KalvoscopeDevice>(1);
  log.clear();  // the queue's allocation line
  uint8_t v = 0;
  uint8_t buf[8] = {};
  EXPECT_EQ(device->xdata_read(0x32, &v), -1);
  EXPECT_EQ(device->xdata_write(0x32, 1), -1);
  EXPECT_EQ(device->xdata_read_length(0x32, 8, buf), -1);
  EXPECT_EQ(device->flash_read(0x32, 8, buf), -1);
  EXPECT_EQ(device->usb_sfr_write(0xA0, 1), -1);
  EXPECT_EQ(device->set_report_transfer(buf, 8), -1);
  EXPECT_EQ(device->get_report_transfer(buf, 8), -1);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(device->WaitHIDDone(0x1123), -100);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"device 1 WaitHIDDone failed!!!"});
  EXPECT_EQ(device->state(), DEVICE_NULL);
}

// Reads from the adapter thread's side and clone writes from the main thread's side: no
// request may fall between another read's request and its reply.
TEST_F(DeviceFixture, ConcurrentRequestsNeverSplitARead) {
  emu::AdapterConfig config;
  config.chip = emu::Chip::E1;
  PlugStartIdentify(config);
  std::array<uint8_t, 64> seeded;
  std::iota(seeded.begin(), seeded.end(), uint8_t{0x40});
  adapter_->write_xdata(0x6000, seeded);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint8_t n = 0;
    while (!stop.load()) device_->xdata_write(0xDFFD, n++);
  });
  bool all_equal = true;
  for (int round = 0; round < 20; ++round) {
    std::array<uint8_t, 64> out{};
    ASSERT_EQ(device_->xdata_read_length(0x6000, 64, out.data()), 0);
    all_equal = all_equal && out == seeded;
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(all_equal);
  EXPECT_EQ(adapter_->state().counters.unpaired_gets, 0);
  // Every GET directly follows the SET of its read.
  const auto records = Since();
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].direction != ReportDirection::Get) continue;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(records[i - 1].command.kind, CommandKind::XdataRead) << i;
  }
}

}  // namespace
}  // namespace devdrv_test
