// The hot-plug detector against emulated adapters through the real libusb: adapters present
// when the callbacks are registered, plug and unplug between two drains, the detector's
// deletion while its worker waits in libusb, pending events at deletion, and the job's
// start and stop.
#include <gtest/gtest.h>

#include <algorithm>

#include "devdrv/manager_fixture.h"
#include "kalvoscope_main.h"

namespace manager_test {
namespace {

using emu::Chip;

class Detector : public ManagerFixture {
 protected:
  // A job test that failed half-way leaves its objects in the globals.
  void TearDown() override {
    if (g_DisplayManager || g_USBDetector) stop_job();
    ManagerFixture::TearDown();
  }
};

// Registration with ENUMERATE reports the adapters already attached on the registering
// thread, before the worker runs, ordered by product id; one drain creates every object.
TEST_F(Detector, AdaptersPresentAtJobStartAreReportedInProductOrder) {
  auto n2a = bus_->plug(adapter_config(Chip::N2));  // product id 2
  auto e4 = bus_->plug(adapter_config(Chip::E4));   // product id 3
  auto n2b = bus_->plug(adapter_config(Chip::N2));
  auto n1 = bus_->plug(adapter_config(Chip::N1));   // product id 1
  StartManager();
  StartDetector(/*resume=*/false);
  EXPECT_EQ(usb_event_ring().pending(), 4u);
  EXPECT_EQ(log_.count("hotplug_callback_attach"), 4);
  EXPECT_EQ(OccupiedSlots(), 0);

  EXPECT_EQ(handle_usb_events(), 0);
  EXPECT_EQ(usb_event_ring().pending(), 0u);
  EXPECT_EQ(SlotOf(*n1), 0);
  EXPECT_EQ(std::min(SlotOf(*n2a), SlotOf(*n2b)), 1);
  EXPECT_EQ(std::max(SlotOf(*n2a), SlotOf(*n2b)), 2);
  EXPECT_EQ(SlotOf(*e4), 3);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(WaitState(i, DEVICE_WAIT_MONITOR)) << "slot " << i;

  // No pending events: the drain leaves the manager alone.
  log_.clear();
  EXPECT_EQ(handle_usb_events(), 0);
  EXPECT_FALSE(log_.contains("usb plug-out"));
  EXPECT_EQ(log_.count_containing("usb plug-in"), 0);
}

// Plugged in and pulled out between two drains: one drain applies the attach, then the
// detach; the ring's device references keep the device valid for both, and no object stays.
TEST_F(Detector, PlugAndUnplugBetweenTwoDrains) {
  StartManager();
  StartDetector();
  auto adapter = bus_->plug(adapter_config(Chip::N2));
  ASSERT_TRUE(poll_until([] { return usb_event_ring().pending() == 1; }, 5s));
  bus_->unplug(*adapter);
  ASSERT_TRUE(poll_until([] { return usb_event_ring().pending() == 2; }, 5s));
  EXPECT_TRUE(usb_departure_pending());

  log_.clear();
  EXPECT_EQ(handle_usb_events(), 0);
  EXPECT_EQ(usb_event_ring().pending(), 0u);
  const std::vector<std::string> texts = log_.texts();
  const auto plug_in = std::find_if(texts.begin(), texts.end(),
                                    [](const std::string& t) { return t.rfind("usb plug-in dev_addr ", 0) == 0; });
  const auto plug_out = std::find(texts.begin(), texts.end(), "usb plug-out");
  ASSERT_NE(plug_in, texts.end());
  ASSERT_NE(plug_out, texts.end());
  EXPECT_LT(plug_in - texts.begin(), plug_out - texts.begin());
  EXPECT_EQ(OccupiedSlots(), 0);
  EXPECT_EQ(adapter->open_handles(), 0);
}

// Deleting the detector while its worker waits inside libusb_handle_events (which would
// wait a minute for an event): the deregistration wakes it and the destructor returns once
// the worker has left.
TEST_F(Detector, DeletedWhileItsWorkerWaitsInLibusb) {
  StartManager();
  StartDetector();
  // Setup only: give the worker time to go from its start into libusb's event wait.
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  detector_.reset();
  EXPECT_LT(elapsed_ms(start), 5000);
  const std::vector<std::string> texts = log_.texts();
  const auto terminated = std::find(texts.begin(), texts.end(), "usb detector terminate!!!");
  const auto exited = std::find(texts.begin(), texts.end(), "exit usb detector!!!");
  ASSERT_NE(terminated, texts.end());
  ASSERT_NE(exited, texts.end());  // logged before the destructor returned
  EXPECT_LT(terminated - texts.begin(), exited - texts.begin());
}

// Events still pending when the detector goes are discarded with their references; the
// next registration reports the attached adapters again.
TEST_F(Detector, PendingEventsAreDiscardedAndReportedAgainByTheNextDetector) {
  bus_->plug(adapter_config(Chip::N2));
  bus_->plug(adapter_config(Chip::N1));
  StartManager();
  StartDetector(/*resume=*/false);
  ASSERT_EQ(usb_event_ring().pending(), 2u);
  detector_.reset();
  EXPECT_EQ(usb_event_ring().pending(), 0u);
  EXPECT_EQ(handle_usb_events(), 0);
  EXPECT_EQ(OccupiedSlots(), 0);

  StartDetector();
  EXPECT_EQ(usb_event_ring().pending(), 2u);
  ASSERT_TRUE(PumpUntil([&] { return OccupiedSlots() == 2; }));
}

// The job: start_job creates the manager and the detector (the attached adapter is reported
// at once); stop_job deletes the detector, then the manager with every adapter object and
// its display.
TEST_F(Detector, JobStartAndStopCreateAndDeleteInOrder) {
  auto adapter = bus_->plug(adapter_config(Chip::N2));
  ASSERT_EQ(start_job(), 0);
  ASSERT_NE(g_DisplayManager, nullptr);
  ASSERT_NE(g_USBDetector, nullptr);
  EXPECT_EQ(DisplayManager::getInstance(), g_DisplayManager);
  EXPECT_TRUE(g_USBDetector->isActive());
  EXPECT_EQ(usb_event_ring().pending(), 1u);
  handle_usb_events();
  KalvoscopeDevice* device = g_DisplayManager->device_in_slot(0);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(poll_until([&] { return device->state() == DEVICE_WAIT_MONITOR; }, 10s));
  display_info_t info;
  ASSERT_TRUE(device->UpdateDisplay(&info));
  ASSERT_TRUE(simmac::find_display(info.display_id).has_value());
  ASSERT_TRUE(adapter->wait_for_open_handles(1, 2000ms));

  log_.clear();
  stop_job();
  EXPECT_EQ(g_DisplayManager, nullptr);
  EXPECT_EQ(g_USBDetector, nullptr);
  EXPECT_EQ(DisplayManager::getInstance(), nullptr);
  EXPECT_FALSE(simmac::find_display(info.display_id).has_value());
  EXPECT_TRUE(adapter->wait_for_open_handles(0, 2000ms));
  const std::vector<std::string> order = {"Stop Job!",           "usb detector terminate!!!", "exit usb detector!!!",
                                          "Stop DisplayManager", "device 0 exit...",          "device 0 device terminated",
                                          "Bye Display Manager!"};
  std::vector<std::string> seen;
  for (const std::string& t : log_.texts())
    if (std::find(order.begin(), order.end(), t) != order.end()) seen.push_back(t);
  EXPECT_EQ(seen, order);
}

}  // namespace
}  // namespace manager_test
