// Any-width variants over a full-step kernel: the first width rounded down to a multiple of
// the step go through the kernel in place; the rest are copied into a zeroed temporary row
// one step long, converted there, and only their outputs are copied back. The templates
// contain no vector code, so they need no target attribute; they call the kernel out of line.
#pragma once

#include <cstdint>
#include <cstring>

namespace uyvy_detail {

using YRowFn = void (*)(const uint8_t*, uint8_t*, int);
using UVRowFn = void (*)(const uint8_t*, int, uint8_t*, uint8_t*, int);
using PackRowFn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int);

template <YRowFn Kernel, int kStep>
void any_y_row(const uint8_t* src_argb, uint8_t* dst_y, int width) {
  const int n = width & ~(kStep - 1);
  const int r = width - n;
  if (n > 0) Kernel(src_argb, dst_y, n);
  if (r == 0) return;
  alignas(64) uint8_t in[kStep * 4] = {};
  alignas(64) uint8_t out[kStep];
  std::memcpy(in, src_argb + static_cast<size_t>(n) * 4, static_cast<size_t>(r) * 4);
  Kernel(in, out, kStep);
  std::memcpy(dst_y + n, out, static_cast<size_t>(r));
}

template <UVRowFn Kernel, int kStep>
void any_uv_row(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_u, uint8_t* dst_v,
                int width) {
  const int n = width & ~(kStep - 1);
  const int r = width - n;
  if (n > 0) Kernel(src_argb, src_stride_argb, dst_u, dst_v, n);
  if (r == 0) return;
  constexpr int kRowBytes = kStep * 4;
  alignas(64) uint8_t in[kRowBytes * 2] = {};  // this row, then the second row
  alignas(64) uint8_t out_u[kStep / 2];
  alignas(64) uint8_t out_v[kStep / 2];
  std::memcpy(in, src_argb + static_cast<size_t>(n) * 4, static_cast<size_t>(r) * 4);
  std::memcpy(in + kRowBytes, src_argb + src_stride_argb + static_cast<size_t>(n) * 4,
              static_cast<size_t>(r) * 4);
  if (r & 1) {  // the last pixel once more behind itself: its chroma comes from it alone
    std::memcpy(in + r * 4, in + (r - 1) * 4, 4);
    std::memcpy(in + kRowBytes + r * 4, in + kRowBytes + (r - 1) * 4, 4);
  }
  Kernel(in, kRowBytes, out_u, out_v, kStep);
  const int pairs = (r + 1) / 2;
  std::memcpy(dst_u + n / 2, out_u, static_cast<size_t>(pairs));
  std::memcpy(dst_v + n / 2, out_v, static_cast<size_t>(pairs));
}

template <PackRowFn Kernel, int kStep>
void any_pack_row(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                  uint8_t* dst_uyvy, int width) {
  const int n = width & ~(kStep - 1);
  const int r = width - n;
  if (n > 0) Kernel(src_y, src_u, src_v, dst_uyvy, n);
  if (r == 0) return;
  const int pairs = (r + 1) / 2;
  // Zeroed, so an odd width ends its last pair with Y 0.
  alignas(64) uint8_t y[kStep] = {};
  alignas(64) uint8_t u[kStep / 2] = {};
  alignas(64) uint8_t v[kStep / 2] = {};
  alignas(64) uint8_t out[kStep * 2];
  std::memcpy(y, src_y + n, static_cast<size_t>(r));
  std::memcpy(u, src_u + n / 2, static_cast<size_t>(pairs));
  std::memcpy(v, src_v + n / 2, static_cast<size_t>(pairs));
  Kernel(y, u, v, out, kStep);
  std::memcpy(dst_uyvy + static_cast<size_t>(n) * 2, out, static_cast<size_t>(pairs) * 4);
}

}  // namespace uyvy_detail
