// Test oracle for the UYVY conversion, written from the formulas alone and sharing no code
// with the conversion: per-pixel luma, per-pair chroma, and the layout of a whole call
// (bottom-up output, coalesced rows, odd widths).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/devdrv/uyvy_row.h"

namespace uyvy_test {

enum class Formula { kVector, kPortable };

// Luma of one B, G, R, A pixel.
inline uint8_t model_y(Formula f, const uint8_t* p) {
  const int b = p[0], g = p[1], r = p[2];
  if (f == Formula::kVector) return static_cast<uint8_t>((14 * b + 75 * g + 38 * r) >> 7);
  return static_cast<uint8_t>((76 * r + 150 * g + 29 * b + 128) >> 8);
}

// Chroma of a pixel pair; a pixel alone is passed as both.
inline void model_uv(Formula f, const uint8_t* left, const uint8_t* right, uint8_t* u, uint8_t* v) {
  const int round = f == Formula::kVector ? 1 : 0;
  const int b = (left[0] + right[0] + round) / 2;
  const int g = (left[1] + right[1] + round) / 2;
  const int r = (left[2] + right[2] + round) / 2;
  if (f == Formula::kVector) {
    // Division rounds toward zero; the formula floors, so floor explicitly.
    auto floor_div256 = [](int x) { return x >= 0 ? x / 256 : -((-x + 255) / 256); };
    *u = static_cast<uint8_t>(floor_div256(127 * b - 84 * g - 43 * r) + 128);
    *v = static_cast<uint8_t>(floor_div256(127 * r - 106 * g - 21 * b) + 128);
  } else {
    // Always positive (the bias outweighs the negative terms).
    *u = static_cast<uint8_t>((506 * b - 335 * g - 171 * r + 131584) / 1024);
    *v = static_cast<uint8_t>((506 * r - 424 * g - 82 * b + 131584) / 1024);
  }
}

// UYVY of `count` pixels given one by one, written at out[0...].
inline void model_row(Formula f, const std::vector<const uint8_t*>& pixels, uint8_t* out) {
  for (size_t i = 0; i < pixels.size(); i += 2) {
    const bool alone = i + 1 == pixels.size();
    const uint8_t* left = pixels[i];
    const uint8_t* right = alone ? left : pixels[i + 1];
    model_uv(f, left, right, &out[0], &out[2]);
    out[1] = model_y(f, left);
    out[3] = alone ? 0 : model_y(f, right);
    out += 4;
  }
}

// What a call ARGBToUYVY(src, src_stride, dst, dst_stride, width, height) leaves in a
// destination of dst_size bytes that held `fill` before (dst_stride >= 0 here).
inline std::vector<uint8_t> model_picture(Formula f, const uint8_t* src, int src_stride,
                                          int dst_stride, int width, int height, size_t dst_size,
                                          uint8_t fill = 0xFF) {
  std::vector<uint8_t> out(dst_size, fill);
  const int rows = std::abs(height);
  const int out_step = height > 0 ? dst_stride : -dst_stride;
  if (src_stride == width * 4 && out_step == width * 2) {
    std::vector<const uint8_t*> all;
    for (int i = 0; i < width * rows; ++i) all.push_back(src + i * 4);
    model_row(f, all, out.data() + (height > 0 ? 0 : (rows - 1) * dst_stride));
    return out;
  }
  for (int y = 0; y < rows; ++y) {
    std::vector<const uint8_t*> row;
    for (int x = 0; x < width; ++x) row.push_back(src + y * src_stride + x * 4);
    const int out_row = height > 0 ? y : rows - 1 - y;
    model_row(f, row, out.data() + out_row * dst_stride);
  }
  return out;
}

// Random bytes from a fixed seed (every channel, A included, takes every value).
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(byte(gen));
  return v;
}

struct RowsCase {
  UyvyRows rows;
  const char* name;
  Formula formula;
};

inline const RowsCase kAllRows[] = {
    {UyvyRows::kReference, "Reference", Formula::kVector},
    {UyvyRows::kSSSE3, "SSSE3", Formula::kVector},
    {UyvyRows::kAVX2, "AVX2", Formula::kVector},
    {UyvyRows::kPortable, "Portable", Formula::kPortable},
};

inline std::string rows_name(const RowsCase& c) { return c.name; }
// Keeps the test names that CTest lists short.
inline void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

}  // namespace uyvy_test
