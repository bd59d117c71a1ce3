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

// A pixel kernel over the caller's own buffer, like libyuv's, and like those not
// instrumented by ThreadSanitizer: instrumenting every byte of a 2880 x 1800 screen image
// makes one polled frame take a second.
__attribute__((no_sanitize("thread"))) void convert_to_bgra(const BgraReading& reading, ColourOut colour,
                                                           uint8_t* pixels, size_t width, size_t height,
                                                           size_t bytes_per_row) {
  if (pixels == nullptr || is_bgra_already(reading, colour)) return;
  // Each pixel is read as one 32-bit word, byte 0 in its lowest bits.
  const unsigned sb = 8u * reading.b, sg = 8u * reading.g, sr = 8u * reading.r, sa = 8u * reading.a;
  const bool divide = reading.premultiplied && colour == ColourOut::kStraight;
  for (size_t y = 0; y < height; ++y) {
    uint8_t* p = pixels + y * bytes_per_row;
    for (size_t x = 0; x < width; ++x, p += 4) {
      // Built from bytes so that it stays one 4-byte load (no memcpy call in instrumented
      // builds).
      const uint32_t in = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
      uint32_t b = (in >> sb) & 0xFF, g = (in >> sg) & 0xFF, r = (in >> sr) & 0xFF;
      const uint32_t a = reading.has_alpha ? (in >> sa) & 0xFF : 255;
      if (divide && a != 255) {
        // Rounded to nearest; a premultiplied colour never exceeds its alpha, but a broken
        // image may, so the result is capped.
        auto straight = [a](uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255u + a / 2u) / a); };
        b = straight(b), g = straight(g), r = straight(r);
      }
      p[0] = static_cast<uint8_t>(b);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(r);
      p[3] = static_cast<uint8_t>(a);
    }
  }
}

}  // namespace Screen_Capture
