// The adapter's package queue and its bulk transfer.
#include "common/devdrv/kalvoscopedevice.h"
#include "common/statistic/statistic.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

namespace {

constexpr unsigned char kBulkEndpoint = 0x04;
constexpr unsigned int kBulkTimeoutMs = 3000;

void count(int32_t index) {
  if (ZTStatistic* stat = ZTStatistic::GetInstance()) stat->stat_inc(index);
}

// Waits up to `tries` ms while the producer fills `worker`.
void wait_while_filling(const display_worker_t& worker, int tries) {
  for (int i = 0; i < tries && worker.status.load() == WORKER_FILLING; ++i) osfree_msleep(1);
}

}  // namespace

bool KalvoscopeDevice::pool_init() {
  LOG_INFO("device %d pool_init", m_slot);
  m_queue.read_count = 0;
  m_queue.write_count = 0;
  bool ok = true;
  for (display_worker_t& worker : m_queue.workers) {
    worker.data = static_cast<uint8_t*>(osfree_malloc(kPackageCapacity));
    worker.capacity = worker.data ? kPackageCapacity : 0;
    worker.length = 0;
    worker.status = WORKER_FREE;
    ok = ok && worker.data;
  }
  m_rect_jpeg = static_cast<uint8_t*>(osfree_malloc(kPackageCapacity));
  m_merge_buffer = static_cast<uint8_t*>(osfree_malloc(kPackageCapacity));
  partial_jpeg_alloc();
  m_pool_ready = ok && m_rect_jpeg && m_merge_buffer;
  if (!m_pool_ready) LOG_ERROR("device %d pool_init cannot allocate the package buffers", m_slot);
  return m_pool_ready;
}

int KalvoscopeDevice::pool_uninit() {
  LOG_INFO("device %d pool_uninit", m_slot);
  m_pool_ready = false;
  for (display_worker_t& worker : m_queue.workers) {
    wait_while_filling(worker, 100);
    if (worker.data && worker.capacity > 0) osfree_free(worker.data);
    worker.data = nullptr;
    worker.capacity = 0;
    worker.length = 0;
    worker.status = WORKER_FREE;
  }
  m_queue.read_count = 0;
  m_queue.write_count = 0;
  osfree_free(m_rect_jpeg);
  m_rect_jpeg = nullptr;
  osfree_free(m_merge_buffer);
  m_merge_buffer = nullptr;
  partial_jpeg_free();
  return 0;
}

int KalvoscopeDevice::pool_clear() {
  LOG_INFO("device %d pool_clear", m_slot);
  for (display_worker_t& worker : m_queue.workers) wait_while_filling(worker, 1000);
  m_queue.clear_slots();
  return 0;
}

int KalvoscopeDevice::pool_get_free_worker() {
  // The producer holds one slot at most: a claim that built nothing is given back first.
  pool_unclaim();
  if (m_state.load() != DEVICE_RUNNING || !isActive() || !m_pool_ready) {
    count(DISPLAY_UNREADY);
    return -1;
  }
  // The slot write_count names is chosen and marked in one step, so a clearing can only
  // come before the claim (the claim then names slot 0 of the emptied queue) or after it
  // (the package is then abandoned at its hand-over).
  if (!m_queue.claim(&m_claim)) {
    count(DISPLAY_QUEUE_FULL);
    return -2;
  }
  return m_claim.slot;
}

void KalvoscopeDevice::pool_unclaim() {
  if (m_claim.held()) m_queue.unclaim(&m_claim);
}

int KalvoscopeDevice::pool_handle_worker() {
  if (m_state.load() != DEVICE_RUNNING) return -1;
  display_queue_t::taken_t taken;
  if (!m_queue.take(&taken)) return -1;

  if (m_output_width == 0 || m_output_height == 0 || taken.width != m_output_width ||
      taken.height != m_output_height) {
    LOG_INFO("device %d input size inconsistent %d <> %d, %d <> %d, ignore it!", m_slot, m_output_width.load(),
             taken.width, m_output_height.load(), taken.height);
    m_queue.release(taken);
    return -2;
  }

  // The length was read with the slot's ownership: the producer may refill the slot as soon
  // as it is released, and a time-out's recovery empties the queue, which release() then
  // leaves as the recovery left it.
  const int32_t length = taken.length;
  const int rc = bulk_transfer(taken.worker->data, length);
  m_queue.release(taken);
  if (rc < 0) return rc;

  if (!m_screen_started) {
    LOG_WARN("device %d start screen for data size %d", m_slot, length);
    if (set_screen_on(1) != 0) return -100;
    if (set_video_on(1) != 0) return -101;
    m_screen_started = true;
  }
  return 0;
}

int KalvoscopeDevice::bulk_transfer(uint8_t* data, int length) {
  libusb_device_handle* handle = m_handle;
  if (handle == nullptr) return -100;
  int transferred = 0;
  int rc = libusb_bulk_transfer(handle, kBulkEndpoint, data, length, &transferred, kBulkTimeoutMs);
  const int package_rc = rc;
  if (rc < 0) {
    count(USB_ERROR);
    if (rc == LIBUSB_ERROR_TIMEOUT) {
      LOG_ERROR("device %d bulk_transfer %d timeout happen @ %d", m_slot, length, m_frame_count.load());
      recovery_transfer();
    } else {
      LOG_ERROR("device %d bulk_transfer unknown error %d happen, set it to error state", m_slot, rc);
      libusb_clear_halt(handle, kBulkEndpoint);
      update_state(DEVICE_ERROR);
    }
  } else {
    count(USB_SENT);
  }
  if (length % 512 == 0) {
    // The adapter ends a package at a short packet; whole 512-byte packets need one more.
    rc = libusb_bulk_transfer(handle, kBulkEndpoint, data, 0, &transferred, kBulkTimeoutMs);
  }
  // A failed package stays failed, whatever the zero-length packet after it did.
  return package_rc < 0 ? package_rc : rc;
}

void KalvoscopeDevice::recovery_transfer() {
  // Whichever step ends it, the monitor may have lost its picture (the power was switched
  // off, or the queue emptied with the changes its packages carried, whose change
  // rectangles the frame path has already cleared): the next packages carry all of it.
  // Raised after the queue is emptied, so no package built before the emptying takes it.
  if (set_power_on(0) == 0) {
    osfree_msleep(50);
    // The output settings that did not go through are tried again by the next passes, as a
    // reprogramming of the mode they belong to; no package is built meanwhile.
    if (set_power_on(1) == 0 && apply_input_rect_change() != 0) reprogramming_not_done();
  }
  m_refresh_request = true;
}
