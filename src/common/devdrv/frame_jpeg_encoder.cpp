#include "common/devdrv/frame_jpeg_encoder.h"

#include <algorithm>

#include "os_adapter/zt_log.h"

namespace devdrv {

namespace {

// What the log reports as the compress call's result: 0 when the encoder ran to the end
// (a JPEG too large for the destination included), -1 when it failed.
int compress_ret(JpegCompressResult result) {
  return result == JpegCompressResult::kError ? -1 : 0;
}

const void* as_pointer(const uint8_t* p) { return p; }

}  // namespace

FrameJpegEncoder::FrameJpegEncoder(Limits limits) : limits_(limits) {
  limits_.capacity -= limits_.capacity % 4;
}

bool FrameJpegEncoder::apply_quality(int32_t jpeg_quality) {
  // A valid quality stays valid however far quality_div climbs (it is not bounded while
  // oversized frames keep coming): the divided value never goes below 1.
  int32_t quality = 0;  // an invalid jpeg_quality stays invalid and fails below
  if (jpeg_quality >= 1 && jpeg_quality <= 100) {
    quality = std::max<int32_t>(1, static_cast<int32_t>(jpeg_quality / (int64_t{quality_div_} + 1)));
  }
  quality_pending_ = !encoder_->set_quality(quality);
  if (quality_pending_) LOG_ERROR("setting TJPARAM_QUALITY failed");
  return !quality_pending_;
}

int32_t FrameJpegEncoder::EncodeJpeg(int32_t jpeg_quality, const uint8_t* source, int32_t width,
                                     int32_t height, uint8_t* destination, size_t* length,
                                     JpegRowFeed* feed) {
  if (length == nullptr) return -3;
  if (!encoder_) {
    encoder_ = JpegEncoder::Create();
    if (!encoder_) {
      LOG_ERROR("creating TurboJPEG instance failed");
      return -1;
    }
    // A setting that fails here leaves the encoder in place; later calls set only the
    // subsampling (every call) and the quality (when quality_div changes, or while an
    // earlier set failed) again.
    if (!encoder_->set_fast_dct(true)) {
      LOG_ERROR("setting TJPARAM_FASTDCT failed");
      return -1;
    }
    if (!encoder_->set_restart_blocks(1)) {
      LOG_ERROR("setting TJPARAM_RESTARTBLOCKS failed");
      return -1;
    }
    if (!apply_quality(jpeg_quality)) return -1;
  } else if (quality_pending_ && !apply_quality(jpeg_quality)) {
    // The quality an earlier call failed to set is tried again: left unset, every later
    // frame would fail without ever reaching a change of quality_div.
    return -1;
  }
  const JpegSubsampling subsampling =
      width % 16 == 0 ? JpegSubsampling::k422 : JpegSubsampling::k444;
  if (!encoder_->set_subsampling(subsampling)) {
    LOG_ERROR("setting TJPARAM_SUBSAMP failed");
    return -1;
  }

  for (;;) {
    size_t size = 0;
    const JpegCompressResult result =
        feed ? encoder_->compress(*feed, width, height, destination, limits_.capacity, &size)
             : encoder_->compress(source, width, 0, height, destination, limits_.capacity, &size);
    feed = nullptr;
    if (result == JpegCompressResult::kOk) {
      frame_quality_ = encoder_->quality();
      if (quality_div_ > 0 && size < limits_.small_size) {
        --quality_div_;
        LOG_WARN("decrease quality_div %d for better quality", quality_div_);
        if (!apply_quality(jpeg_quality)) return -1;
      }
      // capacity is a multiple of 4, so the padding stays inside the destination.
      *length = pad_to_multiple_of_4(destination, size);
      return 0;
    }
    LOG_WARN("tj3Compress8 ret = %d, jpegBuf %p, pData %p, jpegSize %d", compress_ret(result),
             as_pointer(destination), as_pointer(destination), size);
    if (result == JpegCompressResult::kError) {
      LOG_ERROR("tj3Compress8 error ret = %d", compress_ret(result));
      return -3;
    }
    ++quality_div_;
    LOG_ERROR("increase quality_div %d to reduce jpeg size", quality_div_);
    if (quality_div_ >= kQualityDivLimit) return -2;
    if (!apply_quality(jpeg_quality)) return -1;
  }
}

int32_t FrameJpegEncoder::EncodeJpegRect(const uint8_t* source, int32_t source_width,
                                         int32_t source_rows, uint8_t* destination,
                                         size_t* length, const Screen_Capture::ImageRect& rect) {
  JpegCompressResult result = JpegCompressResult::kError;
  size_t size = 0;
  const bool inside = rect.left >= 0 && rect.top >= 0 && rect.left < rect.right &&
                      rect.top < rect.bottom && rect.right <= source_width &&
                      rect.bottom <= source_rows;
  if (encoder_ && source != nullptr && length != nullptr && inside) {
    const size_t pitch = static_cast<size_t>(source_width) * 4;
    const uint8_t* origin =
        source + static_cast<size_t>(rect.top) * pitch + static_cast<size_t>(rect.left) * 4;
    result = encoder_->compress(origin, Screen_Capture::Width(rect), source_width * 4,
                                Screen_Capture::Height(rect), destination, limits_.capacity,
                                &size);
  }
  if (result == JpegCompressResult::kOk) {
    *length = size;
    return 0;
  }
  LOG_ERROR("tj3Compress8 ret = %d, jpegBuf 0x%p, in_buf 0x%p, jpeg_size %d",
            compress_ret(result), as_pointer(destination), as_pointer(destination), size);
  return -1;
}

}  // namespace devdrv
