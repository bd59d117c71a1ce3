// The CoreGraphics image object of the stand-ins. Internal to src/platform.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simmac/simmac.h"

struct CGDataProvider {
  std::vector<uint8_t> bytes;  // height x bytes_per_row
};

struct CGImage : __CFType {
  size_t width = 0;   // pixels
  size_t height = 0;
  size_t bytes_per_row = 0;
  CGBitmapInfo bitmap_info = kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little;
  size_t bits_per_component = 8;
  size_t bits_per_pixel = 32;
  CGDataProvider provider;
};

namespace simmac {
// Bits of one pixel in `format` (0 when unsupported).
size_t image_bits_per_pixel(const ImageFormat& format);
// An image of `picture` (straight-alpha B, G, R, A) laid out in `format`, which must be
// supported: components reordered and byte-swapped as the bitmap information says,
// premultiplied when it says so, widened to 16 bits by repeating the byte, skipped
// components and row padding zero.
CGImage* new_image(const Picture& picture, const ImageFormat& format);
}  // namespace simmac
