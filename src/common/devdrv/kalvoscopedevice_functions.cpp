// The device functions (command 0xA6) and the register switches around them: screen
// switch, colour range, status poll, rotation and the clone register.
//
// Adapter thread, except EnableScreenCopy (also the main thread) and get_rotation (the
// capture thread). Nothing here holds a lock across a function and its busy wait.
#include "common/devdrv/kalvoscopedevice.h"
#include "common/devdrv/kalvoscopedevice_rules.h"
#include "os_adapter/zt_log.h"

namespace {

constexpr uint8_t kCmdDeviceFunction = 0xA6;
constexpr int kStatusAddress = 0x32;
constexpr int kCloneRegister = 0xDFFD;

uint8_t high(int value) { return static_cast<uint8_t>(value >> 8); }
uint8_t low(int value) { return static_cast<uint8_t>(value); }

}  // namespace

int KalvoscopeDevice::device_function(uint8_t function, const uint8_t args[6]) {
  // A sequence of functions (initialisation, reprogramming, power cycle) stops here once the
  // adapter thread is asked to end: each function's busy wait could hold the destructor,
  // which waits for the thread, for a second or more. Counts as a wait that did not finish.
  if (isTerminating()) {
    LOG_INFO("device %d function %d not sent: the adapter is closing", m_slot, function);
    return -101;
  }
  uint8_t report[devdrv::kMaxReportSize];
  const uint8_t payload[8] = {kCmdDeviceFunction, function, args[0], args[1],
                              args[2],            args[3],  args[4], args[5]};
  const int length = devdrv::build_report(m_report_id_mode.load(), payload, report);
  const int r = set_report_transfer(report, length);
  if (r != 0) return r;
  const uint16_t busy =
      devdrv::busy_register(m_chip_kind, static_cast<devdrv::DeviceFunction>(function));
  if (busy == 0) return 0;
  return WaitHIDDone(busy);
}

int KalvoscopeDevice::set_video_in(int width, int height, uint8_t colour, uint8_t extra) {
  LOG_INFO("device %d set_video_in: color=0x%x, %dx%d ", m_slot, colour, width, height);
  const uint8_t args[6] = {high(width), low(width), high(height), low(height), colour, extra};
  return device_function(devdrv::kFnVideoIn, args);
}

int KalvoscopeDevice::set_video_out(uint8_t vic_code, uint8_t colour, int width, int height) {
  LOG_INFO("device %d set_video_out: vic=%d, color=0x%x, %dx%d ", m_slot, vic_code, colour,
           width, height);
  const uint8_t args[6] = {vic_code, colour, high(width), low(width), high(height), low(height)};
  return device_function(devdrv::kFnVideoOut, args);
}

int KalvoscopeDevice::set_transfer_mode(uint8_t mode) {
  LOG_INFO("device %d set_transfer_mode %d", m_slot, mode);
  const uint8_t args[6] = {mode};
  return device_function(devdrv::kFnTransferMode, args);
}

int KalvoscopeDevice::set_start_trans(uint8_t value) {
  LOG_INFO("device %d start_trans %d", m_slot, value);
  const uint8_t args[6] = {value};
  return device_function(devdrv::kFnStartTrans, args);  // not awaited
}

int KalvoscopeDevice::set_video_on(uint8_t on) {
  LOG_INFO("device %d set_video_on %d", m_slot, on);
  const uint8_t args[6] = {on};
  return device_function(devdrv::kFnVideoOn, args);
}

int KalvoscopeDevice::set_power_on(uint8_t on) {
  LOG_INFO("device %d set_power_on %d", m_slot, on);
  const uint8_t args[6] = {on, 0x02};
  return device_function(devdrv::kFnPowerOn, args);
}

int KalvoscopeDevice::set_screen_on(uint8_t on) {
  const devdrv::ScreenSwitch sw = devdrv::screen_switch_for(m_chip_kind, m_video_port);
  if (!sw.present) return 0;
  LOG_INFO("device %d screen on %d", m_slot, on);
  uint8_t value = 0;
  const int r = xdata_read(sw.address, &value);
  if (r != 0) return r;
  return xdata_write(sw.address, devdrv::screen_switch_value(sw, value, on == 1));
}

int KalvoscopeDevice::set_color_space() {
  const devdrv::ColourRangeBit range = devdrv::colour_range_for(m_chip_kind);
  if (!range.present) return 0;
  uint8_t value = 0;
  const int r = xdata_read(range.address, &value);
  if (r != 0) return r;
  if (value & range.bit) {
    LOG_WARN("Write YUV range from 1 to 0.");
    // A failed write has already set "ERROR"; the fix is retried at the next reprogramming.
    xdata_write(range.address, static_cast<uint8_t>(value & ~range.bit));
  }
  return 0;
}

int KalvoscopeDevice::hpd_exist() {
  uint8_t status = 0;
  const int r = xdata_read(kStatusAddress, &status);
  if (r != 0) {
    LOG_ERROR("device %d hpd detect failed %d", m_slot, r);
    return r;
  }
  m_status = status;
  m_usb2_1080p = (status >> 6) & 1;
  return status & 1;
}

int KalvoscopeDevice::EnableScreenCopy(uint8_t mask) {
  if (!devdrv::leads_clone_group(m_clone_code.load())) return -1;
  LOG_WARN("Set Clone state %d", mask);
  return xdata_write(kCloneRegister, mask);
}
