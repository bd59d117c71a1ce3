// One adapter object of type `Device` opened on one emulated adapter, through the real
// libusb; the shared set-up of the driver's fixtures.
//
// Order, as umockdev needs it: the bus (testbed) first, on the test's main thread before any
// other thread exists; then the adapter is plugged, our own libusb context is created and
// the device is found in its list; the adapter object comes last. Teardown runs in the
// reverse order, the libusb context ending before the bus.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>

#include "adapter_bus.h"
#include "os_adapter/Thread.h"

namespace devdrv_test {

template <typename Device>
class AdapterObjectFixture : public testing::Test {
 protected:
  void SetUp() override { bus_ = std::make_unique<emu::AdapterBus>(); }

  void TearDown() override {
    device_.reset();
    if (usb_device_ != nullptr) libusb_unref_device(usb_device_);
    usb_device_ = nullptr;
    if (ctx_ != nullptr) libusb_exit(ctx_);
    ctx_ = nullptr;
    bus_.reset();
  }

  // Plugs an adapter and builds the object in slot 0 without starting it.
  void Plug(const emu::AdapterConfig& config) {
    adapter_ = bus_->plug(config);
    ASSERT_EQ(libusb_init(&ctx_), 0);
    usb_device_ = emu::find_device(ctx_, *adapter_);
    ASSERT_NE(usb_device_, nullptr);
    device_ = Thread::create<Device>(0);
  }

  std::unique_ptr<emu::AdapterBus> bus_;
  std::shared_ptr<emu::EmulatedAdapter> adapter_;
  libusb_context* ctx_ = nullptr;
  libusb_device* usb_device_ = nullptr;
  std::unique_ptr<Device> device_;
};

}  // namespace devdrv_test
