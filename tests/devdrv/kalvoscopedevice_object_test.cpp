// The adapter object: opening, state changes and their log lines, teardown order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "device_fixture.h"

namespace devdrv_test {
namespace {

using namespace std::chrono_literals;

// Checks the life of a KalvoscopeDevice from creation to destruction: opening, state changes, what
// those changes reset and what they log. Most tests plug an emulated adapter, start the device,
// drive update_state or a transfer, and compare the captured log, often as a whole list so that
// order counts too. The state ties the cases together: a successful start moves it from NULL to
// START, a failed transfer to ERROR, and destruction back to NULL. The last test does without an
// adapter.
TEST(DeviceStateNames, InValueOrder) {
  const char* names[] = {"NULL", "START", "WAIT_HPD", "WAIT_MONITOR", "RUNNING", "WAIT_REMOVE", "ERROR"};
  // The table index is the state's numeric value, so reordering the states without the names fails
  // here.
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(device_state_name(i), names[i]);
  // One past the last state and one below the first must both give a fallback name, not read
  // outside the name table.
  EXPECT_STREQ(device_state_name(7), "UNKNOWN");
  EXPECT_STREQ(device_state_name(-1), "UNKNOWN");
}

TEST_F(DeviceFixture, StartOpensTheAdapterAndEntersStart) {
  emu::AdapterConfig config;
  config.speed = emu::UsbSpeed::Super;
  Plug(config);
  // check_dev matches only a device that has been opened, so the same pointer is refused here and
  // accepted after start. A null pointer is refused even then.
  EXPECT_FALSE(device_->check_dev(usb_device_));  // not opened yet
  ASSERT_EQ(device_->start(usb_device_), 0);
  EXPECT_EQ(device_->state(), DEVICE_START);
  EXPECT_EQ(device_->m_speed, LIBUSB_SPEED_SUPER);
  EXPECT_TRUE(device_->isActive());
  EXPECT_TRUE(device_->check_dev(usb_device_));
  EXPECT_FALSE(device_->check_dev(nullptr));
  EXPECT_EQ(device_->get_display_id(), 0u);
  EXPECT_EQ(device_->m_custom_state, 0);
  EXPECT_EQ(device_->m_custom_count, 0);
  EXPECT_TRUE(adapter_->wait_for_open_handles(1, 2000ms));
  EXPECT_EQ(log_.count("device 0 change from NULL to START state "), 1);
}

TEST_F(DeviceFixture, HighSpeedAdapterReportsItsSpeed) {
  PlugAndStart({});
  EXPECT_EQ(device_->m_speed, LIBUSB_SPEED_HIGH);
}

TEST_F(DeviceFixture, StartOnAnUnpluggedAdapterFails) {
  Plug({});
  // The device pointer was obtained before the unplug, so start gets a pointer but cannot open it.
  // The state must stay NULL and check_dev must not match afterwards.
  bus_->unplug(*adapter_);
  EXPECT_EQ(device_->start(usb_device_), -3);
  EXPECT_EQ(device_->state(), DEVICE_NULL);
  EXPECT_EQ(log_.count("device 0 Error opening device"), 1);
  EXPECT_FALSE(device_->check_dev(usb_device_));
}

TEST_F(DeviceFixture, TeardownClosesTheAdapterInOrder) {
  PlugAndStart({});
  ASSERT_TRUE(adapter_->wait_for_open_handles(1, 2000ms));
  // Leaves START first, so the teardown line has to name the state the device was really in.
  device_->update_state(DEVICE_WAIT_HPD);
  log_.clear();
  device_.reset();
  EXPECT_TRUE(adapter_->wait_for_open_handles(0, 2000ms));
  // The whole list is compared: the exit line, the change to NULL, the pool release and the final
  // line must come in this order, with nothing in between.
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"device 0 exit...",
                                                    "device 0 change from WAIT_HPD to NULL state ",
                                                    "device 0 pool_uninit", "device 0 device terminated"}));
}

TEST_F(DeviceFixture, UpdateStateLogsOnlyRealChanges) {
  PlugAndStart({});
  log_.clear();
  // START to START is no change and must log nothing.
  device_->update_state(DEVICE_START);
  EXPECT_TRUE(log_.texts().empty());
  device_->update_state(DEVICE_WAIT_HPD);
  device_->update_state(DEVICE_WAIT_MONITOR);
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"device 0 change from START to WAIT_HPD state ",
                                                    "device 0 change from WAIT_HPD to WAIT_MONITOR state "}));
  for (const auto& line : log_.lines()) EXPECT_EQ(line.level, spdlog::level::info);
}

TEST_F(DeviceFixture, EnteringRunningForgetsTheOutputMode) {
  PlugAndStart({});
  // RUNNING is entered from another state, because the reset belongs to the change and not to the
  // call.
  device_->update_state(DEVICE_WAIT_MONITOR);
  // Gives every field a non-zero value, so a field found at zero later was cleared by
  // update_state. It is used twice: before entering RUNNING and again while already there.
  auto set_mode = [this] {
    device_->m_input_width = 1440;
    device_->m_input_height = 900;
    device_->m_image_width = 1920;
    device_->m_image_height = 1200;
    device_->m_output_width = 1920;
    device_->m_output_height = 1200;
    device_->vic = 16;
    device_->m_last_send_ms = 12345;
    device_->m_reconfigure = true;
    // Multiplication binds tighter than the shift: 1920 * 1200 = 2304000, and shifted right by 5
    // that is 72000.
    device_->m_level_unit = 1920 * 1200 >> 5;
    device_->m_encoding_mode = 3;
    device_->m_jpeg_quality = 75;
  };
  set_mode();
  device_->update_state(DEVICE_RUNNING);
  EXPECT_EQ(device_->m_input_width, 0);
  EXPECT_EQ(device_->m_input_height, 0);
  EXPECT_EQ(device_->m_image_width, 0);
  EXPECT_EQ(device_->m_image_height, 0);
  EXPECT_EQ(device_->m_output_width, 0);
  EXPECT_EQ(device_->m_output_height, 0);
  EXPECT_EQ(device_->vic, 0);
  EXPECT_EQ(device_->m_last_send_ms, 0);
  EXPECT_FALSE(device_->m_reconfigure.load());
  // The level unit, the encoding mode and the quality stay.
  EXPECT_EQ(device_->m_level_unit, 1920 * 1200 >> 5);
  EXPECT_EQ(device_->m_encoding_mode, 3);
  EXPECT_EQ(device_->m_jpeg_quality, 75);

  // Already running: nothing is cleared again.
  set_mode();
  device_->update_state(DEVICE_RUNNING);
  EXPECT_EQ(device_->m_output_width, 1920);
  EXPECT_EQ(device_->vic, 16);
  EXPECT_TRUE(device_->m_reconfigure.load());
}

// ERROR is sticky. The fault hits only the first transfer; the poll and the function call after it
// succeed and return normal results, yet neither brings the state back. Callers must therefore
// check the state as well as the return value.
TEST_F(DeviceFixture, ErrorStateSurvivesLaterSuccess) {
  PlugAndStart({});
  adapter_->add_control_fault(Fault(emu::ControlFault::Fail));
  EXPECT_EQ(device_->xdata_write(0x7F07, 0), LIBUSB_ERROR_IO);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
  EXPECT_EQ(device_->hpd_exist(), 1);
  EXPECT_EQ(device_->set_start_trans(0), 0);
  EXPECT_EQ(device_->state(), DEVICE_ERROR);
}

TEST(DeviceWithoutAdapter, DestroyedWithoutStart) {
  testing_support::LogCapture log;
  // The number given to create is the one shown in the log lines. The pool is set up here, before
  // any start, which is why destruction releases it even for a device that never opened an
  // adapter.
  auto device = Thread::create<KalvoscopeDevice>(4);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"device 4 pool_init"});
  log.clear();
  EXPECT_EQ(device->state(), DEVICE_NULL);
  EXPECT_FALSE(device->isActive());
  device.reset();
  // Already "NULL": no state line.
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"device 4 exit...", "device 4 pool_uninit", "device 4 device terminated"}));
}

}  // namespace
}  // namespace devdrv_test
