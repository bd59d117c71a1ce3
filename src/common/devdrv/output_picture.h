// Placing a captured frame in the adapter's output picture, and carrying a change rectangle
// along: centring, box-filter scaling, the 180-degree turn, the mapping of a change
// rectangle from input pixels to output pixels, and the JPEG MCU grid.
//
// Three sizes take part (the output-mode decision fixes them):
//   input   the stored frame, 32-bit B, G, R, A pixels, rows input_width * 4 bytes apart
//   image   the picture inside the output after the aspect fit, never larger than the output
//   output  the adapter's output timing; the picture is centred at (dx, dy), black around
//
// Plain functions on caller data; no state, reentrant. Called on the capture thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "screencapture/ScreenCapture.h"

namespace devdrv {

struct FrameGeometry {
  int32_t input_width = 0, input_height = 0;
  int32_t image_width = 0, image_height = 0;
  int32_t output_width = 0, output_height = 0;

  // Offset of the image in the output, output pixels (integer division).
  int32_t dx() const { return (output_width - image_width) / 2; }
  int32_t dy() const { return (output_height - image_height) / 2; }
  // Every size positive, the image inside the output, sizes at most 8192.
  bool valid() const;
};

// Rows of the JPEG of an output `output_height` rows high: the next multiple of 8 (whole MCU
// rows); the buffers that feed the encoder hold that many rows, the extra ones zero.
inline constexpr int32_t jpeg_frame_rows(int32_t output_height) {
  return (output_height + 7) / 8 * 8;
}

// A change rectangle in input pixels to output pixels: scaled to the image, moved by
// (dx, dy), left rounded down to a multiple of 4, top down to a multiple of 2, right up to a
// multiple of 4 and at most output_width, bottom up to a multiple of 2 and at most
// output_height. The input rectangle is first clipped to the input frame. Empty (all zero)
// for an invalid geometry or a rectangle with nothing inside the frame.
Screen_Capture::ImageRect map_change_rect(const FrameGeometry& geometry,
                                          const Screen_Capture::ImageRect& input_rect);

// The same rectangle of an output turned by 180 degrees (output pixels).
Screen_Capture::ImageRect rotate_rect180(const Screen_Capture::ImageRect& rect,
                                         int32_t output_width, int32_t output_height);

// The rectangle a package covers: the whole output while fewer than two frames were handled,
// otherwise the mapped change rectangle; turned when the adapter shows the picture rotated.
Screen_Capture::ImageRect package_rect(const FrameGeometry& geometry,
                                       const Screen_Capture::ImageRect& input_rect,
                                       uint32_t frame_count, bool rotated);

// The top rows of `rect` (output pixels) whose block package fits in `capacity` bytes: `rect`
// itself when its package fits, otherwise as many whole rows as fit, an even number (block
// positions keep y on 2); empty when not even two rows fit.
Screen_Capture::ImageRect block_rows_that_fit(const Screen_Capture::ImageRect& rect,
                                              size_t capacity);

// An input rectangle (pixels of the stored frame) whose output rectangle (map_change_rect)
// covers the part of `output_rect` (output pixels, upright) that lies inside the image:
// scaled back with left and top rounded down and right and bottom up. Empty (all zero) when
// that part is empty or the geometry is invalid.
Screen_Capture::ImageRect input_rect_covering(const FrameGeometry& geometry,
                                              const Screen_Capture::ImageRect& output_rect);

// JPEG MCU grid of the 4:2:2 frame JPEGs: left and top down to multiples of 16 and 8, right
// and bottom up to multiples of 16 and 8. Non-negative input expected.
Screen_Capture::ImageRect align_to_mcu_grid(const Screen_Capture::ImageRect& rect);

// Whether a JPEG package may be built by splicing the MCUs of `mcu_rect` into the slot's
// previous JPEG: only for outputs whose width is a multiple of 16 (4:2:2 frames), and only
// when the rectangle covers strictly less than half of the output.
bool wants_partial_jpeg_update(const Screen_Capture::ImageRect& mcu_rect, int32_t output_width,
                               int32_t output_height);

// Turns width x height pixels of 4 bytes by 180 degrees in place: pixel i and pixel
// n - 1 - i swap (the middle one of an odd count stays). Nothing happens for a null pointer
// or a non-positive size.
void rotate180_rgba(uint8_t* pixels, int32_t width, int32_t height);

// Writes `source` turned by 180 degrees into `destination` (both width x height pixels of
// 4 bytes, rows packed). The same buffer for both turns it in place; buffers that overlap
// otherwise are a caller error. Nothing happens for a null pointer or a non-positive size.
void rotate180_rgba_diff(const uint8_t* source, uint8_t* destination, int32_t width,
                         int32_t height);

// The picture to encode: `pixels` with rows `stride` bytes apart, output_width x
// output_height pixels (plus the zero rows up to jpeg_frame_rows that the buffer holds).
struct OutputPicture {
  const uint8_t* pixels = nullptr;
  int32_t stride = 0;
  bool in_work_buffer = false;  // false: the frame itself
};

// Composes the output picture from `frame` (input size, rows input_width * 4 bytes apart):
//   input = image = output: the frame itself, or with `rotated` the frame turned into the
//                           work buffer (the frame is not changed)
//   input = image != output: the frame copied into the zeroed work buffer at (dx, dy)
//   input != image:          the frame scaled with libyuv's box filter into the zeroed work
//                            buffer at (dx, dy), image_width x image_height
// then, with `rotated`, the work buffer turned in place. The work buffer has rows
// output_width * 4 bytes apart; its first output_width * 4 * output_height bytes are written
// (zeroed first where the picture does not cover them), the rows after them are not touched.
// Returns false, with nothing written, for an invalid geometry, a null pointer or a work
// buffer smaller than whole MCU rows of the output (output_width * 4 *
// jpeg_frame_rows(output_height) bytes), which the JPEG encoder reads.
bool compose_output_picture(const uint8_t* frame, const FrameGeometry& geometry, bool rotated,
                            uint8_t* work_buffer, size_t work_size, OutputPicture* picture);

}  // namespace devdrv
