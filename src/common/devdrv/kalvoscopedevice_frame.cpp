// The adapter's frame pipeline: change tracking, the encoding choice and the package
// builder. Runs on the capture thread of the screen the adapter shows; allocates nothing per
// frame beyond what the UYVY conversion and the JPEG encoder do inside.
#include <cstring>

#include "common/devdrv/change_tracking.h"
#include "common/devdrv/frame_buffers.h"
#include "common/devdrv/kalvoscopedevice.h"
#include "common/devdrv/output_mode.h"
#include "common/devdrv/output_picture.h"
#include "common/devdrv/package_format.h"
#include "common/statistic/statistic.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

namespace {
uint32_t now32() { return static_cast<uint32_t>(osfree_gettime()); }
}  // namespace

bool KalvoscopeDevice::grow_frame_path_buffer(uint8_t** buffer, int32_t* size, int32_t width, int32_t height,
                                              const char* what) {
  if (devdrv::prepare_mcu_rows(buffer, size, width, height)) {
    m_frame_buffer_failed = false;
    return true;
  }
  // Once per run of failures: the next frames try again and would repeat it at frame rate.
  if (!m_frame_buffer_failed)
    LOG_ERROR("device %d cannot allocate the %s buffer of %d bytes", m_slot, what,
              devdrv::mcu_rows_buffer_size(width, height));
  m_frame_buffer_failed = true;
  return false;
}

int KalvoscopeDevice::OnFrameUpdate(const uint8_t* frame, int width, int height, int /*refresh*/) {
  if (m_reconfigure.load()) return 0;
  // Entering "RUNNING" forgot the output mode, and until StartDisplay sets one there is
  // nothing to compose into: the capture thread of the screen shown before the display
  // rebuild can still be delivering. Not ready, as before "RUNNING"; nothing is changed,
  // and StartDisplay starts a full refresh.
  if (m_output_width.load() == 0 || m_output_height.load() == 0) {
    if (ZTStatistic* stat = ZTStatistic::GetInstance()) stat->stat_inc(DISPLAY_UNREADY);
    return -1;
  }
  const int slot = pool_get_free_worker();
  if (slot < 0) return slot;
  // The slot is claimed from here on; a way out that builds no package gives it back.
  struct UnclaimUnlessBuilt {
    KalvoscopeDevice& device;
    ~UnclaimUnlessBuilt() { device.pool_unclaim(); }
  } unclaim_unless_built{*this};
  // The change box's copy into m_last_frame may wait for the JPEG encoder; `frame` is only
  // valid during this call, so it is made before the call returns, whatever the way out.
  struct CopyBeforeReturn {
    KalvoscopeDevice& device;
    ~CopyBeforeReturn() { device.finish_change_scan(); }
  } copy_before_return{*this};

  // set_param sized the composition buffer for the output; it is taken here only when that
  // failed. Nothing has changed when it still cannot be had.
  if (m_work_size < devdrv::mcu_rows_buffer_size(m_output_width, m_output_height) &&
      !grow_frame_path_buffer(&m_work_buffer, &m_work_size, m_output_width, m_output_height, "work"))
    return -11;

  if (frame != nullptr) {
    const int32_t needed = devdrv::mcu_rows_buffer_size(width, height);
    if (needed <= 0) return -11;
    // A frame of another size, or a stored frame that could not be grown for this size when
    // the mode was set: a full refresh from a buffer that holds the frame.
    if (width != m_input_width || height != m_input_height || m_last_frame_size < needed) {
      // Nothing changes when it cannot be had: the next frame tries again.
      if (m_last_frame_size < needed &&
          !grow_frame_path_buffer(&m_last_frame, &m_last_frame_size, width, height, "frame"))
        return -11;
      m_input_width = width;
      m_input_height = height;
      FullRect(m_change_rects[0], width, height);
      FullRect(m_change_rects[1], width, height);
      m_rect_index = 0;
      m_frame_count = 0;
      const size_t picture = static_cast<size_t>(width) * 4 * height;
      std::memcpy(m_last_frame, frame, picture);
      // A buffer kept from a larger frame still holds that frame's pixels below this one;
      // the JPEG encoder reads those rows as part of the last MCU row.
      std::memset(m_last_frame + picture, 0, static_cast<size_t>(needed) - picture);
    } else if (m_frame_count < 2) {
      FullRect(m_change_rects[0], width, height);
      FullRect(m_change_rects[1], width, height);
      std::memcpy(m_last_frame, frame, static_cast<size_t>(width) * 4 * height);
    } else {
      int32_t changed = begin_change_scan(frame);
      if (m_pending_frame != nullptr && !pending_copy_may_wait(m_last_frame)) changed = finish_change_scan();
      if (jpeg_support) {
        const uint32_t now = now32();
        EncodingBucket bucket = encoding_bucket();
        if (m_pending_frame != nullptr && EncodingModeKeptFor(bucket, changed, now)) {
          // No count the rest of the scan can give switches the mode: the bucket takes the
          // final count when the scan is done, as of now.
          m_pending_bucket = true;
          m_pending_bucket_ms = now;
        } else {
          if (m_pending_frame != nullptr) changed = finish_change_scan();
          UpdateEncodingMode(changed > 0 ? changed : 0, now);
        }
      }
    }
  } else {
    if (m_frame_count == 0) return -9;
    if (jpeg_support) UpdateEncodingMode(0, now32());
  }
  if (m_last_frame == nullptr) return -11;
  if (m_refresh_request.exchange(false)) {
    // The stored frame holds the whole current picture: a full refresh from it, whole
    // output, also on idle ticks of a still screen.
    FullRect(m_change_rects[0], m_input_width, m_input_height);
    FullRect(m_change_rects[1], m_input_width, m_input_height);
    m_rect_index = 0;
    m_frame_count = 0;
  }

  const bool rotated = get_rotation() > 1;
  if (rotated != m_rotated) {
    FullRect(m_change_rects[0], m_input_width, m_input_height);
    FullRect(m_change_rects[1], m_input_width, m_input_height);
    m_rotated = rotated;
    LOG_INFO("Rotation changed to %d", rotated ? 1 : 0);
  }

  Screen_Capture::ImageRect& r = m_change_rects[m_rect_index];
  if (IsClearedRect(r)) {
    // Plain unsigned comparison, as the 2000 ms idle rule has always been.
    if (now32() < m_last_send_ms + 2000u) return -10;
    Insert32x32Rect(r, m_input_width, m_input_height, m_frame_count);
  }
  Screen_Capture::ImageRect rest;
  ConstructPackage(m_last_frame, slot, r, &rest);
  ++m_frame_count;
  ClearRect(r, m_input_width, m_input_height);
  // What a block package could not carry stays for this rectangle's next package.
  if (!IsClearedRect(rest)) r = rest;
  m_rect_index = 1 - m_rect_index;
  m_last_send_ms = now32();
  return 0;
}

EncodingBucket KalvoscopeDevice::encoding_bucket() const {
  EncodingBucket bucket;
  bucket.encode_auto = m_encode_auto.load();
  bucket.level_unit = m_level_unit;
  bucket.mode = m_encoding_mode.load();
  bucket.level = m_change_level;
  bucket.level_time = m_level_time;
  return bucket;
}

void KalvoscopeDevice::UpdateEncodingMode(int32_t changed, uint32_t now_ms) {
  EncodingBucket bucket = encoding_bucket();
  const EncodingSwitch change =
      ::UpdateEncodingMode(bucket, changed, now_ms, m_display_id.load(), m_frame_count);
  m_change_level = bucket.level;
  m_level_time = bucket.level_time;
  m_encoding_mode = bucket.mode;
  if (change == EncodingSwitch::kToYuv422) {
    FullRect(m_change_rects[0], m_input_width, m_input_height);
    FullRect(m_change_rects[1], m_input_width, m_input_height);
    m_rect_index = 0;
    m_frame_count = 0;
  }
}

int KalvoscopeDevice::ConstructPackage(const uint8_t* frame, int slot, const Screen_Capture::ImageRect& rect,
                                       Screen_Capture::ImageRect* rest) {
  if (m_state.load() != DEVICE_RUNNING || !isActive() || !m_pool_ready) return -2;
  // Only the slot this producer claimed for the package (pool_get_free_worker marked it
  // being filled).
  if (!m_claim.held() || m_claim.slot != slot) return -1;
  display_worker_t& worker = m_queue.workers[slot];
  if (!pending_scan_may_wait(frame, rect)) finish_change_scan();

  const devdrv::FrameGeometry geometry{m_input_width, m_input_height, m_image_width,
                                       m_image_height, m_output_width, m_output_height};
  devdrv::OutputPicture picture;
  const bool composed = devdrv::compose_output_picture(frame, geometry, m_rotated, m_work_buffer,
                                                       static_cast<size_t>(m_work_size), &picture);
  if (m_frame_count < 2) std::memset(worker.data, 0, static_cast<size_t>(worker.capacity));
  Screen_Capture::ImageRect out = devdrv::package_rect(geometry, rect, m_frame_count, m_rotated);

  size_t length = 0;
  if (!composed) {
    LOG_ERROR("device %d cannot compose the output picture", m_slot);
  } else if (m_encoding_mode.load() == devdrv::kEncodingJpeg) {
    out = devdrv::align_to_mcu_grid(out);
    length = build_jpeg_package(slot, picture, out);
  } else {
    finish_change_scan();
    // Outputs above 1920 x 1080 that must use block packages (CHIP_E4 outside its JPEG block
    // grid) can change more than a slot holds: the package carries the top rows that fit,
    // and the rows below go with the rectangle's next package.
    const Screen_Capture::ImageRect band = devdrv::block_rows_that_fit(out, static_cast<size_t>(worker.capacity));
    if (band != out && !IsClearedRect(band)) {
      if (!m_block_split_logged)
        LOG_WARN("device %d block package of %d x %d does not fit the package slot, sent in parts of %d rows",
                 m_slot, Screen_Capture::Width(out), Screen_Capture::Height(out), Screen_Capture::Height(band));
      m_block_split_logged = true;
      Screen_Capture::ImageRect left_over(out.left, band.bottom, out.right, out.bottom);
      if (m_rotated) left_over = devdrv::rotate_rect180(left_over, m_output_width, m_output_height);
      if (rest) *rest = devdrv::input_rect_covering(geometry, left_over);
    }
    const int64_t built = devdrv::build_block_package(picture.pixels, picture.stride, band, jpeg_support,
                                                      worker.data, static_cast<size_t>(worker.capacity));
    length = built > 0 ? static_cast<size_t>(built) : 0;
  }

  // Handed over unless a clearing came since the claim: then nothing of it is written and
  // the package is abandoned. The clearing also discarded what the queue held, and with the
  // packages went the changes they carried, whose rectangles are spent: the monitor gets the
  // whole picture again from the next packages (the stored frame holds it).
  if (!m_queue.publish(&m_claim, static_cast<int32_t>(length), m_output_width, m_output_height))
    m_refresh_request = true;
  // At once when block packages follow JPEG ones: the totals of that JPEG run are final.
  log_jpeg_counts(m_encoding_mode.load() != devdrv::kEncodingJpeg);
  dispatch_semaphore_signal(m_wake_semaphore);
  return 0;
}
