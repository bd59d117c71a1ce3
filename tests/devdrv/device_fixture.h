// A KalvoscopeDevice opened on one emulated adapter, through the real libusb.
//
// Order, as umockdev needs it: the bus (testbed) first, on the test's main thread before any
// other thread exists; then the adapter is plugged, our own libusb context is created and
// the device is found in its list; the adapter object comes last. Teardown runs in the
// reverse order, the libusb context ending before the bus.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>
#include <vector>

#include "adapter_bus.h"
#include "adapter_object_fixture.h"
#include "common/devdrv/kalvoscopedevice.h"
#include "os_adapter/os_adapter.h"
#include "support/log_capture.h"

namespace devdrv_test {

// An adapter object whose worker only idles, so that the test's own thread alone drives the
// register protocol, the identification and the device functions (the real adapter thread
// would initialise the adapter as soon as it is started).
class IdleWorkerDevice : public KalvoscopeDevice {
 public:
  using KalvoscopeDevice::KalvoscopeDevice;
  ~IdleWorkerDevice() override {
    terminate();
    wait();
  }
  void execute() override {
    while (!isTerminating()) osfree_msleep(2);
    suspend();
  }
};

class DeviceFixture : public AdapterObjectFixture<IdleWorkerDevice> {
 protected:
  // Plugs and starts: the object is in "START" with an open handle.
  void PlugAndStart(const emu::AdapterConfig& config) {
    Plug(config);
    ASSERT_EQ(device_->start(usb_device_), 0);
    ASSERT_EQ(device_->state(), DEVICE_START);
  }

  // Plugs, starts and identifies the chip (clears the transcript's identification reads
  // from the count by remembering where the test's own transfers begin).
  void PlugStartIdentify(const emu::AdapterConfig& config) {
    PlugAndStart(config);
    ASSERT_EQ(device_->read_chip_id(), 0);
    Mark();
  }

  // Transcript entries after the latest Mark().
  void Mark() { mark_ = adapter_->controls().size(); }
  std::vector<emu::ControlRecord> Since() const {
    auto all = adapter_->controls();
    return std::vector<emu::ControlRecord>(all.begin() + static_cast<long>(mark_), all.end());
  }

  testing_support::LogCapture log_;
  size_t mark_ = 0;
};

// A control fault on the adapter's report transfers: `after` matching transfers pass first.
inline emu::ControlFaultPlan Fault(emu::ControlFault kind, int after = 0) {
  emu::ControlFaultPlan plan;
  plan.kind = kind;
  plan.after = after;
  return plan;
}

// The next GET returns only the first `length` bytes of its report.
inline emu::ControlFaultPlan ShortReply(int length) {
  emu::ControlFaultPlan plan = Fault(emu::ControlFault::ShortReply);
  plan.short_length = length;
  return plan;
}

// The payload bytes of a transcript entry as a plain vector (for EXPECT_EQ with a literal).
inline std::vector<uint8_t> Payload(const emu::ControlRecord& r) { return r.payload(); }

// The emulator's commands of the SETs in `records`, in order.
inline std::vector<emu::Command> SetCommands(const std::vector<emu::ControlRecord>& records) {
  std::vector<emu::Command> out;
  for (const auto& r : records)
    if (r.is_report && r.direction == emu::ReportDirection::Set) out.push_back(r.command);
  return out;
}

}  // namespace devdrv_test
