// The CoreGraphics image object of the stand-ins. Internal to src/platform.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "simmac/simmac.h"

struct CGDataProvider {
  // height x bytes_per_row bytes. Allocated without clearing: the image writes every byte
  // once (large screen images are made for every polled frame).
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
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
