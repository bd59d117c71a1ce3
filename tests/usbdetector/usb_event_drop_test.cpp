// The hot-plug callbacks with 64 events pending: the new event is dropped with a line, the
// device reference it took is released at once, and the 64 waiting events stay as they
// were.
//
// libusb has no way to read a device's reference count, so this executable counts the
// references taken and released on one watched device by standing in front of
// libusb_ref_device and libusb_unref_device: the driver's code linked into it calls these
// definitions, which forward to libusb's own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <memory>

#include "adapter_bus.h"
#include "support/log_capture.h"
#include "usbdetector/usbdetect.h"

namespace {

std::atomic<libusb_device*> g_watched{nullptr};
std::atomic<int> g_refs{0};
std::atomic<int> g_unrefs{0};

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  static const auto real = next_definition<libusb_device* (*)(libusb_device*)>("libusb_ref_device");
  if (dev != nullptr && dev == g_watched.load()) ++g_refs;
  return real(dev);
}

extern "C" void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  static const auto real = next_definition<void (*)(libusb_device*)>("libusb_unref_device");
  if (dev != nullptr && dev == g_watched.load()) ++g_unrefs;
  real(dev);
}

namespace {

TEST(HotplugRing, EventFindingTheRingFullIsDroppedAndItsReferenceReleased) {
  auto bus = std::make_unique<emu::AdapterBus>();
  auto adapter = bus->plug({});
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device* device = emu::find_device(ctx, *adapter);
  ASSERT_NE(device, nullptr);
  testing_support::LogCapture log;
  ASSERT_EQ(usb_event_ring().pending(), 0u);
  g_watched = device;

  for (uint32_t i = 0; i < UsbEventRing::kSize; ++i)
    hotplug_callback(ctx, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, nullptr);
  EXPECT_EQ(usb_event_ring().pending(), 64u);
  EXPECT_EQ(g_refs.load(), 64);
  EXPECT_EQ(g_unrefs.load(), 0);
  EXPECT_EQ(log.count_containing("dropped"), 0);

  // The 65th: a departure, which must not overwrite the oldest arrival.
  hotplug_callback_detach(ctx, device, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, nullptr);
  EXPECT_EQ(usb_event_ring().pending(), 64u);
  EXPECT_EQ(g_refs.load(), 65);
  EXPECT_EQ(g_unrefs.load(), 1);
  ASSERT_EQ(log.count("hotplug event 1 dropped: 64 events pending"), 1);
  for (const testing_support::LogLine& line : log.lines()) {
    if (line.text == "hotplug event 1 dropped: 64 events pending") {
      EXPECT_EQ(line.level, spdlog::level::err);
    }
  }
  EXPECT_FALSE(usb_departure_pending());

  // Without a device manager the drain only releases what each entry holds.
  EXPECT_EQ(handle_usb_events(), 0);
  EXPECT_EQ(usb_event_ring().pending(), 0u);
  EXPECT_EQ(g_unrefs.load(), 65);

  // Room again: the next event is stored.
  hotplug_callback_detach(ctx, device, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, nullptr);
  EXPECT_EQ(usb_event_ring().pending(), 1u);
  EXPECT_TRUE(usb_departure_pending());
  EXPECT_EQ(handle_usb_events(), 0);
  EXPECT_EQ(g_refs.load(), g_unrefs.load());

  g_watched = nullptr;
  libusb_unref_device(device);
  libusb_exit(ctx);
  bus.reset();
}

}  // namespace
