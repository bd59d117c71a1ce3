// The host's side in the emulator's own tests: the bus of emulated adapters, a libusb
// context after it, and the register protocol spelled out with plain libusb calls.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "adapter_bus.h"

namespace emu_test {

// An open adapter, spoken to in one report form. Results are 0 or a negative libusb error.
struct Host {
  libusb_device_handle* handle = nullptr;
  int form = 8;

  int set(const std::array<uint8_t, 8>& payload, unsigned timeout_ms = 1000);
  // The reply's payload; `length` receives the bytes the GET returned (report bytes).
  int get(std::array<uint8_t, 8>& payload, int* length = nullptr, unsigned timeout_ms = 1000);
  int xdata_read(uint16_t address, std::array<uint8_t, 4>& out);
  int xdata_write(uint16_t address, std::span<const uint8_t> bytes);  // 0x11-0x15, 5 a step
  int xdata_write_byte(uint16_t address, uint8_t value);              // 0xB6
  int sfr_read(uint8_t reg, uint8_t& value);
  int sfr_write(uint8_t reg, uint8_t value);
  int flash_read(uint32_t address, std::array<uint8_t, 8>& out);
  int flash_access();  // 0xF4
  int function(uint8_t function, std::array<uint8_t, 6> args);
  int bulk(std::span<const uint8_t> data, unsigned timeout_ms = 3000, int* sent = nullptr);
};

// The bus first, libusb after it (and libusb ended first): the order the emulator needs.
class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens the adapter once libusb lists it and claims interface 3, automatic kernel-driver
  // detach on.
  Host open(const emu::EmulatedAdapter& adapter, int form = 8);
  void close(Host& host);
  // Runs libusb's event handling until `done` or the time-out; returns `done()`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  emu::AdapterBus bus;
  libusb_context* ctx = nullptr;

 private:
  std::vector<libusb_device_handle*> handles_;
};

}  // namespace emu_test
