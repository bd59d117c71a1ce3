// 256-bit kernels of the UYVY conversion: luma, chroma and packing rows and the one-pass row
// with AVX2, 32 pixels a step. The same bytes as the SSSE3 kernels; the results are put back
// into pixel order with cross-lane permutes.
// Every function carries its own target attribute, so this file builds without -mavx2 and
// nothing here runs unless the dispatcher has seen the feature.
#include "common/devdrv/uyvy_row.h"

#ifdef KALVO_UYVY_X86

#include <immintrin.h>

#include "common/devdrv/uyvy_row_any.h"

#define KALVO_TARGET_AVX2 __attribute__((target("avx2")))

bool uyvy_cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

namespace {

KALVO_TARGET_AVX2 inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Coefficients per pixel in byte order B, G, R, A.
KALVO_TARGET_AVX2 inline __m256i coeff_y() {
  return _mm256_set1_epi32(0x00264B0E);
}  // 14, 75, 38, 0
KALVO_TARGET_AVX2 inline __m256i coeff_u() {
  return _mm256_set1_epi32(static_cast<int32_t>(0x00D5AC7Fu));  // 127, -84, -43, 0
}
KALVO_TARGET_AVX2 inline __m256i coeff_v() {
  return _mm256_set1_epi32(0x007F96EB);
}  // -21, -106, 127, 0

// The multiply-adds work within 128-bit lanes, so the two helpers below leave their bytes in
// lane order: in each lane, Y, U and V all stand for the same four groups of 4 pixels
// (groups 0, 2, 4, 6 in the low lane, 1, 3, 5, 7 in the high one; group g is pixels
// 4g..4g+3, pixel pairs 2g and 2g+1).

// 32 Y bytes of the 32 pixels in a0..a3: per lane, 4 bytes for each of its 4 groups.
KALVO_TARGET_AVX2 inline __m256i luma_lanes(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
  const __m256i k = coeff_y();
  const __m256i lo = _mm256_srli_epi16(
      _mm256_hadd_epi16(_mm256_maddubs_epi16(a0, k), _mm256_maddubs_epi16(a1, k)), 7);
  const __m256i hi = _mm256_srli_epi16(
      _mm256_hadd_epi16(_mm256_maddubs_epi16(a2, k), _mm256_maddubs_epi16(a3, k)), 7);
  return _mm256_packus_epi16(lo, hi);
}

// U and V of the 16 pixel pairs in a0..a3: per lane, 8 U bytes then 8 V bytes, 2 of each for
// each of its 4 groups.
KALVO_TARGET_AVX2 inline __m256i chroma_lanes(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
  const __m256 f0 = _mm256_castsi256_ps(a0), f1 = _mm256_castsi256_ps(a1);
  const __m256 f2 = _mm256_castsi256_ps(a2), f3 = _mm256_castsi256_ps(a3);
  const __m256i p0 = _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0x88)),
                                     _mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0xDD)));
  const __m256i p1 = _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(f2, f3, 0x88)),
                                     _mm256_castps_si256(_mm256_shuffle_ps(f2, f3, 0xDD)));
  const __m256i ku = coeff_u();
  const __m256i kv = coeff_v();
  const __m256i u = _mm256_srai_epi16(
      _mm256_hadd_epi16(_mm256_maddubs_epi16(p0, ku), _mm256_maddubs_epi16(p1, ku)), 8);
  const __m256i v = _mm256_srai_epi16(
      _mm256_hadd_epi16(_mm256_maddubs_epi16(p0, kv), _mm256_maddubs_epi16(p1, kv)), 8);
  return _mm256_add_epi8(_mm256_packs_epi16(u, v), _mm256_set1_epi8(static_cast<char>(0x80)));
}

}  // namespace

KALVO_TARGET_AVX2 void ARGBToYRow_AVX2(const uint8_t* src_argb, uint8_t* dst_y, int width) {
  // Groups stand in the order 0, 2, 4, 6 | 1, 3, 5, 7.
  const __m256i to_pixel_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int x = 0; x < width; x += 32, src_argb += 128, dst_y += 32) {
    const __m256i y =
        luma_lanes(load(src_argb), load(src_argb + 32), load(src_argb + 64), load(src_argb + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_y),
                        _mm256_permutevar8x32_epi32(y, to_pixel_order));
  }
}

KALVO_TARGET_AVX2 void ARGBToUVRow_AVX2(const uint8_t* src_argb, int src_stride_argb,
                                        uint8_t* dst_u, uint8_t* dst_v, int width) {
  // After the quadword permute: U of groups 0, 2, 4, 6, then of 1, 3, 5, 7 | the same of V.
  const __m256i to_pair_order =
      _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                       11, 4, 5, 12, 13, 6, 7, 14, 15);
  const uint8_t* src2 = src_argb + src_stride_argb;
  for (int x = 0; x < width; x += 32, src_argb += 128, src2 += 128, dst_u += 16, dst_v += 16) {
    const __m256i c = chroma_lanes(_mm256_avg_epu8(load(src_argb), load(src2)),
                                   _mm256_avg_epu8(load(src_argb + 32), load(src2 + 32)),
                                   _mm256_avg_epu8(load(src_argb + 64), load(src2 + 64)),
                                   _mm256_avg_epu8(load(src_argb + 96), load(src2 + 96)));
    const __m256i uv = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(c, 0xD8), to_pair_order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_u), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_v), _mm256_extracti128_si256(uv, 1));
  }
}

KALVO_TARGET_AVX2 void I422ToUYVYRow_AVX2(const uint8_t* src_y, const uint8_t* src_u,
                                          const uint8_t* src_v, uint8_t* dst_uyvy, int width) {
  for (int x = 0; x < width; x += 32, src_y += 32, src_u += 16, src_v += 16, dst_uyvy += 64) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src_u));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src_v));
    const __m256i uv = _mm256_set_m128i(_mm_unpackhi_epi8(u, v), _mm_unpacklo_epi8(u, v));
    const __m256i y = load(src_y);
    const __m256i lo = _mm256_unpacklo_epi8(uv, y);  // pixels 0-7 | 16-23
    const __m256i hi = _mm256_unpackhi_epi8(uv, y);  // pixels 8-15 | 24-31
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_uyvy),
                        _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_uyvy + 32),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
  }
}

// Luma, chroma and packing of 32 pixels in registers. Y, U and V are left in lane order up to
// the interleave, where they already stand for the same groups: one in-lane shuffle
// interleaves U with V, the byte unpacks join them with Y, and one quadword permute per 32
// output bytes restores pixel order.
KALVO_TARGET_AVX2 void ARGBToUYVYRow_AVX2(const uint8_t* src_argb, uint8_t* dst_uyvy, int width) {
  const __m256i interleave_uv =
      _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3,
                       11, 4, 12, 5, 13, 6, 14, 7, 15);
  for (int x = 0; x < width; x += 32, src_argb += 128, dst_uyvy += 64) {
    const __m256i a0 = load(src_argb);
    const __m256i a1 = load(src_argb + 32);
    const __m256i a2 = load(src_argb + 64);
    const __m256i a3 = load(src_argb + 96);
    const __m256i y = luma_lanes(a0, a1, a2, a3);
    const __m256i uv = _mm256_shuffle_epi8(chroma_lanes(a0, a1, a2, a3), interleave_uv);
    // Quadwords in pixels: lo = 0-3, 8-11 | 4-7, 12-15; hi = 16-19, 24-27 | 20-23, 28-31.
    const __m256i lo = _mm256_unpacklo_epi8(uv, y);
    const __m256i hi = _mm256_unpackhi_epi8(uv, y);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_uyvy), _mm256_permute4x64_epi64(lo, 0xD8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_uyvy + 32),
                        _mm256_permute4x64_epi64(hi, 0xD8));
  }
}

void ARGBToYRow_Any_AVX2(const uint8_t* src_argb, uint8_t* dst_y, int width) {
  uyvy_detail::any_y_row<ARGBToYRow_AVX2, 32>(src_argb, dst_y, width);
}

void ARGBToUVRow_Any_AVX2(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_u,
                          uint8_t* dst_v, int width) {
  uyvy_detail::any_uv_row<ARGBToUVRow_AVX2, 32>(src_argb, src_stride_argb, dst_u, dst_v, width);
}

void I422ToUYVYRow_Any_AVX2(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                            uint8_t* dst_uyvy, int width) {
  uyvy_detail::any_pack_row<I422ToUYVYRow_AVX2, 32>(src_y, src_u, src_v, dst_uyvy, width);
}

#endif  // KALVO_UYVY_X86
