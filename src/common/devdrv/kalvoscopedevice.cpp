// The adapter object: construction, states, opening, teardown and the adapter thread.
#include "common/devdrv/kalvoscopedevice.h"

#include "os_adapter/display_entry.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

namespace {

// Names of DeviceState_e in value order, as the log writes them.
const char* const state_str[] = {"NULL",    "START",       "WAIT_HPD", "WAIT_MONITOR",
                                 "RUNNING", "WAIT_REMOVE", "ERROR"};

constexpr int kInterface = 3;

}  // namespace

const char* device_state_name(int32_t state) {
  if (state < 0 || state >= static_cast<int32_t>(sizeof state_str / sizeof state_str[0]))
    return "UNKNOWN";
  return state_str[state];
}

KalvoscopeDevice::KalvoscopeDevice(int slot) : m_slot(slot) {
  // Created with 0, not 1: every wake-up is a signal (start, a ready package), and
  // libdispatch traps when a semaphore is released below its starting count, which one
  // created with 1 is once the adapter thread has waited on it.
  m_wake_semaphore = dispatch_semaphore_create(0);
  pool_init();
}

KalvoscopeDevice::~KalvoscopeDevice() {
  // No pass of the adapter thread may run during the steps below.
  terminate();
  wait();
  if (m_handle != nullptr) log_jpeg_counts(true);  // before the handle stops keeping the device
  device_exit();
  osfree_free(m_last_frame);
  m_last_frame = nullptr;
  osfree_free(m_work_buffer);
  m_work_buffer = nullptr;
  pool_uninit();
  if (m_wake_semaphore != nullptr) dispatch_release(m_wake_semaphore);
  m_wake_semaphore = nullptr;
  LOG_WARN("device %d device terminated", m_slot);
}

int KalvoscopeDevice::start(libusb_device* device) {
  m_usb_device = device;
  m_display_id = 0;
  m_last_send_ms = 0;
  vic = 0;
  m_input_width = m_input_height = 0;
  m_image_width = m_image_height = 0;
  m_output_width = m_output_height = 0;
  m_level_unit = 0;
  m_reconfigure = false;

  libusb_device_handle* handle = nullptr;
  if (libusb_open(device, &handle) != 0 || handle == nullptr) {
    LOG_ERROR("device %d Error opening device", m_slot);
    return -3;
  }
  {
    std::lock_guard lock(m_control_lock);
    m_handle = handle;
  }
  m_speed = libusb_get_device_speed(device);
  m_custom_state = 0;
  m_custom_count = 0;
  m_claimed = false;
  pool_clear();

  if (!m_pool_ready) {
    // Without its package buffers the adapter could never stream: it keeps its slot in
    // "ERROR" until it is unplugged.
    LOG_ERROR("device %d has no package buffers, it cannot stream", m_slot);
    update_state(DEVICE_ERROR);
    return 0;
  }
  update_state(DEVICE_START);
  dispatch_semaphore_signal(m_wake_semaphore);
  resume();
  return 0;
}

void KalvoscopeDevice::update_state(DeviceState_e state) {
  // The mode and the queue from before are forgotten before "RUNNING" becomes visible: the
  // adapter thread acts on the state at once and must not reprogram or send them meanwhile.
  if (state == DEVICE_RUNNING && m_state.load() != DEVICE_RUNNING) clear_data_info();
  // exchange, so that the logged old state is the one this change replaced even when
  // another thread changes the state at the same time.
  const DeviceState_e old = m_state.exchange(state);
  if (old == state) return;
  LOG_INFO("device %d change from %s to %s state ", m_slot, device_state_name(old),
           device_state_name(state));
}

bool KalvoscopeDevice::update_state_from(DeviceState_e expected, DeviceState_e state) {
  if (m_state.load() != expected) return false;
  if (expected == state) return true;
  // As in update_state: forgotten before "RUNNING" becomes visible. Harmless when the
  // change below does not happen: the adapter is not running then.
  if (state == DEVICE_RUNNING) clear_data_info();
  DeviceState_e old = expected;
  if (!m_state.compare_exchange_strong(old, state)) return false;
  LOG_INFO("device %d change from %s to %s state ", m_slot, device_state_name(expected),
           device_state_name(state));
  return true;
}

void KalvoscopeDevice::device_exit() {
  LOG_INFO("device %d exit...", m_slot);
  if (m_display_id != 0) {
    osfree_remove_display(m_display_id);
    m_display_id = 0;
  }
  libusb_device_handle* handle = nullptr;
  {
    std::lock_guard lock(m_control_lock);
    handle = m_handle;
    m_handle = nullptr;
  }
  if (handle != nullptr) {
    // Releasing an interface that was never claimed is a harmless NOT_FOUND.
    libusb_release_interface(handle, kInterface);
    m_claimed = false;
    libusb_close(handle);
  }
  update_state(DEVICE_NULL);
}

bool KalvoscopeDevice::check_dev(libusb_device* device) const {
  return m_state.load() != DEVICE_NULL && device == m_usb_device;
}
