// The package queue and the bulk transfer against an emulated adapter: the test fills the
// slots as the package builder does, the adapter thread (or the test in its place) sends
// them, and the emulator's record of bulk packages and control transfers is the oracle.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "queue_fixture.h"

namespace queue_test {
namespace {

using Steps = std::vector<std::string>;

class PackageQueue : public QueueFixture {
 protected:
  // N2 (JPEG-capable, no screen switch) with a 1920 x 1080 monitor, streaming 1920 x 1080
  // through the real adapter thread.
  void Stream(emu::AdapterConfig config = {}) {
    ASSERT_NO_FATAL_FAILURE(RunThread(config));
    ASSERT_NO_FATAL_FAILURE(StartStreaming(1920, 1080));
    Mark();
  }
  // A 1,000-byte block package (12 x 41 pixels) at (x, 0): no zero-length packet after it.
  std::vector<uint8_t> Small(int x) const { return BlockPackage(x, 0, 12, 41, JpegChip()); }

  // Waits until the adapter's video output is switched `on` (or off).
  bool VideoOn(bool on) const {
    return adapter_->wait_until([on](const emu::EmulatedAdapter::View& v) { return v.state.video_on == on; }, 5s);
  }

  uint32_t Stat(StatIndex index) const { return stat_->value(index); }

  // Waits until the bulk records since the mark number `n`.
  bool WaitBulks(size_t n, std::chrono::milliseconds timeout = 10s) const {
    return adapter_->wait_until(
        [&](const emu::EmulatedAdapter::View& v) { return v.bulks.size() >= bulk_mark_ + n; }, timeout);
  }
};

std::vector<size_t> Lengths(const std::vector<emu::BulkRecord>& bulks) {
  std::vector<size_t> out;
  for (const auto& b : bulks) out.push_back(b.length);
  return out;
}

struct LengthRow {
  const char* name;
  int w, h;  // block rectangle; 0 x 0: an empty package
  std::vector<size_t> wire;
};

void PrintTo(const LengthRow& row, std::ostream* os) { *os << row.name; }

const LengthRow kLengthRows[] = {
    {"multiple_of_512_gets_zero_length_packet", 28, 18, {1024, 0}},
    {"other_length_goes_alone", 12, 41, {1000}},
    {"empty_package_is_sent_with_zero_length_packet", 0, 0, {0, 0}},
};

class PackageLengths : public PackageQueue, public testing::WithParamInterface<LengthRow> {};

// Each package is one bulk transfer; a length that is a multiple of 512 (0 included) is
// followed by a zero-length packet. A 1,000-byte package sent after it shows where the
// first one's transfers end.
TEST_P(PackageLengths, OnTheWire) {
  const LengthRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Stream());
  const std::vector<uint8_t> first = row.w ? BlockPackage(0, 0, row.w, row.h, JpegChip()) : std::vector<uint8_t>{};
  ASSERT_EQ(first.size(), row.wire[0]);
  ASSERT_EQ(Publish(*device_, first, 1920, 1080), 0);
  ASSERT_TRUE(PollUntil([&] { return device_->m_queue.read_count.load() == 1; }, 5s));
  ASSERT_EQ(Publish(*device_, Small(960), 1920, 1080), 1);
  ASSERT_TRUE(PollUntil([&] { return device_->m_queue.read_count.load() == 2; }, 5s));
  ASSERT_TRUE(WaitBulks(row.wire.size() + 1));

  const std::vector<emu::BulkRecord> bulks = BulksSinceMark();
  std::vector<size_t> expected = row.wire;
  expected.push_back(1000);
  EXPECT_EQ(Lengths(bulks), expected);
  for (const emu::BulkRecord& b : bulks) {
    EXPECT_EQ(b.outcome, emu::Outcome::Completed);
    EXPECT_TRUE(b.error.empty()) << b.error;
  }
  EXPECT_EQ(Stat(USB_SENT), 2u) << "zero-length packets are not counted";
  EXPECT_EQ(Stat(USB_ERROR), 0u);
  EXPECT_EQ(log_.count_containing("start screen for data size"), 1);
  EXPECT_EQ(log_.count(fmt::format("device 0 start screen for data size {}", first.size())), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, PackageLengths, testing::ValuesIn(kLengthRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The first package after the reprogramming switches the screen and the video output on,
// after it has been sent; later packages do not switch again.
TEST_F(PackageQueue, FirstPackageSwitchesScreenAndVideoOnOnce) {
  emu::AdapterConfig config;
  config.chip = emu::Chip::E2;  // a chip with a screen switch (video port 2: 0xF004 bit 7)
  ASSERT_NO_FATAL_FAILURE(Stream(config));
  EXPECT_FALSE(adapter_->state().screen_on);
  EXPECT_FALSE(adapter_->state().video_on);

  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(Publish(*device_, Small(100 * i), 1920, 1080), 0);
    ASSERT_TRUE(PollUntil([&] { return device_->m_queue.read_count.load() == uint32_t(i + 1); }, 5s));
  }
  ASSERT_TRUE(WaitPackages(3));
  ASSERT_TRUE(VideoOn(true));

  const emu::AdapterState s = adapter_->state();
  EXPECT_TRUE(s.screen_on);
  EXPECT_TRUE(s.video_on);
  EXPECT_EQ(s.counters.accepted, 3);
  EXPECT_EQ(log_.count("device 0 start screen for data size 1000"), 1);
  EXPECT_EQ(WireSteps(ControlsSinceMark()), (Steps{"video_on 1"}));
  // The switch-on follows the first package on the wire.
  uint64_t video_on_seq = 0;
  for (const emu::ControlRecord& r : ControlsSinceMark())
    if (r.command.kind == emu::CommandKind::DeviceFunction && r.command.function == emu::fn::kVideoOn)
      video_on_seq = r.seq;
  const auto packages = Packages(BulksSinceMark());
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_LT(packages[0].seq, video_on_seq);
  EXPECT_GT(packages[1].seq, video_on_seq);
}

struct DropRow {
  const char* name;
  bool second_mode;  // the output changed to 1280 x 720; otherwise the mode is cleared
  const char* log;
};

void PrintTo(const DropRow& row, std::ostream* os) { *os << row.name; }

const DropRow kDropRows[] = {
    {"built_for_previous_output", true, "device 0 input size inconsistent 1280 <> 1920, 720 <> 1080, ignore it!"},
    {"output_mode_cleared", false, "device 0 input size inconsistent 0 <> 1920, 0 <> 1080, ignore it!"},
};

class DroppedPackage : public PackageQueue, public testing::WithParamInterface<DropRow> {};

// The test plays the adapter thread. A package built for 1920 x 1080 is dropped when the
// output is another size (or none): nothing is sent, its slot is freed and the next one is
// sent.
TEST_P(DroppedPackage, IsNotSentAndFreesItsSlot) {
  const DropRow& row = GetParam();
  emu::AdapterConfig config;
  config.edid = MonitorEdid({Timing(1920, 1080), Timing(1280, 720)});
  ASSERT_NO_FATAL_FAILURE(BringUpHere(config));
  if (row.second_mode) {
    device_->StartDisplay(1920, 1080, 6000);
    device_->apply_input_rect_change();
    device_->StartDisplay(1280, 720, 6000);
    device_->apply_input_rect_change();
    device_->m_reconfigure = false;
  }
  Mark();

  ASSERT_EQ(Publish(*device_, Small(0), 1920, 1080), 0);
  EXPECT_EQ(device_->pool_handle_worker(), -2);
  EXPECT_EQ(log_.count(row.log), 1);
  EXPECT_EQ(device_->m_queue.workers[0].status.load(), WORKER_FREE);
  EXPECT_EQ(device_->m_queue.read_count.load(), 1u);
  EXPECT_TRUE(BulksSinceMark().empty());
  EXPECT_EQ(device_->pool_handle_worker(), -1) << "nothing left to send";

  if (!row.second_mode) return;
  ASSERT_EQ(Publish(*device_, BlockPackage(0, 0, 12, 41, JpegChip()), 1280, 720), 1);
  EXPECT_EQ(device_->pool_handle_worker(), 0);
  const auto packages = Packages(BulksSinceMark());
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_TRUE(packages[0].accepted()) << packages[0].error;
  EXPECT_EQ(Stat(USB_SENT), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, DroppedPackage, testing::ValuesIn(kDropRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A time-out power-cycles the adapter and sets its output up again; the recovery empties
// the queue, so the package waiting in the other slot is never sent, and the next package
// goes to slot 0. The adapter stays "RUNNING" and the first package afterwards switches the
// outputs on again.
TEST_F(PackageQueue, BulkTimeoutPowerCyclesEmptiesTheQueueAndStaysRunning) {
  ASSERT_NO_FATAL_FAILURE(Stream());
  ASSERT_EQ(Publish(*device_, Small(0), 1920, 1080), 0);
  ASSERT_TRUE(WaitPackages(1));
  ASSERT_TRUE(VideoOn(true));

  emu::BulkFaultPlan fault;
  fault.kind = emu::BulkFault::Timeout;
  adapter_->add_bulk_fault(fault);
  ASSERT_EQ(Publish(*device_, Small(100), 1920, 1080), 1);
  ASSERT_TRUE(adapter_->wait_for_held_transfer(5s));
  ASSERT_EQ(Publish(*device_, Small(200), 1920, 1080), 0) << "slot 0 was freed by the first package";

  ASSERT_TRUE(log_.wait_for("device 0 bulk_transfer 1000 timeout happen @ 0", 10s));
  ASSERT_TRUE(PollUntil(
      [&] {
        const Steps steps = WireSteps(ControlsSinceMark());
        return !steps.empty() && steps.back() == "start_trans 1";
      },
      10s));
  // Emptied by the recovery: both slots free, both counters 0.
  EXPECT_EQ(device_->m_queue.read_count.load(), 0u);
  EXPECT_EQ(device_->m_queue.write_count.load(), 0u);
  EXPECT_EQ(device_->m_queue.workers[0].status.load(), WORKER_FREE);
  EXPECT_EQ(device_->m_queue.workers[1].status.load(), WORKER_FREE);
  EXPECT_EQ(device_->state(), DEVICE_RUNNING);

  ASSERT_EQ(Publish(*device_, Small(300), 1920, 1080), 0);
  ASSERT_TRUE(PollUntil([&] { return device_->m_queue.read_count.load() == 1; }, 5s));
  ASSERT_TRUE(VideoOn(true));

  const auto packages = Packages(BulksSinceMark());
  ASSERT_EQ(packages.size(), 3u) << "the waiting package was never sent";
  EXPECT_EQ(packages[0].rect.x, 0);
  EXPECT_EQ(packages[1].length, 1000u);
  EXPECT_EQ(packages[1].outcome, emu::Outcome::TimedOut);
  EXPECT_EQ(packages[2].rect.x, 300);
  EXPECT_TRUE(packages[2].accepted()) << packages[2].error;
  EXPECT_EQ(WireSteps(ControlsSinceMark()),
            (Steps{"video_on 1", "power 0", "power 1", "video_on 0", "start_trans 0", "transfer_mode 3",
                   "video_in 1920x1080 colour 0x22 extra 0", "video_out vic 129 colour 0 1920x1080",
                   "start_trans 1", "video_on 1"}));
  EXPECT_EQ(device_->state(), DEVICE_RUNNING);
  EXPECT_EQ(Stat(USB_ERROR), 1u);
  EXPECT_EQ(Stat(USB_SENT), 2u);
  EXPECT_EQ(log_.count_containing("start screen for data size"), 2);
}

struct PowerFaultRow {
  const char* name;
  bool transfer_fails;  // the power-off SET fails; otherwise its busy byte never clears
  DeviceState_e state;
  bool waiting_package_sent;
  Steps steps;
};

void PrintTo(const PowerFaultRow& row, std::ostream* os) { *os << row.name; }

const PowerFaultRow kPowerFaultRows[] = {
    {"power_off_transfer_fails", true, DEVICE_ERROR, false, {"power 0 (failed)"}},
    // The waiting package is the first one since the reprogramming: it switches on.
    {"power_off_never_completes", false, DEVICE_RUNNING, true, {"power 0", "video_on 1"}},
};

class RecoveryPowerFault : public PackageQueue, public testing::WithParamInterface<PowerFaultRow> {};

// A power command of the recovery that fails ends the recovery there: the output is not set
// up again and the queue is not emptied. A failed transfer has put the adapter into
// "ERROR", which sends nothing more; otherwise the waiting package is sent next.
TEST_P(RecoveryPowerFault, StopsTheRecoveryAndKeepsTheQueue) {
  const PowerFaultRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Stream());
  emu::BulkFaultPlan fault;
  fault.kind = emu::BulkFault::Timeout;
  adapter_->add_bulk_fault(fault);
  if (row.transfer_fails) {
    emu::ControlFaultPlan power_off;
    power_off.kind = emu::ControlFault::Fail;
    power_off.match = [](const emu::ControlRecord& r) {
      return r.direction == emu::ReportDirection::Set && r.command.kind == emu::CommandKind::DeviceFunction &&
             r.command.function == emu::fn::kPower && r.command.bytes[0] == 0;
    };
    adapter_->add_control_fault(power_off);
  } else {
    adapter_->set_busy_reads(emu::fn::kPower, emu::kBusyForever);
  }

  ASSERT_EQ(Publish(*device_, Small(0), 1920, 1080), 0);
  ASSERT_TRUE(adapter_->wait_for_held_transfer(5s));
  ASSERT_EQ(Publish(*device_, Small(100), 1920, 1080), 1);
  ASSERT_TRUE(log_.wait_for("device 0 bulk_transfer 1000 timeout happen @ 0", 10s));

  if (row.waiting_package_sent) {
    ASSERT_TRUE(PollUntil([&] { return device_->m_queue.read_count.load() == 2; }, 10s));
    const auto packages = Packages(BulksSinceMark());
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[1].rect.x, 100);
    EXPECT_EQ(packages[1].outcome, emu::Outcome::Completed);
    ASSERT_TRUE(VideoOn(true));
  } else {
    ASSERT_TRUE(PollUntil([&] { return device_->state() == DEVICE_ERROR; }, 10s));
    // Sent slot 0 is freed, slot 1 still waits, and nothing more goes out.
    ASSERT_TRUE(PollUntil([&] { return device_->m_queue.read_count.load() == 1; }, 5s));
    EXPECT_EQ(device_->m_queue.write_count.load(), 2u);
    EXPECT_EQ(device_->m_queue.workers[1].status.load(), WORKER_READY);
    EXPECT_EQ(Packages(BulksSinceMark()).size(), 1u);
  }
  EXPECT_EQ(WireSteps(ControlsSinceMark()), row.steps);
  EXPECT_EQ(device_->state(), row.state);
  EXPECT_EQ(log_.count("device 0 pool_clear"), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, RecoveryPowerFault, testing::ValuesIn(kPowerFaultRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The recovery's power cycle went through but the video output will not switch off for the
// output settings: the adapter is left without them, so the recovery leaves them to the
// adapter thread's next passes as a reprogramming of the current mode. Nothing is sent
// meanwhile; once the switch-off goes through, the settings and the emptied queue follow and
// the next package is shown.
TEST_F(PackageQueue, RecoveryWhoseVideoWillNotSwitchOffIsReprogrammedByTheNextPasses) {
  ASSERT_NO_FATAL_FAILURE(Stream());
  ASSERT_EQ(Publish(*device_, Small(0), 1920, 1080), 0);
  ASSERT_TRUE(WaitPackages(1));
  ASSERT_TRUE(VideoOn(true));
  adapter_->set_busy_reads(emu::fn::kVideoOn, emu::kBusyForever);

  emu::BulkFaultPlan fault;
  fault.kind = emu::BulkFault::Timeout;
  adapter_->add_bulk_fault(fault);
  ASSERT_EQ(Publish(*device_, Small(100), 1920, 1080), 1);
  ASSERT_TRUE(adapter_->wait_for_held_transfer(5s));
  ASSERT_EQ(Publish(*device_, Small(200), 1920, 1080), 0);
  ASSERT_TRUE(PollUntil([&] { return log_.count("device 0 WaitHIDDone timeout!!!") >= 1; }, 20s));
  ASSERT_TRUE(PollUntil([&] { return device_->m_reconfigure.load(); }, 5s)) << "the output settings were dropped";
  EXPECT_EQ(device_->state(), DEVICE_RUNNING);

  adapter_->set_busy_reads(emu::fn::kVideoOn, 0);
  adapter_->release_busy();
  ASSERT_TRUE(PollUntil(
      [&] {
        const Steps steps = WireSteps(ControlsSinceMark());
        return !device_->m_reconfigure.load() && !steps.empty() && steps.back() == "start_trans 1";
      },
      20s));
  const Steps steps = WireSteps(ControlsSinceMark());
  const auto power_on = std::find(steps.begin(), steps.end(), "power 1");
  ASSERT_NE(power_on, steps.end());
  EXPECT_NE(std::find(power_on, steps.end(), "video_out vic 129 colour 0 1920x1080"), steps.end());
  EXPECT_EQ(device_->m_queue.write_count.load(), 0u) << "the reprogramming empties the queue";
  EXPECT_EQ(Packages(BulksSinceMark()).size(), 2u) << "nothing was sent before the settings";

  ASSERT_EQ(Publish(*device_, Small(300), 1920, 1080), 0);
  ASSERT_TRUE(PollUntil([&] { return device_->m_queue.read_count.load() == 1; }, 5s));
  ASSERT_TRUE(VideoOn(true));
  const auto packages = Packages(BulksSinceMark());
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[2].rect.x, 300);
  EXPECT_TRUE(packages[2].accepted()) << packages[2].error;
  EXPECT_EQ(device_->state(), DEVICE_RUNNING);
}

struct BulkErrorRow {
  const char* name;
  emu::BulkFault fault;
  int rc;
};

void PrintTo(const BulkErrorRow& row, std::ostream* os) { *os << row.name; }

const BulkErrorRow kBulkErrorRows[] = {
    {"stall", emu::BulkFault::Stall, LIBUSB_ERROR_PIPE},
    {"io_error", emu::BulkFault::Fail, LIBUSB_ERROR_IO},
};

class BulkError : public PackageQueue, public testing::WithParamInterface<BulkErrorRow> {};

// The test plays the adapter thread. A failed package of 1,024 bytes is still followed by
// its zero-length packet, which succeeds, and the package's error is the result; the halt
// is cleared and the adapter enters "ERROR".
TEST_P(BulkError, ClearsTheHaltEntersErrorAndKeepsThePackageError) {
  const BulkErrorRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUpHere({}));
  emu::BulkFaultPlan fault;
  fault.kind = row.fault;
  adapter_->add_bulk_fault(fault);
  Mark();

  std::vector<uint8_t> package = BlockPackage(0, 0, 28, 18, JpegChip());
  EXPECT_EQ(device_->bulk_transfer(package.data(), static_cast<int>(package.size())), row.rc);
  const auto bulks = BulksSinceMark();
  ASSERT_EQ(Lengths(bulks), (std::vector<size_t>{1024, 0}));
  EXPECT_NE(bulks[0].outcome, emu::Outcome::Completed);
  EXPECT_EQ(bulks[1].outcome, emu::Outcome::Completed);
  const emu::AdapterState s = adapter_->state();
  EXPECT_EQ(s.counters.clear_halts, 1);
  EXPECT_FALSE(s.bulk_halted);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
  EXPECT_EQ(log_.count(fmt::format("device 0 bulk_transfer unknown error {} happen, set it to error state", row.rc)),
            1);
  EXPECT_EQ(Stat(USB_ERROR), 1u);
  EXPECT_EQ(Stat(USB_SENT), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, BulkError, testing::ValuesIn(kBulkErrorRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Through the adapter thread: after a failed package nothing more is sent, and the thread
// switches the outputs that the first package had switched on off again.
TEST_F(PackageQueue, BulkErrorStopsSendingAndSwitchesTheOutputsOff) {
  ASSERT_NO_FATAL_FAILURE(Stream());
  ASSERT_EQ(Publish(*device_, Small(0), 1920, 1080), 0);
  ASSERT_TRUE(VideoOn(true));
  emu::BulkFaultPlan fault;
  fault.kind = emu::BulkFault::Fail;
  adapter_->add_bulk_fault(fault);

  ASSERT_EQ(Publish(*device_, Small(100), 1920, 1080), 1);
  ASSERT_TRUE(PollUntil([&] { return device_->state() == DEVICE_ERROR; }, 5s));
  ASSERT_EQ(Publish(*device_, Small(200), 1920, 1080), -1) << "no slot while not running";
  ASSERT_TRUE(VideoOn(false));

  EXPECT_EQ(Packages(BulksSinceMark()).size(), 2u);
  EXPECT_EQ(WireSteps(ControlsSinceMark()), (Steps{"video_on 1", "video_on 0"}));
  EXPECT_FALSE(adapter_->state().video_on);
  EXPECT_EQ(Stat(DISPLAY_UNREADY), 1u);
}

struct FreeWorkerRow {
  const char* name;
  std::function<void(KalvoscopeDevice&)> arrange;
  int result;
  uint32_t unready, full;
};

void PrintTo(const FreeWorkerRow& row, std::ostream* os) { *os << row.name; }

void Running(KalvoscopeDevice& d) {
  d.update_state(DEVICE_RUNNING);
  d.resume();
}

const FreeWorkerRow kFreeWorkerRows[] = {
    {"both_free", Running, 0, 0, 0},
    {"slot_0_ready_slot_1_free",
     [](KalvoscopeDevice& d) {
       Running(d);
       d.m_queue.workers[0].status = WORKER_READY;
       d.m_queue.write_count = 1;
     },
     1, 0, 0},
    {"not_running", [](KalvoscopeDevice& d) { d.update_state(DEVICE_WAIT_MONITOR); d.resume(); }, -1, 1, 0},
    {"thread_inactive",
     [](KalvoscopeDevice& d) {
       Running(d);
       d.suspend();
     },
     -1, 1, 0},
    {"next_slot_being_filled",
     [](KalvoscopeDevice& d) {
       Running(d);
       d.m_queue.workers[0].status = WORKER_FILLING;
     },
     -2, 0, 1},
    {"next_slot_still_ready",
     [](KalvoscopeDevice& d) {
       Running(d);
       d.m_queue.workers[0].status = WORKER_READY;
       d.m_queue.workers[1].status = WORKER_READY;
       d.m_queue.write_count = 2;
     },
     -2, 0, 1},
};

class FreeWorker : public QueueFixture, public testing::WithParamInterface<FreeWorkerRow> {};

// The slot the producer may fill, and the counter of each refusal. No adapter is needed:
// the object is never started and its worker stays at the gate.
TEST_P(FreeWorker, ResultAndCounters) {
  const FreeWorkerRow& row = GetParam();
  device_ = Thread::create<GatedDevice>(0);
  row.arrange(*device_);
  EXPECT_EQ(device_->pool_get_free_worker(), row.result);
  EXPECT_EQ(stat_->value(DISPLAY_UNREADY), row.unready);
  EXPECT_EQ(stat_->value(DISPLAY_QUEUE_FULL), row.full);
}

INSTANTIATE_TEST_SUITE_P(Rows, FreeWorker, testing::ValuesIn(kFreeWorkerRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A producer thread fills slots as fast as they free up while the adapter thread sends:
// every package reaches the adapter once, in the order it was published.
TEST_F(PackageQueue, ProducerAndSenderThreadsLoseDuplicateAndReorderNothing) {
  ASSERT_NO_FATAL_FAILURE(Stream());
  constexpr int kPackages = 600;
  // Package i draws a 16 x 8 block at its own place: column i % 100, row i / 100.
  auto place = [](int i) { return std::pair<int, int>{(i % 100) * 16, (i / 100) * 8}; };
  const bool jpeg = JpegChip();

  std::atomic<int> full{0};
  std::thread producer([&] {
    for (int i = 0; i < kPackages;) {
      const auto [x, y] = place(i);
      const int rc = Publish(*device_, BlockPackage(x, y, 16, 8, jpeg, static_cast<uint8_t>(i % 200)), 1920, 1080);
      if (rc >= 0) {
        ++i;
      } else if (rc == -2) {
        ++full;
        std::this_thread::yield();
      } else {
        ADD_FAILURE() << "Publish " << i << ": " << rc;
        return;
      }
    }
  });
  producer.join();
  ASSERT_TRUE(WaitPackages(kPackages, 30s));
  ASSERT_TRUE(PollUntil([&] { return device_->m_queue.read_count.load() == uint32_t(kPackages); }, 5s));

  const auto packages = Packages(BulksSinceMark());
  ASSERT_EQ(packages.size(), size_t(kPackages));
  for (int i = 0; i < kPackages; ++i) {
    const auto [x, y] = place(i);
    ASSERT_TRUE(packages[i].accepted()) << i << ": " << packages[i].error;
    ASSERT_EQ(packages[i].rect.x, x) << "package " << i;
    ASSERT_EQ(packages[i].rect.y, y) << "package " << i;
  }
  EXPECT_EQ(device_->m_queue.write_count.load(), uint32_t(kPackages));
  EXPECT_EQ(Stat(USB_SENT), uint32_t(kPackages));
  EXPECT_EQ(Stat(DISPLAY_QUEUE_FULL), uint32_t(full.load()));
  EXPECT_EQ(Stat(USB_ERROR), 0u);
}

}  // namespace
}  // namespace queue_test
