// The adapter thread against emulated adapters, its object held by the device manager: the
// initialisation and its failures, the monitor-present polls while waiting and running,
// a monitor that leaves and comes back, the heartbeat, and the 9-byte-only adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

#include "manager_fixture.h"

namespace manager_test {
namespace {

using emu::Chip;

// Brings the adapter of `slot` from WAIT_MONITOR to RUNNING the way a rebuild pass does
// for it, without the rebuild's settle time.
uint32_t CreateDisplay(KalvoscopeDevice& device) {
  display_info_t info;
  EXPECT_TRUE(device.UpdateDisplay(&info));
  EXPECT_EQ(info.state, DEVICE_RUNNING);
  return info.display_id;
}

class AdapterThread : public ManagerFixture {};

// --- initialisation -------------------------------------------------------------------------

// A monitor already connected: START, WAIT_HPD, and at the first poll in WAIT_HPD the EDID
// is read and the adapter waits for its display.
TEST_F(AdapterThread, MonitorPresentAtPlugInIsReadAtTheFirstPoll) {
  StartManager();
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N2), &adapter), 0);
  const std::vector<std::string> states = {"device 0 change from NULL to START state ",
                                           "device 0 change from START to WAIT_HPD state ",
                                           "device 0 change from WAIT_HPD to WAIT_MONITOR state "};
  std::vector<std::string> seen;
  for (const std::string& t : log_.texts())
    if (t.find(" change from ") != std::string::npos) seen.push_back(t);
  EXPECT_EQ(seen, states);
  EXPECT_TRUE(log_.contains("device 0 speed is USB2.0"));

  // Two status reads: step 8 of the initialisation, then the first poll, which found the
  // monitor; the EDID (N2: base block at XDATA 0x1A00) was read after that poll.
  const std::vector<StatusRead> polls = status_reads(*adapter);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_TRUE(polls[1].present());
  bool edid_read_after_poll = false;
  for (const emu::ControlRecord& r : adapter->controls())
    if (r.seq > polls[1].seq && r.command.kind == emu::CommandKind::XdataRead && r.command.address == 0x1A00)
      edid_read_after_poll = true;
  EXPECT_TRUE(edid_read_after_poll);
  // The initialisation powered the adapter and left video, screen and transfer off.
  const emu::AdapterState chip = adapter->state();
  EXPECT_TRUE(chip.powered);
  EXPECT_FALSE(chip.video_on);
  EXPECT_FALSE(chip.transfer_started);
  // Interface 3 by the claim of step 1; interface 0 for the reports addressed to it.
  EXPECT_EQ(chip.claimed_interfaces, 1u << 0 | 1u << 3);
}

// A chip whose SDRAM code is out of range fails the initialisation without a failed
// transfer: the adapter stays in START and the sequence runs again at every pass.
TEST_F(AdapterThread, RefusedSdramTypeRetriesTheInitialisation) {
  StartManager();
  emu::AdapterConfig config = adapter_config(Chip::N2, /*monitor=*/false);
  config.sdram_type = 7;
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(config, &adapter), 0);
  EXPECT_TRUE(poll_until([&] { return log_.count("device 0 read SDRAM type failed 0 7") >= 3; }, 5s));
  EXPECT_EQ(Slot(0)->state(), DEVICE_START);
  EXPECT_FALSE(log_.contains("device 0 change from START to ERROR state "));
  EXPECT_FALSE(adapter->state().powered);
  EXPECT_FALSE(Slot(0)->RemoveDisplay(true));
  EXPECT_EQ(Slot(0)->state(), DEVICE_START);
}

struct ConfigurationRow {
  const char* name;
  Chip chip;
  std::optional<uint8_t> config_byte;
  bool check_ok;
  bool edid_filter_off;
  uint16_t encoder_config;
  int quality;
  bool filter_mode;
};

void PrintTo(const ConfigurationRow& row, std::ostream* os) { *os << row.name; }

// The configuration byte counts only with its check byte: encoder configuration v & 7,
// quality (v >> 3) + 60; otherwise 1 and 60. The EDID filter bytes switch the filter off.
const ConfigurationRow kConfigurations[] = {
    // 0xAB: configuration 3, quality (0xAB >> 3) + 60 = 81.
    {"N2Checked", Chip::N2, 0xAB, true, false, 3, 81, true},
    {"N4Checked", Chip::N4, 0xFF, true, false, 7, 91, true},
    {"E4Checked", Chip::E4, 0x02, true, false, 2, 60, true},
    {"N2BadCheck", Chip::N2, 0xAB, false, false, 1, 60, true},
    {"N1WithoutJpeg", Chip::N1, std::nullopt, false, false, 1, 60, true},
    {"FilterOff", Chip::N2, std::nullopt, false, true, 1, 60, false},
};

class Configuration : public ManagerFixture, public testing::WithParamInterface<ConfigurationRow> {};

TEST_P(Configuration, IsReadAtInitialisation) {
  const ConfigurationRow& row = GetParam();
  StartManager();
  emu::AdapterConfig config = adapter_config(row.chip, /*monitor=*/false);
  config.config_byte = row.config_byte;
  config.config_check_ok = row.check_ok;
  config.edid_filter_off = row.edid_filter_off;
  ASSERT_EQ(PlugWaiting(config), 0);
  ASSERT_TRUE(WaitState(0, DEVICE_WAIT_HPD));
  EXPECT_EQ(Slot(0)->m_encoder_config, row.encoder_config);
  EXPECT_EQ(Slot(0)->m_jpeg_quality, row.quality);
  EXPECT_EQ(Slot(0)->m_configured_quality, row.quality);
  EXPECT_EQ(Slot(0)->m_edid_filter_mode, row.filter_mode);
  // No display to give up while waiting for a monitor.
  EXPECT_FALSE(Slot(0)->RemoveDisplay(true));
  EXPECT_EQ(Slot(0)->state(), DEVICE_WAIT_HPD);
}

INSTANTIATE_TEST_SUITE_P(Bytes, Configuration, testing::ValuesIn(kConfigurations),
                         [](const auto& info) { return std::string(info.param.name); });

// A custom-timing record larger than any output is refused at initialisation: the virtual
// display offers the monitor's modes, not the record's.
TEST_F(AdapterThread, OversizedCustomTimingGivesNoDisplayMode) {
  StartManager();
  emu::AdapterConfig config = adapter_config(Chip::N2);
  emu::WireTiming huge;
  huge.flags = 0x07;
  huge.hactive = huge.vactive = 4095;
  huge.htotal = huge.vtotal = 4200;
  huge.clk = 14850;
  huge.refresh = 6000;
  emu::CustomTimingRecord record;
  record.timings = {huge};
  config.custom_timing = record;
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(config, &adapter), 0);
  EXPECT_TRUE(log_.contains("device 0 Customize Timing 0 refused: 4095 x 4095 is larger than 3840 x 2160"));
  EXPECT_EQ(Slot(0)->m_custom_count, 0);
  const EDID_PARAM& param = Slot(0)->m_edid_param;
  ASSERT_GT(param.count, 0);
  for (int i = 0; i < param.count; ++i) EXPECT_LE(param.timing[i].hactive, 3840) << i;

  const uint32_t id = CreateDisplay(*Slot(0));
  const auto display = simmac::find_display(id);
  ASSERT_TRUE(display.has_value());
  ASSERT_FALSE(display->modes.empty());
  EXPECT_EQ(display->modes[0].width, 1920u);
  EXPECT_EQ(display->modes[0].height, 1080u);
}

struct InitFaultRow {
  const char* name;
  Chip chip;
  uint8_t video_port;
  std::function<bool(const emu::ControlRecord&)> match;
  // The step's own log line; none for a step whose result is ignored.
  std::optional<std::string> log;
  bool runs_to_its_end;
  bool powered;  // the failing step comes after the power-on of step 14
};

void PrintTo(const InitFaultRow& row, std::ostream* os) { *os << row.name; }

// The SET of device function `function` (command 0xA6).
std::function<bool(const emu::ControlRecord&)> function_set(uint8_t function) {
  return [function](const emu::ControlRecord& r) {
    return r.direction == emu::ReportDirection::Set && r.command.kind == emu::CommandKind::DeviceFunction &&
           r.command.function == function;
  };
}

const InitFaultRow kInitFaults[] = {
    {"VideoPortRead", Chip::N2, 2, read_request_of(0x31), "device 0 read video port failed -1", false, false},
    {"StatusRead", Chip::N2, 2, read_request_of(0x32), "device 0 read RAM_HDP_FLAG failed -1 0", false, false},
    {"EdidFilterModeRead", Chip::N2, 2, read_request_of(0x7F0A), "read edid filter mode failed -1", false, false},
    {"CloneCodeRead", Chip::N2, 2, read_request_of(0xDFFC), "device 0 read screen copy flag failed -1", false,
     false},
    {"PowerOn", Chip::N2, 2, function_set(emu::fn::kPower), "device 0 set_power_on failed -1 ", false, false},
    {"VideoOff", Chip::N2, 2, function_set(emu::fn::kVideoOn), "device 0 set_video_off failed -1", false, true},
    // CHIP_N1 on video port 2 switches its screen with bit 0 of XDATA 0xF037.
    {"ScreenOff", Chip::N1, 2, read_request_of(0xF037), "device 0 set_screen_off failed -1", false, true},
    {"StartTransOff", Chip::N2, 2, function_set(emu::fn::kStartTransfer), "device 0 set_start_trans failed -1", false,
     true},
    // Results ignored: the sequence goes on and its end moves the adapter on from ERROR.
    {"VideoPort4Write", Chip::N2, 4, write_of(0xF031), std::nullopt, true, true},
    {"HeartbeatReset", Chip::N2, 2, write_of(0x7F07), std::nullopt, true, true},
    {"ConfigurationByteRead", Chip::N2, 2, read_request_of(0x7F08), std::nullopt, true, true},
};

class InitFault : public ManagerFixture, public testing::WithParamInterface<InitFaultRow> {};

TEST_P(InitFault, FailedTransferDuringTheInitialisation) {
  const InitFaultRow& row = GetParam();
  StartManager();
  emu::AdapterConfig config = adapter_config(row.chip);
  config.video_port = row.video_port;
  auto adapter = bus_->plug(config);
  adapter->add_control_fault(failing(row.match));
  ASSERT_EQ(AddDevice(*adapter), 0);
  ASSERT_EQ(SlotOf(*adapter), 0);

  if (row.runs_to_its_end) {
    ASSERT_TRUE(WaitState(0, DEVICE_WAIT_MONITOR));
    EXPECT_TRUE(log_.contains("device 0 change from START to ERROR state "));
    EXPECT_TRUE(log_.contains("device 0 change from ERROR to WAIT_HPD state "));
    EXPECT_TRUE(adapter->state().powered);
    return;
  }
  ASSERT_TRUE(WaitState(0, DEVICE_ERROR));
  ASSERT_TRUE(poll_until([&] { return log_.contains(*row.log); }, 2s)) << *row.log;
  EXPECT_TRUE(LoggedAt(*row.log, spdlog::level::err));
  // The run ended at the failing step and is not made again: the step's line stays single
  // and the adapter was powered only when that step came after the power-on.
  const size_t transfers = adapter->controls().size();
  EXPECT_EQ(adapter->state().powered, row.powered);
  EXPECT_EQ(log_.count(*row.log), 1);
  EXPECT_FALSE(log_.contains("device 0 change from ERROR to WAIT_HPD state "));
  // In ERROR the adapter thread makes no transfer (its output was never switched on).
  EXPECT_FALSE(adapter->wait_for_control_transfers(static_cast<int>(transfers) + 1, 300ms));
}

INSTANTIATE_TEST_SUITE_P(Steps, InitFault, testing::ValuesIn(kInitFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Interface 3 already claimed by another handle: the claim of step 1 fails, ERROR at once,
// and no report reaches the adapter.
TEST_F(AdapterThread, RefusedInterfaceClaimPutsTheAdapterIntoError) {
  StartManager();
  auto adapter = bus_->plug(adapter_config(Chip::N2));
  libusb_device* device = nullptr;
  ASSERT_TRUE(poll_until(
      [&] { return (device = emu::find_device(manager_->get_usb_context(), *adapter)) != nullptr; }, 5s));
  libusb_device_handle* other = nullptr;
  ASSERT_EQ(libusb_open(device, &other), 0);
  libusb_unref_device(device);
  ASSERT_EQ(libusb_claim_interface(other, 3), 0);

  ASSERT_EQ(AddDevice(*adapter), 0);
  ASSERT_TRUE(WaitState(0, DEVICE_ERROR));
  const std::string line = "device 0 libusb_claim_interface3 Failed " + std::to_string(LIBUSB_ERROR_BUSY) + ".";
  EXPECT_TRUE(LoggedAt(line, spdlog::level::err));
  EXPECT_EQ(log_.count(line), 1);  // tried once: ERROR does not run the sequence again
  EXPECT_FALSE(adapter->wait_for_control_transfers(1, 300ms));
  EXPECT_EQ(Slot(0)->state(), DEVICE_ERROR);

  libusb_release_interface(other, 3);
  libusb_close(other);
}

struct InitBusyRow {
  const char* name;
  uint8_t function;
  std::string log;
};

void PrintTo(const InitBusyRow& row, std::ostream* os) { *os << row.name; }

class InitBusyTimeout : public ManagerFixture, public testing::WithParamInterface<InitBusyRow> {};

// A device function of steps 14 to 17 whose busy byte does not clear (the power-on and the
// video switch; the screen switch and the transfer stop have no busy wait): no transfer
// failed, so the adapter stays in START and the whole sequence runs again at the next pass
// until the byte clears.
TEST_P(InitBusyTimeout, TheSequenceRunsAgainFromTheStart) {
  const InitBusyRow& row = GetParam();
  StartManager();
  auto adapter = bus_->plug(adapter_config(Chip::N2));
  adapter->set_busy_reads(row.function, emu::kBusyForever);
  ASSERT_EQ(AddDevice(*adapter), 0);
  ASSERT_TRUE(poll_until([&] { return log_.count(row.log) >= 2; }, 30s));
  EXPECT_TRUE(LoggedAt(row.log, spdlog::level::err));
  EXPECT_GE(log_.count("device 0 WaitHIDDone timeout!!!"), 2);
  EXPECT_EQ(Slot(0)->state(), DEVICE_START);
  EXPECT_FALSE(log_.contains("device 0 change from START to ERROR state "));
  // Each run identified the chip anew.
  EXPECT_GE(log_.count_containing("device 0 chip id "), 2);

  adapter->set_busy_reads(row.function, 0);
  adapter->release_busy();
  EXPECT_TRUE(WaitState(0, DEVICE_WAIT_MONITOR, 30s));
}

INSTANTIATE_TEST_SUITE_P(Steps, InitBusyTimeout,
                         testing::Values(InitBusyRow{"PowerOn", emu::fn::kPower, "device 0 set_power_on failed -101 "},
                                         InitBusyRow{"VideoOff", emu::fn::kVideoOn,
                                                     "device 0 set_video_off failed -101"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An adapter that answers only the 9-byte report form: the failed 8-byte probing puts it
// into ERROR, the fallback identifies it, and the sequence's end takes it into use.
TEST_F(AdapterThread, NineByteOnlyAdapterIsTakenIntoUseThroughTheFallback) {
  StartManager();
  emu::AdapterConfig config = adapter_config(Chip::N2);
  config.form = emu::ReportForm::Long9;
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(config, &adapter), 0);
  EXPECT_TRUE(log_.contains("device 0 change from START to ERROR state "));
  EXPECT_TRUE(log_.contains("device 0 change from ERROR to WAIT_HPD state "));
  EXPECT_TRUE(Slot(0)->m_report_id_mode);
  EXPECT_GT(adapter->state().counters.stalls, 0);
  // After the probing every report was in the 9-byte form, and the monitor was found.
  const std::vector<StatusRead> polls = status_reads(*adapter);
  ASSERT_FALSE(polls.empty());
  EXPECT_TRUE(polls.back().present());
  const uint32_t id = CreateDisplay(*Slot(0));
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(simmac::find_display(id).has_value());
}

// --- ERROR stays --------------------------------------------------------------------------

// Two monitor EDID reads that fail their checksum, then one whose transfer fails: the failed
// transfer puts the adapter into ERROR, and the third failure does not bring in the built-in
// block and a display on top of it.
TEST_F(AdapterThread, EdidReadFailingItsTransferAfterChecksumFailuresStaysInError) {
  StartManager();
  emu::AdapterConfig config = adapter_config(Chip::N2);
  config.edid = emu::build_edid({});
  config.edid[20] ^= 0x01;  // the base block no longer sums to 0
  auto adapter = bus_->plug(config);
  // The third read of the header (N2: base block at XDATA 0x1A00) fails on the wire.
  adapter->add_control_fault(failing(read_request_of(0x1A00), /*after=*/2));
  ASSERT_EQ(AddDevice(*adapter), 0);
  ASSERT_TRUE(WaitState(0, DEVICE_ERROR));
  // The failed transfer sets ERROR inside the read; the header line follows it.
  ASSERT_TRUE(poll_until([&] { return log_.contains("device 0 EDID header failed1."); }, 10s));
  EXPECT_EQ(log_.count("device 0 EDID checksum failed."), 2);
  // The pass that read it would have moved on at once; give it ample time to show.
  EXPECT_FALSE(poll_until(
      [&] { return Slot(0)->state() != DEVICE_ERROR || log_.count_containing("EDID not ready") > 0; }, 500ms));
  EXPECT_FALSE(log_.contains("device 0 change from ERROR to WAIT_MONITOR state "));
  EXPECT_FALSE(manager_->display_tobe_add());
  EXPECT_TRUE(manager_->get_displays(false).empty());
  EXPECT_TRUE(VirtualDisplays().empty());
  EXPECT_EQ(Slot(0)->state(), DEVICE_ERROR);
}

struct ChangeDuringRemovalRow {
  const char* name;
  // Makes the adapter thread change the state of a running adapter.
  std::function<void(emu::EmulatedAdapter&)> cause;
  DeviceState_e changed_to;
  DeviceState_e after_next_rebuild;  // what the next rebuild leaves
};

void PrintTo(const ChangeDuringRemovalRow& row, std::ostream* os) { *os << row.name; }

const ChangeDuringRemovalRow kChangesDuringRemoval[] = {
    {"FailedPoll", [](emu::EmulatedAdapter& a) { a.add_control_fault(failing(read_request_of(kStatusRegister))); },
     DEVICE_ERROR, DEVICE_ERROR},
    {"MonitorLeft", [](emu::EmulatedAdapter& a) { a.unplug_monitor(); }, DEVICE_WAIT_REMOVE, DEVICE_WAIT_HPD},
};

class ChangeDuringRemoval : public ManagerFixture, public testing::WithParamInterface<ChangeDuringRemovalRow> {};

// A rebuild gives up the display of a running adapter (RemoveDisplay(true)) while the
// adapter thread changes its state: the change stays; the removal does not send it back to
// WAIT_MONITOR, which would create a display again for a failed adapter or a monitor that
// has gone.
TEST_P(ChangeDuringRemoval, TheAdapterThreadsChangeStays) {
  const ChangeDuringRemovalRow& row = GetParam();
  StartManager();
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N2), &adapter), 0);
  KalvoscopeDevice* device = Slot(0);
  const uint32_t id = CreateDisplay(*device);
  ASSERT_EQ(device->state(), DEVICE_RUNNING);

  // The removal of the display waits for the display lock, which a helper holds until the
  // adapter thread has changed the state: the removal read RUNNING before that change.
  std::atomic<bool> held{false};
  std::atomic<bool> removing{false};
  std::atomic<bool> changed{false};
  std::thread helper([&] {
    std::lock_guard lock(g_display_lock);
    held = true;
    if (poll_until([&] { return removing.load(); }, 10s)) {
      row.cause(*adapter);
      changed = poll_until([&] { return device->state() == row.changed_to; }, 10s);
    }
  });
  const bool was_held = poll_until([&] { return held.load(); }, 10s);
  removing = true;
  const bool removed = device->RemoveDisplay(true);
  helper.join();
  ASSERT_TRUE(was_held);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(removed);
  EXPECT_EQ(device->state(), row.changed_to);
  EXPECT_EQ(device->get_display_id(), 0u);
  EXPECT_FALSE(simmac::find_display(id).has_value());
  EXPECT_FALSE(log_.contains("device 0 change from " + std::string(device_state_name(row.changed_to)) +
                             " to WAIT_MONITOR state "));

  // The next rebuild creates no display for it.
  EXPECT_TRUE(manager_->get_displays(false).empty());
  EXPECT_TRUE(VirtualDisplays().empty());
  EXPECT_EQ(device->state(), row.after_next_rebuild);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeDuringRemoval, testing::ValuesIn(kChangesDuringRemoval),
                         [](const auto& info) { return std::string(info.param.name); });

// An unrecognised chip that answers both report forms fails its identification without a
// failed transfer: the adapter stays in START and is identified again at every pass.
TEST_F(AdapterThread, UnrecognisedChipStaysInStartAndIsIdentifiedAgain) {
  StartManager();
  emu::AdapterConfig config = adapter_config(Chip::Unknown, /*monitor=*/false);
  config.form = emu::ReportForm::Both;
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(config, &adapter), 0);
  EXPECT_TRUE(poll_until([&] { return log_.count("device 0 read chip id failed -1") >= 3; }, 10s));
  EXPECT_EQ(Slot(0)->state(), DEVICE_START);
  EXPECT_FALSE(log_.contains("device 0 change from START to ERROR state "));
  EXPECT_EQ(adapter->state().counters.stalls, 0);
  EXPECT_FALSE(adapter->state().powered);  // the sequence never got past identification
}

// --- polls ------------------------------------------------------------------------------------

struct PollFaultRow {
  const char* name;
  bool running;  // with a monitor and a display; else waiting for a monitor
};

void PrintTo(const PollFaultRow& row, std::ostream* os) { *os << row.name; }

class PollFault : public ManagerFixture, public testing::WithParamInterface<PollFaultRow> {};

// A monitor-present read that fails puts the adapter into ERROR, where it stays; no
// heartbeat follows.
TEST_P(PollFault, FailedPollPutsTheAdapterIntoError) {
  StartManager();
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N2, GetParam().running), &adapter), 0);
  if (GetParam().running) {
    CreateDisplay(*Slot(0));
  } else {
    ASSERT_TRUE(WaitState(0, DEVICE_WAIT_HPD));
  }
  adapter->add_control_fault(failing(read_request_of(kStatusRegister)));
  ASSERT_TRUE(WaitState(0, DEVICE_ERROR, 3s));
  EXPECT_TRUE(poll_until([&] { return log_.contains("device 0 hpd detect failed -1"); }, 10s));
  const size_t heartbeats = xdata_writes(*adapter, 0x7F07).size();
  const size_t transfers = adapter->controls().size();
  EXPECT_FALSE(adapter->wait_for_control_transfers(static_cast<int>(transfers) + 1, 700ms));
  EXPECT_EQ(xdata_writes(*adapter, 0x7F07).size(), heartbeats);
  EXPECT_EQ(Slot(0)->state(), DEVICE_ERROR);
  // The display of an adapter in ERROR is not reported.
  EXPECT_TRUE(manager_->get_displays(false).empty());
}

INSTANTIATE_TEST_SUITE_P(States, PollFault,
                         testing::Values(PollFaultRow{"Running", true}, PollFaultRow{"WaitingForMonitor", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Waiting for a monitor: the status byte is read every 200 ms (a poll is due 200 ms after
// the time taken before the previous one), and nothing else is read while none is found.
TEST_F(AdapterThread, WaitingForAMonitorPollsEvery200Ms) {
  StartManager();
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N2, /*monitor=*/false), &adapter), 0);
  ASSERT_TRUE(WaitState(0, DEVICE_WAIT_HPD));
  const auto start = Clock::now();
  const size_t transfers_before = adapter->controls().size();
  const size_t before = status_reads(*adapter).size();
  ASSERT_TRUE(poll_until([&] { return status_reads(*adapter).size() >= before + 6; }, 20s));
  const int64_t elapsed = elapsed_ms(start);
  // Poll before + 1 may have begun just before `start`; polls before + 2 to before + 6 took
  // their time after it, and four periods of at least 200 ms (whole milliseconds of the
  // adapter thread's clock) lie between them.
  EXPECT_GE(elapsed, 4 * 199);
  // Every transfer meanwhile was a status poll: one SET and its GET each.
  const std::vector<emu::ControlRecord> all = adapter->controls();
  for (size_t i = transfers_before; i < all.size(); ++i) {
    EXPECT_EQ(all[i].command.kind, emu::CommandKind::XdataRead) << i;
    EXPECT_EQ(all[i].command.address, kStatusRegister) << i;
  }
  for (const StatusRead& r : status_reads(*adapter)) EXPECT_FALSE(r.present());
  EXPECT_EQ(Slot(0)->state(), DEVICE_WAIT_HPD);
}

// One poll without the monitor between two with it leaves the adapter running.
TEST_F(AdapterThread, OneMissedPollKeepsTheAdapterRunning) {
  StartManager();
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N2), &adapter), 0);
  CreateDisplay(*Slot(0));
  const size_t before = status_reads(*adapter).size();
  adapter->unplug_monitor();
  ASSERT_TRUE(poll_until([&] { return status_reads(*adapter).size() > before; }, 3s));
  ASSERT_FALSE(status_reads(*adapter).back().present());
  adapter->plug_monitor(emu::build_edid({}));
  const size_t missed = status_reads(*adapter).size();
  ASSERT_TRUE(poll_until([&] { return status_reads(*adapter).size() >= missed + 2; }, 3s));
  const std::vector<StatusRead> reads = status_reads(*adapter);
  EXPECT_TRUE(reads[missed].present());
  EXPECT_TRUE(reads[missed + 1].present());
  EXPECT_EQ(Slot(0)->state(), DEVICE_RUNNING);
  EXPECT_FALSE(log_.contains("device 0 change from RUNNING to WAIT_REMOVE state "));
}

// The monitor leaves and comes back while the adapter stays: two missed polls, WAIT_REMOVE,
// the rebuild removes the display, WAIT_HPD, the new monitor's EDID, a new display.
TEST_F(AdapterThread, MonitorUnpluggedAndPluggedAgainGetsANewDisplay) {
  StartManager();
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N2), &adapter), 0);
  const std::vector<display_info_t> first = manager_->get_displays(true);
  ASSERT_EQ(first.size(), 1u);
  const uint32_t old_id = first[0].display_id;

  adapter->unplug_monitor();
  ASSERT_TRUE(WaitState(0, DEVICE_WAIT_REMOVE, 5s));
  // Exactly the two polls in a row that found no monitor led there.
  int absent = 0;
  for (const StatusRead& r : status_reads(*adapter)) absent += !r.present();
  EXPECT_EQ(absent, 2);
  EXPECT_TRUE(simmac::find_display(old_id).has_value());  // until the main thread rebuilds

  EXPECT_FALSE(manager_->display_tobe_add());
  EXPECT_TRUE(manager_->get_displays(false).empty());
  EXPECT_TRUE(log_.contains("Display remove happen, wait some time"));
  EXPECT_FALSE(simmac::find_display(old_id).has_value());
  EXPECT_EQ(Slot(0)->get_display_id(), 0u);
  EXPECT_EQ(Slot(0)->state(), DEVICE_WAIT_HPD);

  // Waiting for a monitor: polls keep coming, none finds one.
  const size_t waiting = status_reads(*adapter).size();
  ASSERT_TRUE(poll_until([&] { return status_reads(*adapter).size() >= waiting + 2; }, 3s));
  EXPECT_EQ(Slot(0)->state(), DEVICE_WAIT_HPD);

  adapter->plug_monitor(second_monitor_edid());
  ASSERT_TRUE(WaitState(0, DEVICE_WAIT_MONITOR, 5s));
  ASSERT_TRUE(manager_->display_tobe_add());
  const std::vector<display_info_t> again = manager_->get_displays(true);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].display_id, old_id);
  const auto display = simmac::find_display(again[0].display_id);
  ASSERT_TRUE(display.has_value());
  ASSERT_TRUE(display->virtual_data.has_value());
  EXPECT_EQ(display->virtual_data->name, "SECOND VIEW");
  ASSERT_FALSE(display->modes.empty());
  EXPECT_EQ(display->modes[0].width, 1280u);
  EXPECT_EQ(display->modes[0].height, 1024u);
  EXPECT_EQ(VirtualDisplays().size(), 1u);
}

// --- heartbeat --------------------------------------------------------------------------------

struct HeartbeatRow {
  const char* name;
  Chip chip;
  std::optional<uint16_t> reg;  // none: the kind has no heartbeat
};

void PrintTo(const HeartbeatRow& row, std::ostream* os) { *os << row.name; }

class Heartbeat : public ManagerFixture, public testing::WithParamInterface<HeartbeatRow> {};

// 0 at initialisation, then 1, 2, 3 once per two present polls while running; the counter
// goes on where it stopped after the adapter left RUNNING and came back.
TEST_P(Heartbeat, CountsEveryTwoPresentPolls) {
  const HeartbeatRow& row = GetParam();
  StartManager();
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(adapter_config(row.chip), &adapter), 0);
  CreateDisplay(*Slot(0));

  if (!row.reg) {
    const size_t polls = status_reads(*adapter).size();
    ASSERT_TRUE(poll_until([&] { return status_reads(*adapter).size() >= polls + 4; }, 5s));
    EXPECT_TRUE(xdata_writes(*adapter, 0x7F07).empty());
    EXPECT_TRUE(xdata_writes(*adapter, 0xC80C).empty());
    return;
  }
  // Two present polls lie between two heartbeats; polls while running are 500 ms apart.
  ASSERT_TRUE(poll_until([&] { return xdata_writes(*adapter, *row.reg).size() >= 2; }, 5s));
  const auto one = Clock::now();
  ASSERT_TRUE(poll_until([&] { return xdata_writes(*adapter, *row.reg).size() >= 3; }, 5s));
  EXPECT_GE(elapsed_ms(one), 900);
  // Through a rebuild of its display (RUNNING, WAIT_MONITOR, RUNNING).
  Slot(0)->RemoveDisplay(true);
  ASSERT_EQ(Slot(0)->state(), DEVICE_WAIT_MONITOR);
  CreateDisplay(*Slot(0));
  ASSERT_TRUE(poll_until([&] { return xdata_writes(*adapter, *row.reg).size() >= 4; }, 5s));

  const auto writes = xdata_writes(*adapter, *row.reg);
  std::vector<uint8_t> values;
  for (const auto& w : writes) values.push_back(w.second);
  EXPECT_EQ(std::vector<uint8_t>(values.begin(), values.begin() + 4), (std::vector<uint8_t>{0, 1, 2, 3}));
  // Between two heartbeats while running: exactly two present polls.
  const std::vector<StatusRead> reads = status_reads(*adapter);
  for (int k = 1; k + 1 < 4; ++k) {
    int between = 0;
    for (const StatusRead& r : reads) between += r.seq > writes[k].first && r.seq < writes[k + 1].first;
    EXPECT_EQ(between, 2) << "between heartbeats " << k << " and " << k + 1;
  }
  EXPECT_EQ(adapter->state().heartbeat_writes, values);
}

INSTANTIATE_TEST_SUITE_P(ChipKinds, Heartbeat,
                         testing::Values(HeartbeatRow{"E4", Chip::E4, 0xC80C}, HeartbeatRow{"N2", Chip::N2, 0x7F07},
                                         HeartbeatRow{"N4", Chip::N4, 0x7F07},
                                         HeartbeatRow{"N1", Chip::N1, std::nullopt},
                                         HeartbeatRow{"E2", Chip::E2, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- closing while a busy byte never clears --------------------------------------------------

// SETs since transcript position `from` that ask for a read of a busy byte of any device
// function of `chip`.
int busy_reads_since(const emu::EmulatedAdapter& adapter, Chip chip, size_t from) {
  std::vector<uint16_t> busy;
  for (uint8_t f : {emu::fn::kVideoIn, emu::fn::kVideoOut, emu::fn::kTransferMode, emu::fn::kVideoOn, emu::fn::kPower})
    if (const auto b = emu::busy_byte(chip, f)) busy.push_back(*b);
  const std::vector<emu::ControlRecord> all = adapter.controls();
  int n = 0;
  for (size_t i = from; i < all.size(); ++i) {
    const emu::ControlRecord& r = all[i];
    n += r.direction == emu::ReportDirection::Set && r.command.kind == emu::CommandKind::XdataRead &&
         std::find(busy.begin(), busy.end(), r.command.address) != busy.end();
  }
  return n;
}

// Device functions (command 0xA6) sent since transcript position `from`.
int function_sets_since(const emu::EmulatedAdapter& adapter, size_t from) {
  const std::vector<emu::ControlRecord> all = adapter.controls();
  int n = 0;
  for (size_t i = from; i < all.size(); ++i)
    n += all[i].direction == emu::ReportDirection::Set && all[i].command.kind == emu::CommandKind::DeviceFunction;
  return n;
}

struct StuckBusyRow {
  const char* name;
  bool running;  // the reprogramming after StartDisplay; else the initialisation's power-on
};

void PrintTo(const StuckBusyRow& row, std::ostream* os) { *os << row.name; }

class StuckBusyByte : public ManagerFixture, public testing::WithParamInterface<StuckBusyRow> {};

// A busy byte that never clears while the adapter is deleted: its thread stops between two
// reads instead of waiting out each function of the sequence (100 reads each, 600 for the
// video output on CHIP_N4), so the destructor, which waits for the thread, returns at once.
TEST_P(StuckBusyByte, DeletingTheAdapterStopsTheWaitBetweenTwoReads) {
  const StuckBusyRow& row = GetParam();
  StartManager();
  emu::AdapterConfig config = adapter_config(Chip::N4, /*monitor=*/row.running);
  if (!row.running) config.busy_reads = emu::kBusyForever;
  std::shared_ptr<emu::EmulatedAdapter> adapter;
  ASSERT_EQ(PlugWaiting(config, &adapter), 0);
  if (row.running) {
    CreateDisplay(*Slot(0));
    adapter->set_busy_reads(emu::kBusyForever);
    Slot(0)->StartDisplay(1920, 1080, 6000);
  }
  const size_t start = adapter->controls().size();
  ASSERT_TRUE(poll_until([&] { return busy_reads_since(*adapter, Chip::N4, start) >= 5; }, 10s));

  KalvoscopeDevice* device = Slot(0);
  device->terminate();
  const size_t asked = adapter->controls().size();
  ASSERT_EQ(manager_->remove_usbdevice(device->m_usb_device), 0);
  EXPECT_EQ(Slot(0), nullptr);
  EXPECT_TRUE(log_.contains("device 0 device terminated"));
  // At most the read that was under way when the thread was asked to end, and no function
  // after the one whose wait it stopped.
  EXPECT_LE(busy_reads_since(*adapter, Chip::N4, asked), 1);
  EXPECT_LE(function_sets_since(*adapter, asked), 1);
}

INSTANTIATE_TEST_SUITE_P(Sequences, StuckBusyByte,
                         testing::Values(StuckBusyRow{"Initialisation", false}, StuckBusyRow{"Reprogramming", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace manager_test
