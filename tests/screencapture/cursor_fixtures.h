// Cursor pictures whose pixels name their own coordinates, so a drawn pixel tells which
// cursor pixel it came from.
#pragma once

#include <cstdint>

#include "simmac/simmac.h"

namespace capture_test {

// Cursor pixel (x, y) is B = x, G = y, R = 0x80, A = 0xFF.
inline simmac::Picture coordinates_cursor(uint32_t w, uint32_t h) {
  simmac::Picture p;
  p.width = w;
  p.height = h;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      p.bgra.insert(p.bgra.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0x80, 0xFF});
  return p;
}

inline simmac::Bgra cursor_pixel(int64_t x, int64_t y) {
  return {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0x80, 0xFF};
}

}  // namespace capture_test
