// The JPEG package of one frame: a splice of the changed MCUs into the JPEG the slot carried
// in its previous package when that is possible, else a whole-output encode.
//
// Capture thread only (inside ConstructPackage, with the slot marked as being filled, so the
// adapter thread does not touch its buffer). Allocates nothing: the frame JPEG's MCU table
// lives in m_jpeg_table_storage, the rectangle JPEG in m_rect_jpeg and the splice's scratch
// (with the rectangle's table) in m_merge_buffer, all allocated with the queue.
#include <algorithm>
#include <new>

#include "common/devdrv/JpegMacroTable.h"
#include "common/devdrv/change_tracking.h"
#include "common/devdrv/frame_copy.h"
#include "common/devdrv/kalvoscopedevice.h"
#include "common/devdrv/output_picture.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

namespace {
constexpr uint32_t kCountsLogMs = 1000;

// The rows of the new frame for the whole-frame encode. Just before the encoder reads a band
// of rows, the pending change scan takes the same rows: their columns outside the box found so
// far are compared and their part inside it is copied into the stored frame, so the new
// frame's rows come from memory once for the scan, the copy and the encoder together. Once
// scanned, a row of the new frame equals the stored frame's; rows past the input height are
// the stored frame's zero rows.
class ScanningRowFeed final : public devdrv::JpegRowFeed {
 public:
  ScanningRowFeed(KalvoscopeDevice& device) : d_(device) {}
  void rows(int32_t first, int32_t count, const uint8_t** out) override {
    const size_t stride = static_cast<size_t>(d_.m_input_width) * 4;
    if (d_.m_pending_frame != nullptr)
      ContinueChangeBoxScan(d_.m_last_frame, d_.m_pending_frame, &d_.m_pending_scan, first + count);
    for (int32_t r = 0; r < count; ++r) {
      const int32_t y = first + r;
      const uint8_t* source = d_.m_pending_frame != nullptr && y < d_.m_input_height ? d_.m_pending_frame : d_.m_last_frame;
      out[r] = source + static_cast<size_t>(y) * stride;
    }
  }

 private:
  KalvoscopeDevice& d_;
};
}  // namespace

bool KalvoscopeDevice::partial_jpeg_alloc() {
  m_jpeg_table_storage = osfree_malloc(sizeof(devdrv::JpegMacroTable));
  // Without it the adapter still streams; its JPEG packages are then all encoded whole.
  if (m_jpeg_table_storage == nullptr) LOG_ERROR("device %d cannot allocate the JPEG index", m_slot);
  for (devdrv::SlotJpeg& record : m_slot_jpeg) record = {};
  return m_jpeg_table_storage != nullptr;
}

void KalvoscopeDevice::partial_jpeg_free() {
  osfree_free(m_jpeg_table_storage);
  m_jpeg_table_storage = nullptr;
}

bool KalvoscopeDevice::try_partial_jpeg(int slot, const devdrv::OutputPicture& picture,
                                        const Screen_Capture::ImageRect& mcu_rect, size_t* length) {
  const int32_t out_w = m_output_width, out_h = m_output_height;
  const int32_t rows = devdrv::jpeg_frame_rows(out_h);
  if (!devdrv::wants_partial_jpeg_update(mcu_rect, out_w, out_h)) return false;
  if (m_jpeg_table_storage == nullptr || m_rect_jpeg == nullptr || m_merge_buffer == nullptr) return false;
  display_worker_t& worker = m_queue.workers[slot];
  if (!devdrv::slot_jpeg_may_be_merged(m_slot_jpeg[slot], worker.length, m_jpeg.rect_quality(), out_w, rows)) {
    return false;  // quantised at another quality, or another output size: encoded whole
  }

  // One object per package, in storage of the adapter's (it is too large for the stack).
  auto* table = new (m_jpeg_table_storage) devdrv::JpegMacroTable(worker.data, worker.length, out_w, rows);
  bool merged = false;
  int rc = table->Init();
  if (rc != 0) {
    LOG_ERROR("jpeg_table.Init failed %d @pi %d", rc, slot);
  } else {
    size_t rect_size = 0;
    rc = m_jpeg.EncodeJpegRect(picture.pixels, out_w, rows, m_rect_jpeg, &rect_size, mcu_rect);
    if (rc != 0) {
      LOG_ERROR("EncodeJpegRect failed %d", rc);
    } else {
      rc = table->Merge(mcu_rect, m_rect_jpeg, rect_size, m_merge_buffer);
      if (rc != 0) {
        LOG_ERROR("jpeg_table.Merge failed %d", rc);
      } else {
        *length = static_cast<size_t>(table->GetSize());
        merged = true;
      }
    }
  }
  table->~JpegMacroTable();
  return merged;
}

size_t KalvoscopeDevice::build_jpeg_package(int slot, const devdrv::OutputPicture& picture,
                                            const Screen_Capture::ImageRect& changed_mcus) {
  display_worker_t& worker = m_queue.workers[slot];
  // A frame scaled into the picture moves output pixels beyond the mapped change rectangle:
  // the enlarging filter interpolates between neighbouring input pixels, up to half the scale
  // factor plus one pixel away. One more MCU on every side keeps every such pixel inside the
  // spliced MCUs (for any scale factor of the system's outputs, at most 6).
  Screen_Capture::ImageRect mcu_rect = changed_mcus;
  if (m_input_width != m_image_width || m_input_height != m_image_height) {
    mcu_rect = Screen_Capture::ImageRect(
        std::max(0, mcu_rect.left - 16), std::max(0, mcu_rect.top - 8),
        std::min<int32_t>(m_output_width, mcu_rect.right + 16),
        std::min(devdrv::jpeg_frame_rows(m_output_height), mcu_rect.bottom + 8));
  }
  devdrv::SlotJpeg& record = m_slot_jpeg[slot];
  size_t length = 0;
  // The splice reads the stored frame through the rectangle encode (ConstructPackage has
  // finished the scan whenever a splice may follow).
  if (devdrv::wants_partial_jpeg_update(mcu_rect, m_output_width, m_output_height)) finish_change_scan();
  if (try_partial_jpeg(slot, picture, mcu_rect, &length)) {
    // Same quality and size as before; only the length changed.
    record.length = static_cast<int32_t>(length);
    m_jpeg_partial_packages.fetch_add(1, std::memory_order_relaxed);
    return length;
  }
  const int32_t rows = devdrv::jpeg_frame_rows(m_output_height);
  ScanningRowFeed feed(*this);
  const bool copying = m_pending_frame != nullptr && picture.pixels == m_last_frame;
  const int rc = m_jpeg.EncodeJpeg(m_jpeg_quality, picture.pixels, m_output_width, rows, worker.data, &length,
                                   copying ? &feed : nullptr);
  finish_change_scan();  // the rows an encoder error left, and the final box
  if (rc != 0) {
    LOG_ERROR("EncodeJpeg failed %d", rc);
    record = {};
    return 0;
  }
  record = devdrv::SlotJpeg{m_jpeg.frame_quality(), m_output_width, rows, static_cast<int32_t>(length)};
  m_jpeg_whole_packages.fetch_add(1, std::memory_order_relaxed);
  return length;
}

void KalvoscopeDevice::log_jpeg_counts(bool now) {
  const uint32_t whole = m_jpeg_whole_packages.load(), spliced = m_jpeg_partial_packages.load();
  if (whole == m_logged_jpeg_whole && spliced == m_logged_jpeg_spliced) return;
  const uint32_t t = static_cast<uint32_t>(osfree_gettime());
  if (!now && t - m_jpeg_counts_logged_ms < kCountsLogMs) return;
  if (m_usb_device == nullptr) return;
  LOG_INFO("device %d bus %d address %d JPEG packages %u whole %u spliced", m_slot,
           libusb_get_bus_number(m_usb_device), libusb_get_device_address(m_usb_device), whole, spliced);
  m_logged_jpeg_whole = whole;
  m_logged_jpeg_spliced = spliced;
  m_jpeg_counts_logged_ms = t;
}

int32_t KalvoscopeDevice::begin_change_scan(const uint8_t* frame) {
  const int32_t w = m_input_width, h = m_input_height;
  if (m_last_frame == nullptr || int64_t{w} * h * 4 > m_last_frame_size) return -1;
  finish_change_scan();  // one frame at a time
  const int32_t changed = BeginChangeBoxScan(m_last_frame, frame, w, h, &m_pending_scan);
  if (changed <= 0) return changed;
  m_change_rects[0] = CombineRects(m_change_rects[0], m_pending_scan.box);
  m_change_rects[1] = CombineRects(m_change_rects[1], m_pending_scan.box);
  m_pending_frame = frame;
  return changed;
}

int32_t KalvoscopeDevice::finish_change_scan() {
  if (m_pending_frame == nullptr) return 0;
  ContinueChangeBoxScan(m_last_frame, m_pending_frame, &m_pending_scan, m_pending_scan.box.bottom);
  devdrv::finish_streamed_copy();
  m_pending_frame = nullptr;
  m_change_rects[0] = CombineRects(m_change_rects[0], m_pending_scan.box);
  m_change_rects[1] = CombineRects(m_change_rects[1], m_pending_scan.box);
  const int32_t changed = m_pending_scan.pixels();
  if (m_pending_bucket) {
    m_pending_bucket = false;
    UpdateEncodingMode(changed, m_pending_bucket_ms);  // switches nowhere (OnFrameUpdate made sure)
  }
  return changed;
}

bool KalvoscopeDevice::pending_copy_may_wait(const uint8_t* frame) const {
  return frame == m_last_frame && m_encoding_mode.load() == kEncodingJpeg && !m_rotated &&
         m_input_width == m_image_width && m_input_height == m_image_height && m_image_width == m_output_width &&
         m_image_height == m_output_height;
}

bool KalvoscopeDevice::pending_scan_may_wait(const uint8_t* frame, const Screen_Capture::ImageRect& rect) const {
  if (!pending_copy_may_wait(frame)) return false;
  if (m_frame_count < 2) return true;  // the whole output
  // The scan only widens the rectangle: when it is not spliced now, it is not once wider.
  const devdrv::FrameGeometry geometry{m_input_width, m_input_height, m_image_width,
                                       m_image_height, m_output_width, m_output_height};
  const Screen_Capture::ImageRect out =
      devdrv::align_to_mcu_grid(devdrv::package_rect(geometry, rect, m_frame_count, m_rotated));
  return !devdrv::wants_partial_jpeg_update(out, m_output_width, m_output_height);
}
