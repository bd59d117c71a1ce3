/*
 * Speaks the adapter's register protocol over libusb and keeps track of the handles a test opens.
 * Register and flash reads take two transfers, a SET with the command and address and then a GET
 * for the reply; if the SET fails, the GET is not sent. The fixture lists each opened handle, so
 * that those a test leaves open are closed before the libusb context ends.
 */
#include "usb_host.h"

#include <algorithm>

namespace emu_test {

namespace {
// A control transfer returns its byte count on success; this folds it to 0 and keeps negative
// errors.
int ok(int r) { return r < 0 ? r : 0; }
}  // namespace

int Host::set(const std::array<uint8_t, 8>& payload, unsigned timeout_ms) {
  std::array<uint8_t, 9> report{0x01};
  // In form 9 the payload follows report ID 0x01; in form 8 it overwrites that byte, and the ninth
  // is not sent.
  std::copy(payload.begin(), payload.end(), report.begin() + (form == 9 ? 1 : 0));
  return ok(libusb_control_transfer(handle, 0x21, 0x09, form == 9 ? 0x0301 : 0x0300, 0,
                                    report.data(), uint16_t(form), timeout_ms));
}

int Host::get(std::array<uint8_t, 8>& payload, int* length, unsigned timeout_ms) {
  std::array<uint8_t, 9> report{};
  const int r = libusb_control_transfer(handle, 0xA1, 0x01, form == 9 ? 0x0301 : 0x0300, 0,
                                        report.data(), uint16_t(form), timeout_ms);
  if (length) *length = r;
  // Bytes the reply did not fill arrive as zeros, and the caller's payload is overwritten even
  // when the transfer failed.
  std::copy_n(report.begin() + (form == 9 ? 1 : 0), 8, payload.begin());
  return ok(r);
}

int Host::xdata_read(uint16_t address, std::array<uint8_t, 4>& out) {
  std::array<uint8_t, 8> p{0xB5, uint8_t(address >> 8), uint8_t(address)};
  if (int r = set(p); r < 0) return r;
  if (int r = get(p); r < 0) return r;
  std::copy_n(p.begin() + 3, 4, out.begin());
  return 0;
}

int Host::xdata_write(uint16_t address, std::span<const uint8_t> bytes) {
  // Twelve bytes at 0x1000 go out as 0x15 at 0x1000, 0x15 at 0x1005 and 0x12 at 0x100A. A failure
  // stops the loop with the earlier steps already sent.
  for (size_t pos = 0; pos < bytes.size(); pos += 5) {
    const size_t n = std::min<size_t>(5, bytes.size() - pos);
    const uint16_t a = uint16_t(address + pos);
    std::array<uint8_t, 8> p{uint8_t(0x10 + n), uint8_t(a >> 8), uint8_t(a)};
    std::copy_n(bytes.begin() + pos, n, p.begin() + 3);
    if (int r = set(p); r < 0) return r;
  }
  return 0;
}

int Host::xdata_write_byte(uint16_t address, uint8_t value) {
  return set({0xB6, uint8_t(address >> 8), uint8_t(address), value});
}

int Host::sfr_read(uint8_t reg, uint8_t& value) {
  std::array<uint8_t, 8> p{0xC5, reg};
  if (int r = set(p); r < 0) return r;
  if (int r = get(p); r < 0) return r;
  value = p[2];
  return 0;
}

int Host::sfr_write(uint8_t reg, uint8_t value) { return set({0xC6, reg, value}); }

int Host::flash_read(uint32_t address, std::array<uint8_t, 8>& out) {
  std::array<uint8_t, 8> p{0xF5, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
  if (int r = set(p); r < 0) return r;
  if (int r = get(p); r < 0) return r;
  // All eight reply bytes are data here; the other reads skip the leading command and address
  // bytes.
  out = p;
  return 0;
}

int Host::flash_access() { return set({0xF4}); }

int Host::function(uint8_t f, std::array<uint8_t, 6> a) {
  return set({0xA6, f, a[0], a[1], a[2], a[3], a[4], a[5]});
}

int Host::bulk(std::span<const uint8_t> data, unsigned timeout_ms, int* sent) {
  int n = 0;
  const int r = libusb_bulk_transfer(handle, 0x04, const_cast<uint8_t*>(data.data()), int(data.size()),
                                     &n, timeout_ms);
  // Set on failure too, so a timed-out transfer can show how much went out.
  if (sent) *sent = n;
  return r;
}

void EmulatorTest::SetUp() { ASSERT_EQ(libusb_init(&ctx), 0); }

void EmulatorTest::TearDown() {
  for (libusb_device_handle* h : handles_) libusb_close(h);
  handles_.clear();
  if (ctx) libusb_exit(ctx);
  ctx = nullptr;
}

Host EmulatorTest::open(const emu::EmulatedAdapter& adapter, int form) {
  Host host;
  host.form = form;
  // An adapter plugged after libusb_init reaches the device list through libusb's udev
  // monitor, which wakes the event handling when it has.
  libusb_device* dev = nullptr;
  pump_until([&] { return (dev = emu::find_device(ctx, adapter)) != nullptr; }, std::chrono::seconds(5));
  EXPECT_NE(dev, nullptr) << "the adapter is not in libusb's device list";
  if (!dev) return host;
  EXPECT_EQ(libusb_open(dev, &host.handle), 0);
  libusb_unref_device(dev);
  if (!host.handle) return host;
  // Listed before the claim, so TearDown closes the handle even when claiming fails.
  handles_.push_back(host.handle);
  libusb_set_auto_detach_kernel_driver(host.handle, 1);
  EXPECT_EQ(libusb_claim_interface(host.handle, 3), 0);
  return host;
}

void EmulatorTest::close(Host& host) {
  // Without this, TearDown would close the handle a second time.
  std::erase(handles_, host.handle);
  libusb_close(host.handle);
  host.handle = nullptr;
}

bool EmulatorTest::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Waiting at most 20 ms at a time lets a condition that changes without a libusb event be
    // noticed.
    timeval tv{0, 20000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }
  return true;
}

}  // namespace emu_test
