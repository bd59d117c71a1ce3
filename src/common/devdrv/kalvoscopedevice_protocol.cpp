// The register protocol: HID feature reports on the control pipe carrying XDATA, SFR and
// flash accesses, their multi-byte forms and the busy wait of the device functions.
//
// Lock: m_control_lock is held for one SET (a write) or one SET and its GET (a read), never
// across the steps of a multi-byte operation, the 10 ms pauses, logging or update_state.
#include <algorithm>
#include <cstring>

#include "common/devdrv/kalvoscopedevice.h"
#include "common/devdrv/kalvoscopedevice_rules.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

namespace {

constexpr uint8_t kSetRequestType = 0x21;  // host to device, class, interface
constexpr uint8_t kGetRequestType = 0xA1;  // device to host, class, interface
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kGetReport = 0x01;
constexpr unsigned kTimeoutMs = 1000;

constexpr uint8_t kCmdXdataRead = 0xB5;
constexpr uint8_t kCmdXdataWrite = 0xB6;
constexpr uint8_t kCmdXdataWriteN = 0x10;  // + n, n = 1..5
constexpr uint8_t kCmdSfrRead = 0xC5;
constexpr uint8_t kCmdSfrWrite = 0xC6;
constexpr uint8_t kCmdFlashRead = 0xF5;

// The result of a control transfer that moved fewer bytes than asked. libusb has no code of
// its own for it; the I/O error is what a failed transfer of the pipe reports.
constexpr int kShortTransferError = LIBUSB_ERROR_IO;

}  // namespace

int KalvoscopeDevice::control_locked(bool get, uint8_t* report, int length, bool* no_handle) {
  *no_handle = m_handle == nullptr;
  if (*no_handle) return -1;
  return libusb_control_transfer(m_handle, get ? kGetRequestType : kSetRequestType, get ? kGetReport : kSetReport,
                                 devdrv::report_wvalue(m_report_id_mode.load()), 0, report,
                                 static_cast<uint16_t>(length), kTimeoutMs);
}

int KalvoscopeDevice::transfer_outcome(const TransferOutcome& t) {
  if (t.no_handle) return -1;
  if (t.result < 0) {
    transfer_failed(t.result);
    return t.result;
  }
  if (t.result < t.length) {
    // The reply positions a short GET did not fill would still hold the request's bytes
    // (a status of 0, a busy byte read as clear): the transfer failed.
    LOG_ERROR("device %d libusb_control_transfer %s moved %d of %d bytes", m_slot, t.get ? "GET" : "SET",
              t.result, t.length);
    transfer_failed(kShortTransferError);
    return kShortTransferError;
  }
  return 0;
}

void KalvoscopeDevice::transfer_failed(int error) {
  LOG_ERROR("device %d libusb_control_transfer unknown error %d happen, set it to error state",
            m_slot, error);
  update_state(DEVICE_ERROR);
}

int KalvoscopeDevice::single_transfer(bool get, uint8_t* report, int length) {
  TransferOutcome t{get, length};
  {
    std::lock_guard lock(m_control_lock);
    t.result = control_locked(get, report, length, &t.no_handle);
  }
  return transfer_outcome(t);
}

int KalvoscopeDevice::set_report_transfer(uint8_t* report, int length) {
  return single_transfer(false, report, length);
}

int KalvoscopeDevice::get_report_transfer(uint8_t* report, int length) {
  return single_transfer(true, report, length);
}

int KalvoscopeDevice::command(const uint8_t payload[8], uint8_t* reply) {
  uint8_t report[devdrv::kMaxReportSize];
  int offset;
  TransferOutcome t;
  {
    std::lock_guard lock(m_control_lock);
    // The form is read once, so the request and its reply agree on it.
    const bool report_id_mode = m_report_id_mode.load();
    t.length = devdrv::build_report(report_id_mode, payload, report);
    offset = devdrv::payload_offset(report_id_mode);
    t.result = control_locked(false, report, t.length, &t.no_handle);
    // Only a complete request is answered.
    if (t.result == t.length && reply != nullptr) {
      t.get = true;
      t.result = control_locked(true, report, t.length, &t.no_handle);
    }
  }
  const int r = transfer_outcome(t);
  if (r != 0) return r;
  if (reply != nullptr) std::memcpy(reply, report + offset, devdrv::kPayloadSize);
  return 0;
}

int KalvoscopeDevice::xdata_read(int address, uint8_t* value) {
  const uint8_t payload[8] = {kCmdXdataRead, static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address)};
  uint8_t reply[8];
  const int r = command(payload, reply);
  if (r == 0) *value = reply[3];
  return r;
}

int KalvoscopeDevice::xdata_write(int address, uint8_t value) {
  const uint8_t payload[8] = {kCmdXdataWrite, static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address), value};
  return command(payload, nullptr);
}

int KalvoscopeDevice::xdata_modBits(int address, uint8_t value, uint8_t mask) {
  uint8_t old = 0;
  const int r = xdata_read(address, &old);
  if (r != 0) return r;
  return xdata_write(address, static_cast<uint8_t>((old & ~mask) | (value & mask)));
}

int KalvoscopeDevice::xdata_read_length(int address, int length, uint8_t* out) {
  for (int pos = 0; pos < length; pos += 4) {
    const int at = address + pos;
    const uint8_t payload[8] = {kCmdXdataRead, static_cast<uint8_t>(at >> 8),
                                static_cast<uint8_t>(at)};
    uint8_t reply[8];
    const int r = command(payload, reply);
    if (r != 0) return r;
    std::memcpy(out + pos, reply + 3, std::min(4, length - pos));
  }
  return 0;
}

int KalvoscopeDevice::xdata_write_length(int address, int length, const uint8_t* data) {
  LOG_INFO("XdataWriteLength addr 0x%x, len %d, data[0] 0x%02x", address, length,
           length > 0 ? data[0] : 0);
  for (int pos = 0; pos < length; pos += 5) {
    const int n = std::min(5, length - pos);
    const int at = address + pos;
    uint8_t payload[8] = {static_cast<uint8_t>(kCmdXdataWriteN + n),
                          static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)};
    std::memcpy(payload + 3, data + pos, n);
    const int r = command(payload, nullptr);
    if (r != 0) return r;
  }
  return 0;
}

int KalvoscopeDevice::usb_sfr_read(uint8_t reg, uint8_t* value) {
  const uint8_t payload[8] = {kCmdSfrRead, reg};
  uint8_t reply[8];
  const int r = command(payload, reply);
  if (r == 0) *value = reply[2];
  return r;
}

int KalvoscopeDevice::usb_sfr_write(uint8_t reg, uint8_t value) {
  const uint8_t payload[8] = {kCmdSfrWrite, reg, value};
  return command(payload, nullptr);
}

int KalvoscopeDevice::flash_read(int address, int length, uint8_t* out) {
  for (int pos = 0; pos < length; pos += 8) {
    const int at = address + pos;
    const uint8_t payload[8] = {kCmdFlashRead, static_cast<uint8_t>(at >> 16),
                                static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)};
    uint8_t reply[8];
    const int r = command(payload, reply);
    if (r != 0) return r;
    std::memcpy(out + pos, reply, std::min(8, length - pos));
  }
  return 0;
}

int KalvoscopeDevice::WaitHIDDone(uint16_t address) {
  int tries = devdrv::hid_done_tries(m_chip_kind, address);
  for (;;) {
    // The destructor waits for the adapter thread: once it is asked to end, no further
    // read is made (a byte that never clears would hold it for up to 6 s).
    if (isTerminating()) {
      LOG_WARN("device %d WaitHIDDone stopped: the adapter is closing", m_slot);
      return -101;
    }
    uint8_t value = 0;
    if (xdata_read(address, &value) != 0) {
      LOG_ERROR("device %d WaitHIDDone failed!!!", m_slot);
      return -100;
    }
    if (value == 0) return 0;
    if (--tries == 0) {
      LOG_ERROR("device %d WaitHIDDone timeout!!!", m_slot);
      return -101;
    }
    osfree_msleep(10);
  }
}
