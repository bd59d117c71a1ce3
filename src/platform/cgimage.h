// The CoreGraphics image object of the stand-ins. Internal to src/platform.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct CGDataProvider {
  std::vector<uint8_t> bytes;  // height x bytes_per_row
};

struct CGImage : __CFType {
  size_t width = 0;   // pixels
  size_t height = 0;
  size_t bytes_per_row = 0;
  CGDataProvider provider;
};

namespace simmac {
// Rows of `width` 4-byte pixels padded to a multiple of `alignment` bytes, as CoreGraphics
// lays images out; the padding is zero.
CGImage* new_image(size_t width, size_t height, size_t alignment);
}  // namespace simmac
