#include "screencapture/image_layout.h"

#include <algorithm>
#include <cstring>

namespace Screen_Capture {

ImageLayout layout_of(CGImageRef image) {
  return ImageLayout{CGImageGetBitmapInfo(image), CGImageGetBitsPerComponent(image), CGImageGetBitsPerPixel(image)};
}

std::optional<BgraReading> bgra_reading(const ImageLayout& layout) {
  if (layout.bits_per_component != 8 || layout.bits_per_pixel != 32) return std::nullopt;
  if (layout.bitmap_info & (kCGBitmapFloatComponents | kCGImagePixelFormatMask)) return std::nullopt;

  BgraReading reading;
  bool alpha_first = false;
  switch (layout.bitmap_info & kCGBitmapAlphaInfoMask) {
    case kCGImageAlphaPremultipliedLast: reading.premultiplied = true; break;
    case kCGImageAlphaPremultipliedFirst: reading.premultiplied = true; alpha_first = true; break;
    case kCGImageAlphaLast: break;
    case kCGImageAlphaFirst: alpha_first = true; break;
    case kCGImageAlphaNoneSkipLast: reading.has_alpha = false; break;
    case kCGImageAlphaNoneSkipFirst: reading.has_alpha = false; alpha_first = true; break;
    default: return std::nullopt;  // no fourth component, or alpha only
  }

  // Offsets in big-endian order: A R G B or R G B A.
  uint8_t a = alpha_first ? 0 : 3;
  uint8_t r = alpha_first ? 1 : 0;
  uint8_t g = alpha_first ? 2 : 1;
  uint8_t b = alpha_first ? 3 : 2;
  switch (layout.bitmap_info & kCGBitmapByteOrderMask) {
    case kCGBitmapByteOrderDefault:
    case kCGBitmapByteOrder32Big:
      break;
    case kCGBitmapByteOrder32Little:  // the 32-bit unit is stored lowest byte first
      a = 3 - a, r = 3 - r, g = 3 - g, b = 3 - b;
      break;
    default:
      return std::nullopt;
  }
  reading.a = a;
  reading.r = r;
  reading.g = g;
  reading.b = b;
  return reading;
}

bool is_bgra_already(const BgraReading& reading, ColourOut colour) {
  const bool in_place = reading.b == 0 && reading.g == 1 && reading.r == 2 && reading.a == 3;
  return in_place && reading.has_alpha && !(reading.premultiplied && colour == ColourOut::kStraight);
}

void convert_to_bgra(const BgraReading& reading, ColourOut colour, uint8_t* pixels, size_t width, size_t height,
                     size_t bytes_per_row) {
  if (pixels == nullptr || is_bgra_already(reading, colour)) return;
  const bool divide = reading.premultiplied && colour == ColourOut::kStraight;
  for (size_t y = 0; y < height; ++y) {
    uint8_t* p = pixels + y * bytes_per_row;
    for (size_t x = 0; x < width; ++x, p += 4) {
      uint8_t in[4];
      std::memcpy(in, p, 4);
      const uint8_t a = reading.has_alpha ? in[reading.a] : 255;
      uint8_t out[4] = {in[reading.b], in[reading.g], in[reading.r], a};
      if (divide && a != 255) {
        for (int c = 0; c < 3; ++c)
          out[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (out[c] * 255u + a / 2u) / a));
      }
      std::memcpy(p, out, 4);
    }
  }
}

}  // namespace Screen_Capture
