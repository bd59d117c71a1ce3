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

uint32_t premultiply(uint32_t c, uint32_t a) { return (c * a + 127) / 255; }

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

namespace {

// Where each picture component goes in one pixel of an image.
struct PixelPlan {
  int big[4];     // the components in big-endian order, as picture byte indices (B 0, G 1,
                  // R 2, A 3), -1 for a skipped alpha
  int memory[4];  // the same for each byte of an 8-bit pixel in memory
  size_t components = 0;
  size_t bits_per_component = 8;
  bool premultiplied = false;
  bool little16 = false;  // 16-bit units lowest byte first
};

// Every byte of every pixel; the rows' padding is left to the caller. `picture` is the
// caller's own or read under the display model's lock, and nobody else holds the new image
// yet; since instrumenting each byte of a 2880 x 1800 picture makes one screen image take
// a second under ThreadSanitizer, this loop is not instrumented.
__attribute__((no_sanitize("thread"))) void write_pixels(const Picture& picture, const PixelPlan& plan, uint8_t* bytes,
                                                        size_t bytes_per_row) {
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* in = &picture.bgra[static_cast<size_t>(y) * picture.width * 4];
    uint8_t* out = bytes + y * bytes_per_row;
    for (uint32_t x = 0; x < picture.width; ++x, in += 4) {
      uint8_t p[4] = {in[0], in[1], in[2], in[3]};
      if (plan.premultiplied && p[3] != 255)
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(premultiply(p[c], p[3]));
      if (plan.bits_per_component == 8) {
        for (size_t i = 0; i < plan.components; ++i) *out++ = plan.memory[i] < 0 ? 0 : p[plan.memory[i]];
      } else {
        // 16-bit components: v * 257 maps 0..255 onto 0..65535. A skipped one is zero.
        for (size_t i = 0; i < plan.components; ++i) {
          const uint16_t v = plan.big[i] < 0 ? 0 : static_cast<uint16_t>(p[plan.big[i]] * 257);
          *out++ = static_cast<uint8_t>(plan.little16 ? v & 0xFF : v >> 8);
          *out++ = static_cast<uint8_t>(plan.little16 ? v >> 8 : v & 0xFF);
        }
      }
    }
  }
}

}  // namespace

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
  image->provider.size = image->bytes_per_row * picture.height;
  image->provider.bytes.reset(new uint8_t[image->provider.size]);
  uint8_t* const bytes = image->provider.bytes.get();
  if (picture.bgra.size() < static_cast<size_t>(picture.width) * picture.height * 4) {
    std::memset(bytes, 0, image->provider.size);
    return image;
  }
  // Row padding is zero.
  for (uint32_t y = 0; y < picture.height; ++y)
    std::memset(bytes + y * image->bytes_per_row + row, 0, image->bytes_per_row - row);

  PixelPlan plan;
  const int alpha = layout.has_alpha ? 3 : -1;
  if (layout.alpha_place == Place::kFirst) plan.big[plan.components++] = alpha;
  plan.big[plan.components++] = 2;
  plan.big[plan.components++] = 1;
  plan.big[plan.components++] = 0;
  if (layout.alpha_place == Place::kLast) plan.big[plan.components++] = alpha;
  const CGBitmapInfo order = format.bitmap_info & kCGBitmapByteOrderMask;
  const size_t n = plan.components;
  for (size_t i = 0; i < n; ++i) plan.memory[i] = plan.big[order == kCGBitmapByteOrder32Little ? n - 1 - i : i];
  plan.bits_per_component = format.bits_per_component;
  plan.premultiplied = layout.premultiplied;
  plan.little16 = order == kCGBitmapByteOrder16Little;
  write_pixels(picture, plan, bytes, image->bytes_per_row);
  return image;
}

}  // namespace simmac
