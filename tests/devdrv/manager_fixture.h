// The device manager with real adapter threads on emulated adapters, through the real
// libusb, and optionally the hot-plug detector of a running job.
//
// Order, as umockdev needs it: the bus (testbed) first, on the test's main thread before
// any other thread exists; then the manager (libusb_init) and the detector. Teardown runs
// in the reverse order: detector, manager (every adapter object, then libusb_exit), bus.
// The test's own thread plays the service's main thread: it drains the hot-plug ring and
// runs the display rebuild.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter_bus.h"
#include "common/devdrv/displaymanage.h"
#include "common/devdrv/kalvoscopedevice.h"
#include "os_adapter/display_lock.h"
#include "os_adapter/os_adapter.h"
#include "records.h"
#include "simmac/simmac.h"
#include "support/log_capture.h"
#include "usbdetector/usbdetect.h"

namespace manager_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tests `condition` every 2 ms until it holds or `timeout` passes; whether it holds.
template <typename Condition>
bool poll_until(Condition&& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

inline int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

constexpr uint16_t kStatusRegister = 0x32;  // bit 0: monitor present

// One monitor-present read as the adapter answered it.
struct StatusRead {
  uint64_t seq;
  uint8_t status;
  bool present() const { return (status & 1) != 0; }
};

// Every completed read of the status byte, in order.
inline std::vector<StatusRead> status_reads(const emu::EmulatedAdapter& adapter) {
  std::vector<StatusRead> out;
  for (const emu::ControlRecord& r : adapter.controls()) {
    if (r.is_report && r.direction == emu::ReportDirection::Get && r.outcome == emu::Outcome::Completed &&
        r.command.kind == emu::CommandKind::XdataRead && r.command.address == kStatusRegister)
      out.push_back({r.seq, r.payload()[3]});
  }
  return out;
}

// Completed one-byte writes to `address`, in order: (seq, value).
inline std::vector<std::pair<uint64_t, uint8_t>> xdata_writes(const emu::EmulatedAdapter& adapter,
                                                             uint16_t address) {
  std::vector<std::pair<uint64_t, uint8_t>> out;
  for (const emu::ControlRecord& r : adapter.controls()) {
    if (r.is_report && r.direction == emu::ReportDirection::Set && r.outcome == emu::Outcome::Completed &&
        r.command.kind == emu::CommandKind::XdataWrite && r.command.address == address)
      out.push_back({r.seq, r.command.bytes[0]});
  }
  return out;
}

// The SET that asks for a one-byte-address XDATA read of `address`.
inline std::function<bool(const emu::ControlRecord&)> read_request_of(uint16_t address) {
  return [address](const emu::ControlRecord& r) {
    return r.direction == emu::ReportDirection::Set && r.command.kind == emu::CommandKind::XdataRead &&
           r.command.address == address;
  };
}

inline std::function<bool(const emu::ControlRecord&)> write_of(uint16_t address) {
  return [address](const emu::ControlRecord& r) {
    return r.direction == emu::ReportDirection::Set && r.command.kind == emu::CommandKind::XdataWrite &&
           r.command.address == address;
  };
}

inline emu::ControlFaultPlan failing(std::function<bool(const emu::ControlRecord&)> match, int after = 0) {
  emu::ControlFaultPlan plan;
  plan.kind = emu::ControlFault::Fail;
  plan.after = after;
  plan.match = std::move(match);
  return plan;
}

// A monitor whose only timing is 1280 x 1024 at 60 Hz (VESA, 108 MHz), named "SECOND VIEW".
inline std::vector<uint8_t> second_monitor_edid() {
  emu::EdidContent monitor;
  emu::DetailedTiming t;
  t.clock_10khz = 10800;
  t.hactive = 1280;
  t.hblank = 408;
  t.hfront = 48;
  t.hsync = 112;
  t.vactive = 1024;
  t.vblank = 42;
  t.vfront = 1;
  t.vsync = 3;
  t.width_mm = 376;
  t.height_mm = 301;
  monitor.timings = {t};
  monitor.name = "SECOND VIEW";
  monitor.product = 0x0002;
  return emu::build_edid(monitor);
}

inline emu::AdapterConfig adapter_config(emu::Chip chip = emu::Chip::N2, bool monitor = true) {
  emu::AdapterConfig config;
  config.chip = chip;
  config.monitor = monitor;
  return config;
}

class ManagerFixture : public testing::Test {
 protected:
  void SetUp() override {
    simmac::reset_to_default();  // macOS 14 unless a case sets another version
    forget_os_version_for_tests();  // read again: an earlier case may have cached another
    osfree_init_display_lock();
    bus_ = std::make_unique<emu::AdapterBus>();
  }

  void TearDown() override {
    detector_.reset();
    manager_.reset();
    bus_.reset();
  }

  void StartManager() {
    manager_ = std::make_unique<DisplayManager>();
    ASSERT_EQ(manager_->start(), 0);
    ASSERT_EQ(DisplayManager::getInstance(), manager_.get());
  }

  // Registers the hot-plug callbacks (adapters already plugged are reported at once, on
  // this thread); `resume` lets the worker pump libusb's events.
  void StartDetector(bool resume = true) {
    detector_ = Thread::create<USBDetector>(manager_.get());
    ASSERT_TRUE(detector_->is_ready());
    if (resume) detector_->resume();
  }

  // The service's main thread: drains the hot-plug ring until `condition` holds.
  template <typename Condition>
  bool PumpUntil(Condition&& condition, std::chrono::milliseconds timeout = 10s) {
    return poll_until(
        [&] {
          handle_usb_events();
          return condition();
        },
        timeout);
  }

  KalvoscopeDevice* Slot(int slot) const { return manager_->device_in_slot(slot); }

  int OccupiedSlots() const {
    int n = 0;
    for (int i = 0; i < DisplayManager::kSlots; ++i) n += Slot(i) != nullptr;
    return n;
  }

  // The slot whose adapter object drives `adapter`, or -1.
  int SlotOf(const emu::EmulatedAdapter& adapter) const {
    for (int i = 0; i < DisplayManager::kSlots; ++i) {
      const KalvoscopeDevice* d = Slot(i);
      if (d && d->m_usb_device && libusb_get_bus_number(d->m_usb_device) == adapter.bus_number() &&
          libusb_get_device_address(d->m_usb_device) == adapter.device_address())
        return i;
    }
    return -1;
  }

  // Waits until the slot's adapter is in `state` and the change to it is in the log: the
  // adapter thread writes "device N change from A to B state " just after the state itself,
  // so a test that reads the log after the state would otherwise race that line. The newest
  // such line of the slot must name `state` (none at all: the log was cleared since).
  bool WaitState(int slot, DeviceState_e state, std::chrono::milliseconds timeout = 10s) const {
    const std::string prefix = "device " + std::to_string(slot) + " change from ";
    const std::string arrival = std::string(" to ") + device_state_name(state) + " state ";
    return poll_until(
        [&] {
          if (Slot(slot) == nullptr || Slot(slot)->state() != state) return false;
          const std::vector<testing_support::LogLine> lines = log_.lines();
          for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->text.rfind(prefix, 0) != 0) continue;
            return line->text.size() >= arrival.size() &&
                   line->text.compare(line->text.size() - arrival.size(), arrival.size(), arrival) == 0;
          }
          return true;
        },
        timeout);
  }

  // Without a detector: puts a plugged adapter into the manager as an attach event would.
  int AddDevice(const emu::EmulatedAdapter& adapter) {
    libusb_device* device = nullptr;
    // An adapter plugged after libusb_init reaches the device list through libusb's udev
    // monitor a moment later.
    poll_until([&] { return (device = emu::find_device(manager_->get_usb_context(), adapter)) != nullptr; },
               5s);
    if (device == nullptr) {
      ADD_FAILURE() << "adapter not listed by libusb";
      return -100;
    }
    const int rc = manager_->add_usbdevice(device);
    libusb_unref_device(device);
    return rc;
  }

  // Plugs an adapter, adds it and waits until its monitor's description is ready.
  int PlugWaiting(const emu::AdapterConfig& config, std::shared_ptr<emu::EmulatedAdapter>* out = nullptr) {
    auto adapter = bus_->plug(config);
    if (out) *out = adapter;
    EXPECT_EQ(AddDevice(*adapter), 0);
    const int slot = SlotOf(*adapter);
    EXPECT_GE(slot, 0);
    if (slot >= 0 && config.monitor) {
      EXPECT_TRUE(WaitState(slot, DEVICE_WAIT_MONITOR)) << "slot " << slot;
    }
    return slot;
  }

  // Every line equal to `text` was written at `level` (and there is one).
  bool LoggedAt(const std::string& text, spdlog::level::level_enum level) const {
    int seen = 0;
    for (const testing_support::LogLine& line : log_.lines()) {
      if (line.text != text) continue;
      if (line.level != level) return false;
      ++seen;
    }
    return seen > 0;
  }

  // Virtual displays in the simulated machine.
  static std::vector<simmac::DisplayState> VirtualDisplays() {
    std::vector<simmac::DisplayState> out;
    for (const simmac::DisplayState& d : simmac::display_list())
      if (d.kind == simmac::DisplayKind::kVirtual) out.push_back(d);
    return out;
  }

  testing_support::LogCapture log_;
  std::unique_ptr<emu::AdapterBus> bus_;
  std::unique_ptr<DisplayManager> manager_;
  std::unique_ptr<USBDetector> detector_;
};

}  // namespace manager_test
