// The picture packages on the adapter's bulk OUT pipe (one package per transfer).
//
// JPEG package: one baseline JFIF JPEG of the whole output (rows rounded up to a multiple of
// 8, restart marker after every MCU), then 0..3 zero bytes so the length is a multiple of 4.
// No header or trailer of its own.
//
// Block package, w x h * 2 + 16 bytes, all positions in output pixels after the rotation:
//   0      0xFF
//   1      0x02 for a chip that decodes JPEG, else 0x00
//   2..7   x, y, w, h as 12-bit fields, most significant bits first:
//          [x 11..4] [x 3..0 | y 11..8] [y 7..0] [w 11..4] [w 3..0 | h 11..8] [h 7..0]
//   8      w x h UYVY pixels, rows top to bottom, w * 2 bytes a row (no byte is 0xFF)
//   end-8  0xFF, then 0xC2 for a JPEG chip or 0xC0, then six zero bytes
//
// Plain functions on caller buffers; reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "screencapture/ScreenCapture.h"

namespace devdrv {

// Bytes of one package slot, of the rectangle-JPEG buffer and of the merge buffer.
inline constexpr size_t kPackageSlotCapacity = 4194304;

inline constexpr int32_t kBlockHeaderSize = 8;
inline constexpr int32_t kBlockTrailerSize = 8;

// w x h * 2 + 16: the length of a block package of that rectangle (64-bit: no overflow for
// any int32 sizes). Negative sizes count as 0.
int64_t block_package_length(int32_t width, int32_t height);

// Writes the 8-byte header at package[0] and the 8-byte trailer at package[length - 8] for
// `rect` (x = left, y = top, w = width, h = height; each taken as 16 bits and cut to 12).
// Returns false, writing nothing, when package is null or length < 16.
bool display_block_package(uint8_t* package, int32_t length, const Screen_Capture::ImageRect& rect,
                           bool jpeg_support);

// Builds a whole block package of `rect` from a picture of 32-bit B, G, R, A pixels, rows
// `stride` bytes apart, with `rect` inside it: header, UYVY payload, trailer. Returns the
// package length, or -1 with nothing written when an argument is null, the rectangle is
// empty or has a negative corner, stride < right * 4, or the package would not fit in
// `capacity`. Nothing is written past the package's length.
int64_t build_block_package(const uint8_t* picture, int32_t stride,
                            const Screen_Capture::ImageRect& rect, bool jpeg_support,
                            uint8_t* package, size_t capacity);

// Pads a JPEG of `size` bytes with zero bytes to a multiple of 4; returns the new length.
// The caller guarantees room up to the rounded length.
size_t pad_to_multiple_of_4(uint8_t* data, size_t size);

}  // namespace devdrv
