// The output mode members against an emulated adapter: what StartDisplay stores and asks
// for, the reprogramming that the adapter thread's running pass puts on the wire, the
// buffers sized for whole 8-row MCU rows, and the mode forgotten on entering "RUNNING".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "os_adapter/zt_log.h"
#include "queue_fixture.h"

namespace queue_test {
namespace {

using Steps = std::vector<std::string>;

class OutputModeDevice : public QueueFixture {
 protected:
  // Opens the gate and waits until the adapter thread has taken the reprogramming request.
  void LetThreadReprogram() {
    device_->OpenGate();
    ASSERT_TRUE(PollUntil([&] { return !device_->m_reconfigure.load(); }, 10s));
  }
};

emu::AdapterConfig MonitorWith(const std::vector<emu::DetailedTiming>& timings) {
  emu::AdapterConfig config;
  config.chip = emu::Chip::N2;
  config.edid = MonitorEdid(timings);
  return config;
}

// The adapter thread is held: both requests are stored, the second one wins, and the one
// reprogramming that follows carries the second mode only.
TEST_F(OutputModeDevice, TwoStartDisplayCallsBeforeThePassReprogramOnceWithTheSecondMode) {
  ASSERT_NO_FATAL_FAILURE(BringUpHere(MonitorWith({Timing(1920, 1080), Timing(1280, 720)})));
  Mark();

  EXPECT_EQ(device_->StartDisplay(1920, 1080, 6000), 0);
  EXPECT_EQ(device_->StartDisplay(1280, 720, 6000), 0);
  EXPECT_TRUE(ControlsSinceMark().empty()) << "StartDisplay itself sends nothing";
  EXPECT_EQ(device_->m_input_width, 1280);
  EXPECT_EQ(device_->m_input_height, 720);
  EXPECT_EQ(device_->m_output_width, 1280);
  EXPECT_EQ(device_->m_output_height, 720);
  EXPECT_EQ(device_->m_image_width, 1280);
  EXPECT_EQ(device_->m_image_height, 720);
  EXPECT_EQ(device_->vic, 79);  // the supported 1280 x 720 mode replaces the monitor's own
  EXPECT_TRUE(device_->m_reconfigure.load());
  EXPECT_EQ(log_.count("device 0 set_param, 1920 x 1080, vic 129!"), 1);
  EXPECT_EQ(log_.count("device 0 set_param, 1280 x 720, vic 79!"), 1);

  ASSERT_NO_FATAL_FAILURE(LetThreadReprogram());
  EXPECT_EQ(WireSteps(ControlsSinceMark()),
            (Steps{"start_trans 0", "transfer_mode 3", "video_in 1280x720 colour 0x22 extra 0",
                   "video_out vic 79 colour 0 1280x720", "start_trans 1"}));
  const emu::AdapterState s = adapter_->state();
  ASSERT_TRUE(s.video_out.has_value());
  EXPECT_EQ(s.video_out->width, 1280);
  EXPECT_EQ(s.video_out->height, 720);
  EXPECT_TRUE(s.transfer_started);
  EXPECT_EQ(device_->state(), DEVICE_RUNNING);
}

// A StartDisplay that lands while the adapter thread is still reprogramming for the previous
// one (held in the video output's busy wait) is not lost: the adapter thread reprograms
// again, ends with the adapter programmed for the second mode, and lowers the request only
// then.
TEST_F(OutputModeDevice, StartDisplayDuringTheReprogrammingGetsAReprogrammingOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(BringUpHere(MonitorWith({Timing(1920, 1080), Timing(1280, 720)})));
  adapter_->set_busy_reads(emu::fn::kVideoOut, emu::kBusyForever);
  Mark();

  device_->StartDisplay(1920, 1080, 6000);
  device_->OpenGate();
  auto has_step = [&](const std::string& step) {
    const Steps steps = WireSteps(ControlsSinceMark());
    return std::find(steps.begin(), steps.end(), step) != steps.end();
  };
  ASSERT_TRUE(PollUntil([&] { return has_step("video_out vic 129 colour 0 1920x1080"); }, 10s));
  // The adapter thread now waits for the video output's busy byte.
  device_->StartDisplay(1280, 720, 6000);
  adapter_->set_busy_reads(emu::fn::kVideoOut, 0);
  adapter_->release_busy();

  const bool programmed = PollUntil(
      [&] {
        const emu::AdapterState s = adapter_->state();
        return !device_->m_reconfigure.load() && s.transfer_started && s.video_out.has_value() &&
               s.video_out->width == 1280 && s.video_out->height == 720;
      },
      10s);
  const emu::AdapterState s = adapter_->state();
  ASSERT_TRUE(programmed) << "reprogramming pending " << device_->m_reconfigure.load() << ", adapter output "
                          << (s.video_out ? s.video_out->width : 0) << " x " << (s.video_out ? s.video_out->height : 0);
  const Steps steps = WireSteps(ControlsSinceMark());
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "start_trans 1");
  EXPECT_TRUE(has_step("video_out vic 79 colour 0 1280x720"));
  EXPECT_EQ(device_->m_output_width, 1280);
  EXPECT_EQ(device_->m_output_height, 720);
  EXPECT_EQ(device_->state(), DEVICE_RUNNING);
}

struct ReprogramRow {
  const char* name;
  bool filter_off;      // the monitor's own timing (vic 0) stays in the list
  bool screen_started;  // a package had switched the outputs on
  Steps steps;
};

void PrintTo(const ReprogramRow& row, std::ostream* os) { *os << row.name; }

const ReprogramRow kReprogramRows[] = {
    {"supported_timing", false, false,
     {"start_trans 0", "transfer_mode 3", "video_in 1920x1080 colour 0x22 extra 0",
      "video_out vic 129 colour 0 1920x1080", "start_trans 1"}},
    {"custom_timing_uploaded", true, false,
     {"start_trans 0", "transfer_mode 3", "video_in 1920x1080 colour 0x22 extra 0", "upload 0x7F0C 22 bytes",
      "video_out vic 0 colour 0 1920x1080", "start_trans 1"}},
    {"outputs_on_are_switched_off_first", false, true,
     {"video_on 0", "start_trans 0", "transfer_mode 3", "video_in 1920x1080 colour 0x22 extra 0",
      "video_out vic 129 colour 0 1920x1080", "start_trans 1"}},
};

class Reprogramming : public OutputModeDevice, public testing::WithParamInterface<ReprogramRow> {};

TEST_P(Reprogramming, SequenceOnTheWire) {
  const ReprogramRow& row = GetParam();
  emu::AdapterConfig config = MonitorWith({Timing(1920, 1080)});
  config.edid_filter_off = row.filter_off;
  ASSERT_NO_FATAL_FAILURE(BringUpHere(config));
  device_->m_screen_started = row.screen_started;
  Mark();

  device_->StartDisplay(1920, 1080, 6000);
  ASSERT_NO_FATAL_FAILURE(LetThreadReprogram());
  std::vector<uint8_t> uploaded;
  EXPECT_EQ(WireSteps(ControlsSinceMark(), &uploaded), row.steps);
  EXPECT_FALSE(device_->m_screen_started);
  EXPECT_EQ(device_->state(), DEVICE_RUNNING);
  if (!row.filter_off) return;

  // The 22 bytes are the selected timing, and the adapter latched the monitor's own
  // 1920 x 1080 timing from them for output code 0.
  EXPECT_EQ(device_->vic, 0);
  ASSERT_EQ(uploaded.size(), sizeof(_MISCTIMING_T));
  EXPECT_EQ(std::memcmp(uploaded.data(), &device_->m_selected_timing, uploaded.size()), 0);
  const emu::AdapterState s = adapter_->state();
  ASSERT_TRUE(s.video_out.has_value());
  ASSERT_TRUE(s.video_out->timing.has_value());
  emu::WireTiming expected;
  expected.vic = 0;
  expected.flags = 7;  // progressive, both syncs positive
  expected.htotal = 2200, expected.vtotal = 1125;
  expected.hactive = 1920, expected.vactive = 1080;
  expected.clk = 14850, expected.refresh = 6000;
  expected.hstart = 192, expected.vstart = 41;  // sync width plus back porch
  expected.hsync_width = 44, expected.vsync_width = 5;
  EXPECT_EQ(*s.video_out->timing, expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, Reprogramming, testing::ValuesIn(kReprogramRows),
                         [](const auto& info) { return std::string(info.param.name); });

// An adapter streaming 1280 x 720 is asked for 1920 x 1080 while its video output will not
// switch off (its busy byte stays set). A reprogramming that ends there has changed nothing
// on the adapter, so nothing may be built for the new output: the request stays raised, the
// adapter thread tries again at its next passes, and the adapter that keeps refusing is
// failed like one whose transfer failed.
class StuckSwitchOff : public OutputModeDevice {
 protected:
  void SetUp() override {
    OutputModeDevice::SetUp();
    ASSERT_NO_FATAL_FAILURE(BringUpHere(MonitorWith({Timing(1920, 1080), Timing(1280, 720)})));
    device_->StartDisplay(1280, 720, 6000);
    ASSERT_NO_FATAL_FAILURE(LetThreadReprogram());
    ASSERT_EQ(Offer(1280, 720, 0x40), 0);
    ASSERT_TRUE(WaitPackages(1));
    ASSERT_TRUE(adapter_->wait_until([](const emu::EmulatedAdapter::View& v) { return v.state.video_on; }, 10s));
    adapter_->set_busy_reads(emu::fn::kVideoOn, emu::kBusyForever);
    Mark();
    device_->StartDisplay(1920, 1080, 6000);
  }

  // A frame of the capture side: one colour all over.
  int Offer(int w, int h, uint8_t value) {
    frame_.assign(static_cast<size_t>(w) * h * 4, value);
    return device_->OnFrameUpdate(frame_.data(), w, h, 6000);
  }
  // Switch-offs of the video output the adapter has received: one per reprogramming that
  // got to it.
  static int VideoOffsIn(const emu::AdapterState& state) {
    return static_cast<int>(std::count_if(state.functions.begin(), state.functions.end(), [](const emu::FunctionCall& f) {
      return f.function == emu::fn::kVideoOn && f.args[0] == 0;
    }));
  }
  // Those since the mark.
  int VideoOffs() const { return VideoOffsIn(adapter_->state()) - video_offs_before_; }
  void Mark() {
    OutputModeDevice::Mark();
    video_offs_before_ = VideoOffsIn(adapter_->state());
  }
  // The adapter is still programmed for 1280 x 720, and nothing reached it since the mark.
  void ExpectOldModeUntouched() {
    const emu::AdapterState s = adapter_->state();
    ASSERT_TRUE(s.video_out.has_value());
    EXPECT_EQ(s.video_out->width, 1280);
    EXPECT_EQ(s.video_out->height, 720);
    EXPECT_EQ(s.counters.package_errors, 0);
    EXPECT_TRUE(Packages(BulksSinceMark()).empty());
    const Steps steps = WireSteps(ControlsSinceMark());
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const std::string& x) { return x.rfind("video_out", 0) == 0; }),
              0);
  }

  std::vector<uint8_t> frame_;
  int video_offs_before_ = 0;
};

// Busy for good: no package is built for 1920 x 1080 while the request stands, the third
// reprogramming that cannot switch the video off fails the adapter, and releasing the busy
// byte afterwards brings nothing back (only a new initialisation leaves "ERROR").
TEST_F(StuckSwitchOff, ForGoodKeepsTheRequestAndFailsTheAdapterAfterThreeTries) {
  // The capture side offers frames all along; nothing is built while the request stands.
  int built = 0, request_lowered = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (device_->state() == DEVICE_RUNNING && std::chrono::steady_clock::now() < deadline) {
    built += Offer(1920, 1080, 0x80) != 0 || !Packages(BulksSinceMark()).empty();
    request_lowered += !device_->m_reconfigure.load();
    std::this_thread::sleep_for(16ms);
  }
  ASSERT_EQ(device_->state(), DEVICE_ERROR);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(request_lowered, 0);
  EXPECT_EQ(log_.count("device 0 cannot be reprogrammed after 3 tries, set it to error state"), 1);
  EXPECT_GE(VideoOffs(), 3);
  ExpectOldModeUntouched();

  adapter_->set_busy_reads(emu::fn::kVideoOn, 0);
  adapter_->release_busy();
  EXPECT_EQ(Offer(1920, 1080, 0x90), 0);
  EXPECT_EQ(device_->OnFrameUpdate(frame_.data(), 1920, 1080, 6000), 0);
  ASSERT_TRUE(adapter_->wait_until([](const emu::EmulatedAdapter::View& v) { return !v.state.video_on; }, 20s))
      << "outputs switched off in ERROR";
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
  ExpectOldModeUntouched();
}

// Busy for two tries, then the video switches off: the third try reprograms the adapter for
// 1920 x 1080, the request is lowered only then, and frames of the new output reach the
// monitor.
TEST_F(StuckSwitchOff, ForTwoTriesThenDoneReprogramsOnTheThirdAndStreamsTheNewOutput) {
  // The capture side offers frames meanwhile; the busy byte is released as soon as the third
  // try has sent its switch-off (its wait lasts about a second).
  const int offs_before = video_offs_before_;
  auto third_try = [offs_before](const emu::EmulatedAdapter::View& v) { return VideoOffsIn(v.state) - offs_before >= 3; };
  int built = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!adapter_->wait_until(third_try, 16ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "tries: " << VideoOffs();
    built += Offer(1920, 1080, 0x80) != 0;
  }
  adapter_->set_busy_reads(emu::fn::kVideoOn, 0);
  adapter_->release_busy();
  EXPECT_EQ(built, 0) << "frames taken while the request stood";
  EXPECT_EQ(log_.count("device 0 WaitHIDDone timeout!!!"), 2);
  ExpectOldModeUntouched();

  ASSERT_TRUE(PollUntil(
      [&] {
        const emu::AdapterState s = adapter_->state();
        return !device_->m_reconfigure.load() && s.transfer_started && s.video_out && s.video_out->width == 1920 &&
               s.video_out->height == 1080;
      },
      20s));
  EXPECT_EQ(device_->state(), DEVICE_RUNNING);
  EXPECT_EQ(log_.count_containing("cannot be reprogrammed"), 0);
  ASSERT_TRUE(PollUntil([&] { return Offer(1920, 1080, 0xA0) == 0 && !Packages(BulksSinceMark()).empty(); }, 20s));
  ASSERT_TRUE(adapter_->wait_until(
      [&](const emu::EmulatedAdapter::View& v) { return v.state.video_on && v.state.counters.packages >= 2; }, 10s));
  const auto packages = Packages(BulksSinceMark());
  ASSERT_FALSE(packages.empty());
  for (const auto& p : packages) EXPECT_TRUE(p.accepted()) << p.error;
  EXPECT_EQ(adapter_->state().counters.package_errors, 0);
}

// Bytes of a w x h BGRA buffer with its rows rounded up to a multiple of 8.
int32_t McuRowsBytes(int w, int h) { return w * 4 * ((h + 7) / 8 * 8); }

// True when every byte of `buffer` in [from, to) is 0.
bool Zero(const uint8_t* buffer, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i)
    if (buffer[i] != 0) return false;
  return true;
}

// The stored frame (input size) and the composition buffer (output size) hold whole 8-row
// MCU rows whose rows past the picture are black, also when a later mode reuses a buffer
// that earlier frames have filled.
TEST_F(OutputModeDevice, BuffersHoldWholeMcuRowsWithBlackRowsBelowThePicture) {
  ASSERT_NO_FATAL_FAILURE(BringUpHere(MonitorWith({Timing(1680, 1050)})));

  device_->StartDisplay(1680, 1050, 6000);
  ASSERT_EQ(device_->m_output_width, 1680);
  ASSERT_EQ(device_->m_output_height, 1050);
  ASSERT_EQ(device_->m_last_frame_size, McuRowsBytes(1680, 1050));
  ASSERT_EQ(device_->m_work_size, McuRowsBytes(1680, 1050));
  EXPECT_TRUE(Zero(device_->m_last_frame, 1680 * 4 * 1050, device_->m_last_frame_size));
  EXPECT_TRUE(Zero(device_->m_work_buffer, 1680 * 4 * 1050, device_->m_work_size));

  // Frames of this mode fill both buffers to their ends.
  std::memset(device_->m_last_frame, 0x5A, static_cast<size_t>(device_->m_last_frame_size));
  std::memset(device_->m_work_buffer, 0x5A, static_cast<size_t>(device_->m_work_size));
  uint8_t* const frame_before = device_->m_last_frame;

  // A smaller screen: the same output timing, both buffers large enough to be kept.
  device_->StartDisplay(1600, 1001, 6000);
  ASSERT_EQ(device_->m_output_width, 1680);
  ASSERT_EQ(device_->m_output_height, 1050);
  EXPECT_EQ(device_->m_last_frame, frame_before) << "a large enough buffer is kept";
  EXPECT_GE(device_->m_last_frame_size, McuRowsBytes(1600, 1001));
  EXPECT_TRUE(Zero(device_->m_last_frame, 1600 * 4 * 1001, McuRowsBytes(1600, 1001)))
      << "rows 1001 to 1007 of the stored frame";
  EXPECT_TRUE(Zero(device_->m_work_buffer, 1680 * 4 * 1050, McuRowsBytes(1680, 1050)))
      << "rows 1050 to 1055 of the composition buffer";

  // A larger screen needs a larger stored frame.
  device_->StartDisplay(1920, 1200, 6000);
  EXPECT_EQ(device_->m_last_frame_size, McuRowsBytes(1920, 1200));
  EXPECT_EQ(device_->m_work_size, McuRowsBytes(1680, 1050));
}

// A mode asked for before the virtual display exists is forgotten on entering "RUNNING":
// no reprogramming reaches the adapter, the queue is emptied, the encoding and quality stay.
TEST_F(OutputModeDevice, EnteringRunningForgetsTheModeAndEmptiesTheQueue) {
  ASSERT_NO_FATAL_FAILURE(Plug(MonitorWith({Timing(1920, 1080)})));
  ASSERT_EQ(device_->start(usb_device_), 0);
  ASSERT_EQ(device_->init(), 0);
  ASSERT_EQ(device_->hpd_exist(), 1);
  device_->edid_query();
  ASSERT_EQ(device_->state(), DEVICE_WAIT_MONITOR);

  device_->StartDisplay(1920, 1080, 6000);
  ASSERT_TRUE(device_->m_reconfigure.load());
  const int32_t mode = device_->m_encoding_mode.load();
  const int32_t quality = device_->m_jpeg_quality;
  const int32_t level_unit = device_->m_level_unit;
  // A package left over from before.
  device_->m_queue.workers[0].status = WORKER_READY;
  device_->m_queue.write_count = 1;

  ASSERT_NO_FATAL_FAILURE(CreateDisplay());
  EXPECT_FALSE(device_->m_reconfigure.load());
  EXPECT_EQ(device_->m_output_width, 0);
  EXPECT_EQ(device_->m_output_height, 0);
  EXPECT_EQ(device_->m_image_width, 0);
  EXPECT_EQ(device_->m_input_width, 0);
  EXPECT_EQ(device_->vic, 0);
  EXPECT_EQ(device_->m_queue.workers[0].status.load(), WORKER_FREE);
  EXPECT_EQ(device_->m_queue.write_count.load(), 0u);
  EXPECT_EQ(device_->m_queue.read_count.load(), 0u);
  EXPECT_EQ(device_->m_encoding_mode.load(), mode);
  EXPECT_EQ(device_->m_jpeg_quality, quality);
  EXPECT_EQ(device_->m_level_unit, level_unit);

  // The adapter thread runs and polls, but has nothing to reprogram.
  Mark();
  device_->OpenGate();
  ASSERT_TRUE(adapter_->wait_until(
      [&](const emu::EmulatedAdapter::View& v) {
        for (size_t i = control_mark_; i < v.controls.size(); ++i)
          if (v.controls[i].command.kind == emu::CommandKind::XdataRead && v.controls[i].command.address == 0x32)
            return true;
        return false;
      },
      5s));
  EXPECT_TRUE(WireSteps(ControlsSinceMark()).empty());
}

// The adapter thread keeps running while the main thread moves the adapter to "RUNNING".
// Held at the state change's log line, the main thread leaves the adapter thread a second
// of passes: none of them may act on the mode or the package from before the new display,
// which entering "RUNNING" forgets.
TEST_F(OutputModeDevice, NoPassActsOnTheOldModeWhileEnteringRunning) {
  ASSERT_NO_FATAL_FAILURE(Plug(MonitorWith({Timing(1920, 1080)})));
  device_->OpenGate();
  ASSERT_EQ(device_->start(usb_device_), 0);
  ASSERT_TRUE(PollUntil([&] { return device_->state() == DEVICE_WAIT_MONITOR; }, 10s));

  // Left over from before: a requested mode and a ready package of that size.
  device_->StartDisplay(1920, 1080, 6000);
  display_worker_t& leftover = device_->m_queue.workers[0];
  const std::vector<uint8_t> package = BlockPackage(0, 0, 12, 41, JpegChip());
  std::memcpy(leftover.data, package.data(), package.size());
  leftover.length = static_cast<int32_t>(package.size());
  leftover.width = 1920;
  leftover.height = 1080;
  leftover.status = WORKER_READY;
  device_->m_queue.write_count = 1;
  Mark();

  const size_t controls_before = control_mark_;
  auto status_reads = [&](const emu::EmulatedAdapter::View& v) {
    int n = 0;
    for (size_t i = controls_before; i < v.controls.size(); ++i)
      n += v.controls[i].direction == emu::ReportDirection::Get &&
           v.controls[i].command.kind == emu::CommandKind::XdataRead && v.controls[i].command.address == 0x32;
    return n;
  };
  bool held = false;
  ztlog::set_observer([&](spdlog::level::level_enum, const std::string& text) {
    if (text != "device 0 change from WAIT_MONITOR to RUNNING state ") return;
    held = adapter_->wait_until([&](const emu::EmulatedAdapter::View& v) { return status_reads(v) >= 2; }, 5s);
  });
  display_info_t info{};
  device_->UpdateDisplay(&info);
  ztlog::set_observer({});
  ASSERT_TRUE(held) << "the adapter thread made no passes";

  EXPECT_EQ(device_->state(), DEVICE_RUNNING);
  EXPECT_TRUE(WireSteps(ControlsSinceMark()).empty());
  EXPECT_TRUE(BulksSinceMark().empty());
  EXPECT_FALSE(device_->m_reconfigure.load());
  EXPECT_EQ(device_->m_queue.workers[0].status.load(), WORKER_FREE);
}

// An output above the adapter's maximum is refused: the previous mode stays and nothing is
// reprogrammed, while the new screen size is already stored.
TEST_F(OutputModeDevice, TooBigOutputKeepsThePreviousMode) {
  ASSERT_NO_FATAL_FAILURE(BringUpHere(MonitorWith({Timing(1920, 1080), Timing(1280, 720)})));
  device_->StartDisplay(1280, 720, 6000);
  device_->m_reconfigure = false;  // as if the adapter thread had reprogrammed
  device_->m_max_output_width = 1280;
  device_->m_max_output_height = 720;

  device_->StartDisplay(1920, 1080, 6000);
  EXPECT_EQ(log_.count("device 0 too big resolution 1920 x 1080"), 1);
  EXPECT_FALSE(device_->m_reconfigure.load());
  EXPECT_EQ(device_->m_output_width, 1280);
  EXPECT_EQ(device_->m_output_height, 720);
  EXPECT_EQ(device_->vic, 79);
  EXPECT_EQ(device_->m_input_width, 1920);
  EXPECT_EQ(device_->m_input_height, 1080);
}

}  // namespace
}  // namespace queue_test
