// The adapter's two JPEG encodes on one reused encoder: the whole output frame, with the
// quality stepped down after frames too large for a package slot and back up after small
// ones, and a rectangle of it on the MCU grid for the partial update.
//
// One object per adapter, used only on that adapter's capture thread. The encoder is created
// by the first whole-frame encode and kept until the object is destroyed; `quality_div` and
// the quality set on the encoder outlive each frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/devdrv/jpeg_encoder.h"
#include "common/devdrv/package_format.h"
#include "screencapture/ScreenCapture.h"

namespace devdrv {

class FrameJpegEncoder {
 public:
  // Byte limits of one encode. The adapter uses the defaults; tests may shrink them to reach
  // the quality steps with small pictures. `capacity` is rounded down to a multiple of 4 so
  // the zero padding of an accepted JPEG always fits.
  struct Limits {
    size_t capacity = kPackageSlotCapacity;  // destination bytes; a JPEG up to this fits
    size_t small_size = 1048576;             // a frame JPEG below this raises the quality
  };
  // The quality divisor at which an oversized frame is given up (-2) without another try.
  static constexpr uint32_t kQualityDivLimit = 6;

  FrameJpegEncoder() : FrameJpegEncoder(Limits{}) {}
  explicit FrameJpegEncoder(Limits limits);

  // Whole-frame JPEG of width x height B, G, R, A pixels (rows packed, width * 4 bytes) into
  // destination (limits.capacity bytes), zero-padded to a multiple of 4; *length is set only
  // on success. height is the JPEG's height: the caller passes the output height rounded up
  // to a multiple of 8, with those extra rows black. 4:2:2 when width is a multiple of 16,
  // else 4:4:4. `jpeg_quality` is the adapter's chosen quality; the encoder uses
  // jpeg_quality / (quality_div + 1), set when the encoder is created and when quality_div
  // changes, and again at the next call after setting it failed.
  // Returns 0; -1 the encoder could not be created or a setting failed; -2 still too large
  // with quality_div at kQualityDivLimit or more; -3 an encoder error (bad arguments, a null
  // length among them).
  // With `feed`, the first attempt takes its rows from the feed (the same picture as
  // `source`, which later attempts read; the feed has supplied every row by then, since a JPEG
  // too large is still compressed to its end).
  int32_t EncodeJpeg(int32_t jpeg_quality, const uint8_t* source, int32_t width, int32_t height,
                     uint8_t* destination, size_t* length, JpegRowFeed* feed = nullptr);

  // JPEG of `rect` (output pixels, on the MCU grid) of a picture source_width pixels wide,
  // rows source_width * 4 bytes apart, with source_rows rows, into destination
  // (limits.capacity bytes), not padded. Uses the quality and subsampling of the latest
  // whole-frame encode and never changes quality_div. Returns 0, or -1 when no whole frame was
  // encoded yet, the rectangle is empty or not inside the picture, or the encode failed or did
  // not fit.
  int32_t EncodeJpegRect(const uint8_t* source, int32_t source_width, int32_t source_rows,
                         uint8_t* destination, size_t* length,
                         const Screen_Capture::ImageRect& rect);

  uint32_t quality_div() const { return quality_div_; }
  // The quality the latest successful whole-frame JPEG was encoded at (the encoder's quality
  // may have been raised after it); 0 before the first one.
  int32_t frame_quality() const { return frame_quality_; }
  // The quality a rectangle JPEG is encoded at now; 0 before the encoder exists.
  int32_t rect_quality() const { return encoder_ ? encoder_->quality() : 0; }
  // The encoder, or null before the first whole-frame encode created it.
  const JpegEncoder* encoder() const { return encoder_.get(); }

 private:
  // Sets the encoder's quality for the current quality_div; logs and returns false on failure,
  // leaving quality_pending_ set so the next whole-frame encode tries again.
  bool apply_quality(int32_t jpeg_quality);

  Limits limits_;
  std::unique_ptr<JpegEncoder> encoder_;
  uint32_t quality_div_ = 0;
  int32_t frame_quality_ = 0;
  bool quality_pending_ = false;
};

}  // namespace devdrv
