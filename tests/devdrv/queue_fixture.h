// An adapter object on one emulated adapter, through the real libusb, with its real adapter
// thread held at a gate until the test opens it, and the test in the producer's seat of the
// package queue.
//
// Two ways up to "RUNNING":
// - RunThread(): the gate opens at once; the adapter thread initialises the adapter and
//   reads its monitor; the test's thread, playing the main thread, creates the virtual
//   display (UpdateDisplay).
// - BringUpHere(): the gate stays shut; the test's thread plays the adapter thread for the
//   initialisation and the monitor description, then the main thread for the display. The
//   test can then set the adapter up as a later pass would find it and OpenGate(), or call
//   the adapter thread's operations itself and read their results.
//
// Order, as umockdev needs it: the bus first, on the test's main thread before any other
// thread exists; our own libusb context; the object last. Teardown in reverse, libusb_exit
// before the bus goes.
#pragma once

#include <dispatch/dispatch.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_bus.h"
#include "adapter_object_fixture.h"
#include "common/devdrv/kalvoscopedevice.h"
#include "common/statistic/statistic.h"
#include "os_adapter/display_lock.h"
#include "os_adapter/os_adapter.h"
#include "records.h"
#include "simmac/simmac.h"
#include "support/log_capture.h"

namespace queue_test {

using namespace std::chrono_literals;

// The real adapter thread, entered only once the test opens the gate.
class GatedDevice : public KalvoscopeDevice {
 public:
  using KalvoscopeDevice::KalvoscopeDevice;
  ~GatedDevice() override {
    // The gate is this object's: the worker must be gone before it is.
    terminate();
    wait();
  }
  void OpenGate() { gate_.store(true); }
  void execute() override {
    while (!gate_.load() && !isTerminating()) osfree_msleep(1);
    if (isTerminating()) {
      suspend();
      return;
    }
    KalvoscopeDevice::execute();
  }

 private:
  std::atomic<bool> gate_{false};
};

// Tests `condition` every millisecond until it holds or `timeout` passes.
template <typename Condition>
bool PollUntil(Condition&& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A block package: 8-byte header with the rectangle's 12-bit x, y, w, h fields, w x h UYVY
// pixels all `fill` (never 0xFF, which would read as a marker), 8-byte trailer. The markers
// tell a JPEG-capable chip (FF 02 / FF C2) from the others (FF 00 / FF C0).
inline std::vector<uint8_t> BlockPackage(int x, int y, int w, int h, bool jpeg_chip, uint8_t fill = 0x80) {
  std::vector<uint8_t> p = {0xFF,
                            static_cast<uint8_t>(jpeg_chip ? 0x02 : 0x00),
                            static_cast<uint8_t>(x >> 4),
                            static_cast<uint8_t>((x & 0x0F) << 4 | (y >> 8 & 0x0F)),
                            static_cast<uint8_t>(y),
                            static_cast<uint8_t>(w >> 4),
                            static_cast<uint8_t>((w & 0x0F) << 4 | (h >> 8 & 0x0F)),
                            static_cast<uint8_t>(h)};
  p.insert(p.end(), static_cast<size_t>(w) * h * 2, fill);
  p.insert(p.end(), {0xFF, static_cast<uint8_t>(jpeg_chip ? 0xC2 : 0xC0), 0, 0, 0, 0, 0, 0});
  return p;
}

// What the package builder does with a slot: claims the slot pool_get_free_worker names
// (marked 1), writes the package, and hands it over with the output size it was built for
// (marked 2, counted) unless a clearing came since the claim, then wakes the adapter thread.
// The slot, or pool_get_free_worker's negative result; -3 when a clearing took the slot.
inline int Publish(KalvoscopeDevice& device, const std::vector<uint8_t>& package, int width, int height) {
  const int slot = device.pool_get_free_worker();
  if (slot < 0) return slot;
  display_worker_t& worker = device.m_queue.workers[slot];
  if (worker.status.load() != WORKER_FILLING) return -3;
  if (!package.empty()) std::memcpy(worker.data, package.data(), package.size());
  if (!device.m_queue.publish(&device.m_claim, static_cast<int32_t>(package.size()), width, height)) return -3;
  dispatch_semaphore_signal(device.m_wake_semaphore);
  return slot;
}

// The set-up transfers of the wire in a readable form: device functions by name and
// arguments, and the writes of the timing upload at XDATA 0x7F0C merged into one step.
// Reads (busy waits, status polls) and other register writes are left out.
inline std::vector<std::string> WireSteps(const std::vector<emu::ControlRecord>& records,
                                          std::vector<uint8_t>* uploaded = nullptr) {
  std::vector<std::string> steps;
  int upload_bytes = 0;
  auto flush_upload = [&] {
    if (upload_bytes > 0) steps.push_back(fmt::format("upload 0x7F0C {} bytes", upload_bytes));
    upload_bytes = 0;
  };
  for (const emu::ControlRecord& r : records) {
    if (!r.is_report || r.direction != emu::ReportDirection::Set) continue;
    const emu::Command& c = r.command;
    const bool upload = c.kind == emu::CommandKind::XdataWrite && c.address >= emu::reg::kTimingUpload &&
                        c.address < emu::reg::kTimingUpload + emu::WireTiming::kSize;
    if (!upload) flush_upload();
    const char* failed = r.outcome == emu::Outcome::Completed ? "" : " (failed)";
    if (upload) {
      upload_bytes += c.length;
      if (uploaded) uploaded->insert(uploaded->end(), c.bytes.begin(), c.bytes.begin() + c.length);
      continue;
    }
    if (c.kind != emu::CommandKind::DeviceFunction) continue;
    const auto& a = c.bytes;
    switch (c.function) {
      case emu::fn::kVideoIn:
        steps.push_back(fmt::format("video_in {}x{} colour 0x{:02x} extra {}{}", a[0] << 8 | a[1], a[2] << 8 | a[3],
                                    a[4], a[5], failed));
        break;
      case emu::fn::kVideoOut:
        steps.push_back(fmt::format("video_out vic {} colour {} {}x{}{}", a[0], a[1], a[2] << 8 | a[3],
                                    a[4] << 8 | a[5], failed));
        break;
      case emu::fn::kTransferMode: steps.push_back(fmt::format("transfer_mode {}{}", a[0], failed)); break;
      case emu::fn::kStartTransfer: steps.push_back(fmt::format("start_trans {}{}", a[0], failed)); break;
      case emu::fn::kVideoOn: steps.push_back(fmt::format("video_on {}{}", a[0], failed)); break;
      case emu::fn::kPower: steps.push_back(fmt::format("power {}{}", a[0], failed)); break;
      default: steps.push_back(fmt::format("function 0x{:02x}{}", c.function, failed)); break;
    }
  }
  flush_upload();
  return steps;
}

// Non-empty packages on the wire from position `from` of the adapter's bulk records.
inline std::vector<emu::BulkRecord> Packages(const std::vector<emu::BulkRecord>& bulks, size_t from = 0) {
  std::vector<emu::BulkRecord> out;
  for (size_t i = from; i < bulks.size(); ++i)
    if (!bulks[i].zero_length() || bulks[i].outcome != emu::Outcome::Completed) out.push_back(bulks[i]);
  return out;
}

// A detailed timing of `w` x `h` at 60 Hz with the blanking of the matching supported mode.
inline emu::DetailedTiming Timing(int w, int h) {
  emu::DetailedTiming t;  // 1920 x 1080 by default
  if (w == 1280 && h == 720) {
    t.clock_10khz = 7425;
    t.hactive = 1280, t.hblank = 370, t.hfront = 110, t.hsync = 40;
    t.vactive = 720, t.vblank = 30, t.vfront = 5, t.vsync = 5;
  } else if (w == 1680 && h == 1050) {
    t.clock_10khz = 14625;
    t.hactive = 1680, t.hblank = 560, t.hfront = 104, t.hsync = 176;
    t.vactive = 1050, t.vblank = 39, t.vfront = 3, t.vsync = 6;
  }
  return t;
}

// A monitor offering these timings, the first one preferred.
inline std::vector<uint8_t> MonitorEdid(const std::vector<emu::DetailedTiming>& timings) {
  emu::EdidContent monitor;
  monitor.timings = timings;
  return emu::build_edid(monitor);
}

class QueueFixture : public devdrv_test::AdapterObjectFixture<GatedDevice> {
 protected:
  void SetUp() override {
    // The counters live for the process (one test case per process).
    static ZTStatistic* const stat = new ZTStatistic();
    stat_ = stat;
    stat_->stat_clear_all();
    simmac::reset_to_default();
    osfree_init_display_lock();
    AdapterObjectFixture::SetUp();
  }

  void CreateDisplay() {
    display_info_t info{};
    ASSERT_TRUE(device_->UpdateDisplay(&info));
    ASSERT_EQ(device_->state(), DEVICE_RUNNING);
  }

  // Through the real adapter thread to "RUNNING".
  void RunThread(const emu::AdapterConfig& config) {
    ASSERT_NO_FATAL_FAILURE(Plug(config));
    device_->OpenGate();
    ASSERT_EQ(device_->start(usb_device_), 0);
    ASSERT_TRUE(PollUntil([&] { return device_->state() == DEVICE_WAIT_MONITOR; }, 10s))
        << device_state_name(device_->state());
    ASSERT_NO_FATAL_FAILURE(CreateDisplay());
  }

  // To "RUNNING" with the gate shut: this thread initialises the adapter and reads its
  // monitor as the adapter thread would.
  void BringUpHere(const emu::AdapterConfig& config) {
    ASSERT_NO_FATAL_FAILURE(Plug(config));
    ASSERT_EQ(device_->start(usb_device_), 0);
    ASSERT_EQ(device_->init(), 0);
    ASSERT_EQ(device_->state(), DEVICE_WAIT_HPD);
    ASSERT_EQ(device_->hpd_exist(), 1);
    device_->edid_query();
    ASSERT_EQ(device_->state(), DEVICE_WAIT_MONITOR);
    ASSERT_NO_FATAL_FAILURE(CreateDisplay());
  }

  // Running adapter thread: asks for the output mode and waits until the adapter thread has
  // reprogrammed the adapter (transfer started again, request taken).
  void StartStreaming(int width, int height, int refresh = 6000) {
    device_->StartDisplay(width, height, refresh);
    ASSERT_TRUE(PollUntil([&] { return !device_->m_reconfigure.load() && adapter_->state().transfer_started; }, 10s));
  }

  // Waits until `n` packages (non-empty bulk transfers) have reached the adapter.
  bool WaitPackages(int n, std::chrono::milliseconds timeout = 10s) const {
    return adapter_->wait_for_packages(n, timeout);
  }

  // Transcript positions, to look at what came after a point; the log starts again there.
  void Mark() {
    log_.clear();
    control_mark_ = adapter_->controls().size();
    bulk_mark_ = adapter_->bulks().size();
  }
  std::vector<emu::ControlRecord> ControlsSinceMark() const {
    auto all = adapter_->controls();
    return std::vector<emu::ControlRecord>(all.begin() + static_cast<long>(control_mark_), all.end());
  }
  std::vector<emu::BulkRecord> BulksSinceMark() const {
    auto all = adapter_->bulks();
    return std::vector<emu::BulkRecord>(all.begin() + static_cast<long>(bulk_mark_), all.end());
  }

  bool JpegChip() const { return adapter_->chip().jpeg; }

  testing_support::LogCapture log_;
  ZTStatistic* stat_ = nullptr;
  size_t control_mark_ = 0, bulk_mark_ = 0;
};

}  // namespace queue_test
