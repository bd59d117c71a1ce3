// The pixel layouts of the stand-ins' CoreGraphics images: turning a picture of the
// simulated machine into the bytes a CGImage of a given bitmap information holds.
#include <cstring>

#include "cgimage.h"

namespace simmac {

namespace {

enum class Place { kFirst, kLast, kNone };

struct Layout {
  Place alpha_place = Place::kNone;
  bool has_alpha = false;      // false: skipped (or absent) alpha
  bool premultiplied = false;
};

bool layout_of(CGBitmapInfo info, Layout& out) {
  switch (info & kCGBitmapAlphaInfoMask) {
    case kCGImageAlphaNone: out = {Place::kNone, false, false}; return true;
    case kCGImageAlphaPremultipliedLast: out = {Place::kLast, true, true}; return true;
    case kCGImageAlphaPremultipliedFirst: out = {Place::kFirst, true, true}; return true;
    case kCGImageAlphaLast: out = {Place::kLast, true, false}; return true;
    case kCGImageAlphaFirst: out = {Place::kFirst, true, false}; return true;
    case kCGImageAlphaNoneSkipLast: out = {Place::kLast, false, false}; return true;
    case kCGImageAlphaNoneSkipFirst: out = {Place::kFirst, false, false}; return true;
    default: return false;
  }
}

uint8_t premultiply(uint8_t c, uint8_t a) { return static_cast<uint8_t>((c * a + 127) / 255); }

}  // namespace

bool image_format_supported(const ImageFormat& format) {
  if (format.row_alignment == 0 || format.row_alignment > 4096) return false;
  if (format.bitmap_info & ~(kCGBitmapAlphaInfoMask | kCGBitmapByteOrderMask)) return false;  // no float, packed
  Layout layout;
  if (!layout_of(format.bitmap_info, layout)) return false;
  const CGBitmapInfo order = format.bitmap_info & kCGBitmapByteOrderMask;
  const CGImageAlphaInfo alpha = format.bitmap_info & kCGBitmapAlphaInfoMask;
  if (format.bits_per_component == 8) {
    if (alpha == kCGImageAlphaNone) return order == kCGBitmapByteOrderDefault;
    return order == kCGBitmapByteOrderDefault || order == kCGBitmapByteOrder32Big ||
           order == kCGBitmapByteOrder32Little;
  }
  if (format.bits_per_component == 16) {
    if (alpha != kCGImageAlphaPremultipliedLast && alpha != kCGImageAlphaLast && alpha != kCGImageAlphaNoneSkipLast)
      return false;
    return order == kCGBitmapByteOrderDefault || order == kCGBitmapByteOrder16Big ||
           order == kCGBitmapByteOrder16Little;
  }
  return false;
}

size_t image_bits_per_pixel(const ImageFormat& format) {
  if (!image_format_supported(format)) return 0;
  const size_t components = (format.bitmap_info & kCGBitmapAlphaInfoMask) == kCGImageAlphaNone ? 3 : 4;
  return components * format.bits_per_component;
}

CGImage* new_image(const Picture& picture, const ImageFormat& format) {
  Layout layout;
  layout_of(format.bitmap_info, layout);
  const size_t bits = image_bits_per_pixel(format);
  auto* image = new CGImage();
  image->width = picture.width;
  image->height = picture.height;
  image->bitmap_info = format.bitmap_info;
  image->bits_per_component = format.bits_per_component;
  image->bits_per_pixel = bits;
  const size_t row = picture.width * bits / 8;
  image->bytes_per_row = (row + format.row_alignment - 1) / format.row_alignment * format.row_alignment;
  image->provider.bytes.assign(image->bytes_per_row * picture.height, 0);
  if (picture.bgra.size() < static_cast<size_t>(picture.width) * picture.height * 4) return image;

  // The components in big-endian order, as picture byte indices (B 0, G 1, R 2, A 3) or -1
  // for a skipped alpha.
  int big[4];
  size_t n = 0;
  const int alpha = layout.has_alpha ? 3 : -1;
  if (layout.alpha_place == Place::kFirst) big[n++] = alpha;
  big[n++] = 2;
  big[n++] = 1;
  big[n++] = 0;
  if (layout.alpha_place == Place::kLast) big[n++] = alpha;
  const CGBitmapInfo order = format.bitmap_info & kCGBitmapByteOrderMask;
  int memory[4];  // picture byte index of each byte of one 8-bit pixel in memory
  for (size_t i = 0; i < n; ++i) memory[i] = big[order == kCGBitmapByteOrder32Little ? n - 1 - i : i];
  const bool little16 = order == kCGBitmapByteOrder16Little;

  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* in = &picture.bgra[static_cast<size_t>(y) * picture.width * 4];
    uint8_t* out = &image->provider.bytes[y * image->bytes_per_row];
    for (uint32_t x = 0; x < picture.width; ++x, in += 4) {
      uint8_t p[4] = {in[0], in[1], in[2], in[3]};
      if (layout.premultiplied && p[3] != 255)
        for (int c = 0; c < 3; ++c) p[c] = premultiply(p[c], p[3]);
      if (format.bits_per_component == 8) {
        for (size_t i = 0; i < n; ++i) *out++ = memory[i] < 0 ? 0 : p[memory[i]];
      } else {
        // 16-bit components: v * 257 maps 0..255 onto 0..65535. A skipped one is zero.
        for (size_t i = 0; i < n; ++i) {
          const uint16_t v = big[i] < 0 ? 0 : static_cast<uint16_t>(p[big[i]] * 257);
          *out++ = static_cast<uint8_t>(little16 ? v & 0xFF : v >> 8);
          *out++ = static_cast<uint8_t>(little16 ? v >> 8 : v & 0xFF);
        }
      }
    }
  }
  return image;
}

}  // namespace simmac
