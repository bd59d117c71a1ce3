// The adapter thread: the initialisation sequence, the action of each state, the
// monitor-present polls and the heartbeat; and the binding to the virtual display, which
// the device manager's display rebuild calls on the main thread.
#include <span>

#include "build_config.h"
#include "common/devdrv/BackendEdid.h"
#include "common/devdrv/displaymanage.h"
#include "common/devdrv/kalvoscopedevice.h"
#include "os_adapter/display_entry.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

namespace {

constexpr int kInterface = 3;
constexpr uint8_t kConfigCheck = KALVO_CONFIG_CHECK;

uint32_t now32() { return static_cast<uint32_t>(osfree_gettime()); }

// Heartbeat register by chip kind; 0 for kinds without one.
int heartbeat_register(int32_t chip_kind) {
  switch (chip_kind) {
    case CHIP_E4: return 0xC80C;
    case CHIP_N2:
    case CHIP_N4: return 0x7F07;
    default: return 0;
  }
}

// A poll is due when the clock went backwards past the last poll or `period` passed.
bool poll_due(uint32_t now, uint32_t last, uint32_t period) { return now < last || now - last >= period; }

}  // namespace

int KalvoscopeDevice::init() {
  int rc;
  // 1. Interface 3; no configuration is selected.
  if (!m_claimed) {
    libusb_set_auto_detach_kernel_driver(m_handle, 1);
    rc = libusb_claim_interface(m_handle, kInterface);
    if (rc != 0) {
      LOG_ERROR("device %d libusb_claim_interface3 Failed %d.", m_slot, rc);
      update_state(DEVICE_ERROR);
      return -1;
    }
    m_claimed = true;
  }
  // 2.
  if (m_speed == LIBUSB_SPEED_SUPER) LOG_INFO("device %d speed is USB3.0", m_slot);
  else LOG_INFO("device %d speed is USB2.0", m_slot);
  // 3.
  rc = read_chip_id();
  if (rc != 0) {
    LOG_ERROR("device %d read chip id failed %d", m_slot, rc);
    return rc;
  }
  LOG_INFO("device %d chip id %x, jpeg support %d", m_slot, m_chip_kind, jpeg_support ? 1 : 0);
  // 4. Only logged.
  rc = read_firmware_version();
  if (rc != 0) LOG_ERROR("device %d read firmware version failed %d", m_slot, rc);
  LOG_INFO("device %d firmware version %d.%d.%d", m_slot, (m_fw_version >> 16) & 0xFF, (m_fw_version >> 8) & 0xFF,
           m_fw_version & 0xFF);
  // 5.
  uint8_t value = 0;
  rc = xdata_read(0x31, &value);
  if (rc != 0) {
    LOG_ERROR("device %d read video port failed %d", m_slot, rc);
    return rc;
  }
  m_video_port = value;
  LOG_INFO("Video Port = %d", m_video_port);
  // 6.
  value = 0;
  rc = xdata_read(0x30, &value);
  if (rc != 0 || value >= 7) {
    LOG_ERROR("device %d read SDRAM type failed %d %d", m_slot, rc, value);
    return rc != 0 ? rc : -1;
  }
  m_sdram_type = value;
  // 7. Results ignored.
  if (m_video_port == 4) {
    xdata_modBits(0xF160, 0x00, 0x20);
    xdata_write(0xF031, 0x34);
  }
  // 8.
  value = 0;
  rc = xdata_read(0x32, &value);
  if (rc != 0) {
    LOG_ERROR("device %d read RAM_HDP_FLAG failed %d %d", m_slot, rc, value);
    return rc;
  }
  m_status = value;
  m_usb2_1080p = (value >> 6) & 1;
  // 9.
  m_edid_filter_mode = true;
  value = 0;
  rc = xdata_read(0x7F0A, &value);
  if (rc != 0) {
    LOG_ERROR("read edid filter mode failed %d", rc);
    return rc;
  }
  if (value == 0x5A) {
    uint8_t check = 0;
    rc = xdata_read(0x7F0B, &check);
    if (rc != 0) {
      LOG_ERROR("read edid filter mode failed %d", rc);
      return rc;
    }
    if (check == static_cast<uint8_t>(0x5A ^ kConfigCheck)) m_edid_filter_mode = false;
  }
  // 10.
  value = 0;
  rc = xdata_read(0xDFFC, &value);
  if (rc != 0) {
    LOG_ERROR("device %d read screen copy flag failed %d", m_slot, rc);
    return rc;
  }
  m_clone_code = value;
  LOG_ERROR("device %d read screen copy code 0x%02x", m_slot, value);
  // 11. Result ignored.
  EnableScreenCopy(0xF8);
  // 12. Results ignored.
  if (m_chip_kind == CHIP_N4) flash_cap();
  else init_flash_gpio();
  read_custom_timing();
  if (m_chip_kind != CHIP_N4) resume_flash_gpio();
  // 13. Configuration byte and its check byte; read results ignored.
  m_encoder_config = 1;
  if (jpeg_support) {
    uint8_t v = 0, c = 0;
    const int v_addr = m_chip_kind == CHIP_N2 ? 0x7F08 : 0xC80D;
    xdata_read(v_addr, &v);
    xdata_read(v_addr + 1, &c);
    if (c == static_cast<uint8_t>(v ^ kConfigCheck)) {
      m_encoder_config = v & 7;
      m_usb2_1080p = (v >> 3) & 1;
      m_configured_quality = (v >> 3) + 60;
      m_jpeg_quality = m_configured_quality;
    }
  }
  // 14-17.
  rc = set_power_on(1);
  if (rc != 0) {
    LOG_ERROR("device %d set_power_on failed %d ", m_slot, rc);
    return rc;
  }
  rc = set_video_on(0);
  if (rc != 0) {
    LOG_ERROR("device %d set_video_off failed %d", m_slot, rc);
    return rc;
  }
  rc = set_screen_on(0);
  if (rc != 0) {
    LOG_ERROR("device %d set_screen_off failed %d", m_slot, rc);
    return rc;
  }
  rc = set_start_trans(0);
  if (rc != 0) {
    LOG_ERROR("device %d set_start_trans failed %d", m_slot, rc);
    return rc;
  }
  // 18. Result ignored.
  m_screen_started = false;
  if (const int reg = heartbeat_register(m_chip_kind)) xdata_write(reg, 0);
  // 19. Whatever the state was: a failed transfer whose result the sequence ignores leaves
  // no trace once the sequence ran to its end.
  update_state(DEVICE_WAIT_HPD);
  m_edid_failures = 0;
  return 0;
}

void KalvoscopeDevice::edid_query() {
  std::span<uint8_t, kEdidBufferSize> edid(m_edid, kEdidBufferSize);
  const EdidSource source = EdidChooseSource(m_custom_state, m_video_port, m_sdram_type, m_speed);
  if (source != EdidSource::kMonitor) {
    EdidLoadChosenBlock(source, std::span<const uint8_t, kEdidBlockSize>(m_replace_edid, kEdidBlockSize), edid);
  } else {
    LOG_INFO("device %d start read edid...", m_slot);
    if (edid_read(m_edid) != 0) {
      // A read whose transfer failed has put the adapter into "ERROR", which only a new
      // initialisation leaves: it is not counted, and no built-in block stands in.
      if (m_state.load() != DEVICE_WAIT_HPD) return;
      if (!EdidHandleReadFailure(m_edid_failures, m_slot, m_speed, edid)) return;
    }
  }
  EdidFilterInput in;
  in.chip_kind = m_chip_kind;
  in.jpeg_support = jpeg_support;
  in.sdram_type = m_sdram_type;
  in.speed = m_speed;
  in.usb2_1080p = m_usb2_1080p;
  in.filter_mode = m_edid_filter_mode;
  in.custom_timings = std::span<const _MISCTIMING_T>(m_custom_timings, m_custom_count);
  in.custom_count = m_custom_count;
  EdidFilter(in, EdidBuffer(m_edid, kEdidBufferSize), m_edid_param, m_max_pixels);
  update_state_from(DEVICE_WAIT_HPD, DEVICE_WAIT_MONITOR);
}

void KalvoscopeDevice::running_pass(uint32_t& heartbeat) {
  const uint32_t now = now32();
  if (poll_due(now, m_last_poll_ms, 500)) {
    m_last_poll_ms = now;
    const int present = hpd_exist();
    if (present < 0) return;
    if (present == 0) {
      if (++m_hpd_low_count > 1) update_state_from(DEVICE_RUNNING, DEVICE_WAIT_REMOVE);
      return;  // no package in a pass whose poll found no monitor
    }
    m_hpd_low_count = 0;
    if (const int reg = heartbeat_register(m_chip_kind)) {
      ++heartbeat;
      if (heartbeat % 2 == 0) xdata_write(reg, static_cast<uint8_t>((heartbeat / 2) & 0xFF));
    }
  }
  if (m_reconfigure.load()) {
    apply_requested_mode();
    return;
  }
  // At most two packages a pass.
  if (pool_handle_worker() == 0) pool_handle_worker();
}

void KalvoscopeDevice::execute() {
  uint32_t heartbeat = 0;  // belongs to the thread: survives state changes
  while (!isTerminating()) {
    if (!isActive()) {
      osfree_msleep(100);
      continue;
    }
    dispatch_semaphore_wait(m_wake_semaphore, dispatch_time(DISPATCH_TIME_NOW, 16 * NSEC_PER_MSEC));
    if (isTerminating()) break;
    switch (m_state.load()) {
      case DEVICE_NULL:
        osfree_msleep(100);
        break;
      case DEVICE_START:
        init();
        break;
      case DEVICE_WAIT_HPD: {
        const uint32_t now = now32();
        if (poll_due(now, m_last_poll_ms, 200)) {
          if (hpd_exist() == 1) {
            edid_query();
            m_hpd_low_count = 0;
          }
          m_last_poll_ms = now;
        }
        break;
      }
      case DEVICE_WAIT_MONITOR:
      case DEVICE_WAIT_REMOVE:
        osfree_msleep(10);
        break;
      case DEVICE_RUNNING:
        running_pass(heartbeat);
        break;
      case DEVICE_ERROR:
        if (m_screen_started) {
          set_video_on(0);
          set_screen_on(0);
          m_screen_started = false;
        }
        break;
    }
  }
  suspend();
}

bool KalvoscopeDevice::WaitCreateDisplay() const { return m_state.load() == DEVICE_WAIT_MONITOR; }

bool KalvoscopeDevice::UpdateDisplay(display_info_t* info) {
  bool changed = false;
  switch (m_state.load()) {
    case DEVICE_WAIT_MONITOR:
      m_display_id = osfree_add_display(m_edid, &m_edid_param);
      if (m_display_id != 0) {
        LOG_WARN("device %d display %d is created!", m_slot, m_display_id.load());
        // An adapter that failed meanwhile keeps "ERROR"; device_exit removes the display.
        update_state_from(DEVICE_WAIT_MONITOR, DEVICE_RUNNING);
        changed = true;
      } else {
        LOG_ERROR("device %d failed to create virtual display", m_slot);
        update_state(DEVICE_ERROR);
      }
      break;
    case DEVICE_WAIT_REMOVE:
      if (m_display_id != 0) {
        osfree_remove_display(m_display_id);
        m_display_id = 0;
        changed = true;
      }
      update_state_from(DEVICE_WAIT_REMOVE, DEVICE_WAIT_HPD);
      break;
    default:
      break;
  }
  if (info) {
    info->state = m_state.load();
    info->display_id = m_display_id;
    // The adapter thread reads the clone byte during initialisation, before it leaves
    // "START": until then it is not known.
    info->clone_code = info->state > DEVICE_START ? m_clone_code.load() : 0;
  }
  return changed;
}

bool KalvoscopeDevice::RemoveDisplay(bool force) {
  const DeviceState_e state = m_state.load();
  if (!force && state != DEVICE_WAIT_REMOVE) return false;
  bool removed = false;
  if (m_display_id != 0) {
    osfree_remove_display(m_display_id);
    m_display_id = 0;
    removed = true;
  }
  // Only the state read above moves on: the adapter thread may have changed it since (to
  // "ERROR" after a failed transfer, to "WAIT_REMOVE" when the monitor left, whose removal
  // the next rebuild completes).
  if (state == DEVICE_WAIT_REMOVE) update_state_from(DEVICE_WAIT_REMOVE, DEVICE_WAIT_HPD);
  else if (state == DEVICE_RUNNING) update_state_from(DEVICE_RUNNING, DEVICE_WAIT_MONITOR);
  return removed;
}
