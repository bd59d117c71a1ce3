// The vector formula in plain C++: what the SSSE3 and AVX2 kernels must produce, byte for
// byte. Written for clarity, not speed; the kernels are tested against it.
#include "common/devdrv/uyvy_row.h"

namespace {

// Rounding byte average, as the vector byte-average instruction computes it.
inline int avg_round(int a, int b) { return (a + b + 1) >> 1; }

inline uint8_t luma(int b, int g, int r) {
  return static_cast<uint8_t>((14 * b + 75 * g + 38 * r) >> 7);
}
// >> on a negative int is arithmetic (C++20), i.e. rounds toward minus infinity.
inline uint8_t chroma_u(int b, int g, int r) {
  return static_cast<uint8_t>(((127 * b - 84 * g - 43 * r) >> 8) + 128);
}
inline uint8_t chroma_v(int b, int g, int r) {
  return static_cast<uint8_t>(((127 * r - 106 * g - 21 * b) >> 8) + 128);
}

}  // namespace

void ARGBToYRow_Reference(const uint8_t* src_argb, uint8_t* dst_y, int width) {
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = src_argb + x * 4;
    dst_y[x] = luma(p[0], p[1], p[2]);
  }
}

void ARGBToUVRow_Reference(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_u,
                           uint8_t* dst_v, int width) {
  for (int x = 0; x < width; x += 2) {
    // An odd width pairs the last pixel with itself.
    const int right = x + 1 < width ? x + 1 : x;
    int c[3];
    for (int k = 0; k < 3; ++k) {
      const uint8_t* row0 = src_argb;
      const uint8_t* row1 = src_argb + src_stride_argb;
      const int left_px = avg_round(row0[x * 4 + k], row1[x * 4 + k]);
      const int right_px = avg_round(row0[right * 4 + k], row1[right * 4 + k]);
      c[k] = avg_round(left_px, right_px);
    }
    dst_u[x / 2] = chroma_u(c[0], c[1], c[2]);
    dst_v[x / 2] = chroma_v(c[0], c[1], c[2]);
  }
}
