// Portable rows of the UYVY conversion: the formula used on processors without SSSE3, and
// the packing row every path can fall back on.
#include "common/devdrv/uyvy_row.h"

// The weights add up to 255 and 128 rounds to nearest, so no clamp is needed: white gives (255 *
// 255 + 128) >> 8 = 254, black 0.
int RGBToY(uint8_t r, uint8_t g, uint8_t b) { return (76 * r + 150 * g + 29 * b + 128) >> 8; }

// 0x20200 is 128 * 1024 + 512: the chroma midpoint plus half a unit for rounding. The weights
// cancel, so a grey gives 128; pure blue gives 254 and yellow 2, so the sum stays positive and the
// result fits a byte.
int RGBToU(uint8_t r, uint8_t g, uint8_t b) {
  return (506 * b - 335 * g - 171 * r + 0x20200) >> 10;
}

int RGBToV(uint8_t r, uint8_t g, uint8_t b) { return (506 * r - 424 * g - 82 * b + 0x20200) >> 10; }

void ARGBToYRow_C(const uint8_t* src_argb, uint8_t* dst_y, int width) {
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = src_argb + x * 4;
    dst_y[x] = static_cast<uint8_t>(RGBToY(p[2], p[1], p[0]));
  }
}

void ARGBToUVRow_C(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_u, uint8_t* dst_v,
                   int width) {
  const uint8_t* s = src_argb;
  const uint8_t* t = src_argb + src_stride_argb;
  int x = 0;
  for (; x + 1 < width; x += 2, s += 8, t += 8) {
    // Two samples from each row are summed as int and the fraction is dropped: 1, 1, 1, 0 gives 0.
    // A stride of 0 averages a row with itself.
    const auto b = static_cast<uint8_t>((s[0] + s[4] + t[0] + t[4]) >> 2);
    const auto g = static_cast<uint8_t>((s[1] + s[5] + t[1] + t[5]) >> 2);
    const auto r = static_cast<uint8_t>((s[2] + s[6] + t[2] + t[6]) >> 2);
    *dst_u++ = static_cast<uint8_t>(RGBToU(r, g, b));
    *dst_v++ = static_cast<uint8_t>(RGBToV(r, g, b));
  }
  if (x < width) {  // odd width: the last pixel stands alone
    const auto b = static_cast<uint8_t>((s[0] + t[0]) >> 1);
    const auto g = static_cast<uint8_t>((s[1] + t[1]) >> 1);
    const auto r = static_cast<uint8_t>((s[2] + t[2]) >> 1);
    *dst_u = static_cast<uint8_t>(RGBToU(r, g, b));
    *dst_v = static_cast<uint8_t>(RGBToV(r, g, b));
  }
}

void I422ToUYVYRow_C(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                     uint8_t* dst_uyvy, int width) {
  int x = 0;
  for (; x + 1 < width; x += 2) {
    dst_uyvy[0] = *src_u++;
    dst_uyvy[1] = src_y[x];
    dst_uyvy[2] = *src_v++;
    dst_uyvy[3] = src_y[x + 1];
    dst_uyvy += 4;
  }
  if (x < width) {
    dst_uyvy[0] = *src_u;
    dst_uyvy[1] = src_y[x];
    dst_uyvy[2] = *src_v;
    // The last group is still written whole: width 3 fills 8 bytes, so dst_uyvy needs room for an
    // odd width rounded up.
    dst_uyvy[3] = 0;
  }
}
