// 256-bit kernels of the UYVY conversion: luma, chroma and packing rows with AVX2, 32 pixels
// a step. The same bytes as the SSSE3 kernels; the 256-bit multiply-adds work within each
// 128-bit lane, so the results are put back into pixel order with cross-lane permutes.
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
KALVO_TARGET_AVX2 inline __m256i coeff_y() { return _mm256_set1_epi32(0x00264B0E); }  // 14, 75, 38, 0
KALVO_TARGET_AVX2 inline __m256i coeff_u() {
  return _mm256_set1_epi32(static_cast<int32_t>(0x00D5AC7Fu));  // 127, -84, -43, 0
}
KALVO_TARGET_AVX2 inline __m256i coeff_v() { return _mm256_set1_epi32(0x007F96EB); }  // -21, -106, 127, 0

// 32 Y bytes of 32 pixels (128 input bytes), in pixel order.
KALVO_TARGET_AVX2 inline __m256i luma32(const uint8_t* src_argb) {
  const __m256i k = coeff_y();
  const __m256i m0 = _mm256_maddubs_epi16(load(src_argb), k);
  const __m256i m1 = _mm256_maddubs_epi16(load(src_argb + 32), k);
  const __m256i m2 = _mm256_maddubs_epi16(load(src_argb + 64), k);
  const __m256i m3 = _mm256_maddubs_epi16(load(src_argb + 96), k);
  const __m256i lo = _mm256_srli_epi16(_mm256_hadd_epi16(m0, m1), 7);
  const __m256i hi = _mm256_srli_epi16(_mm256_hadd_epi16(m2, m3), 7);
  // Groups of 4 pixels now stand in the order 0, 8, 16, 24 | 4, 12, 20, 28 (by first pixel).
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 16 U bytes (low lane) and 16 V bytes (high lane) of 32 pixels, each in pair order.
KALVO_TARGET_AVX2 inline __m256i chroma32(const uint8_t* src_argb, const uint8_t* src2) {
  const __m256i a0 = _mm256_avg_epu8(load(src_argb), load(src2));
  const __m256i a1 = _mm256_avg_epu8(load(src_argb + 32), load(src2 + 32));
  const __m256i a2 = _mm256_avg_epu8(load(src_argb + 64), load(src2 + 64));
  const __m256i a3 = _mm256_avg_epu8(load(src_argb + 96), load(src2 + 96));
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
  // Quadwords: U of pairs 0,1,4,5,8,9,12,13 | V of those | U of 2,3,6,7,10,11,14,15 | V.
  __m256i uv = _mm256_permute4x64_epi64(_mm256_packs_epi16(u, v), 0xD8);
  uv = _mm256_shuffle_epi8(uv, _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14,
                                                15, 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7,
                                                14, 15));
  return _mm256_add_epi8(uv, _mm256_set1_epi8(static_cast<char>(0x80)));
}

// 64 UYVY bytes from 32 Y, 16 U and 16 V.
KALVO_TARGET_AVX2 inline void pack32(__m256i y, __m128i u, __m128i v, uint8_t* dst_uyvy) {
  const __m256i uv = _mm256_set_m128i(_mm_unpackhi_epi8(u, v), _mm_unpacklo_epi8(u, v));
  const __m256i lo = _mm256_unpacklo_epi8(uv, y);  // pixels 0-7 | 16-23
  const __m256i hi = _mm256_unpackhi_epi8(uv, y);  // pixels 8-15 | 24-31
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_uyvy), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_uyvy + 32),
                      _mm256_permute2x128_si256(lo, hi, 0x31));
}

}  // namespace

// Luma, chroma and packing of 32 pixels in registers. The in-lane order that the multiply-adds
// leave is kept up to the interleave: in each 128-bit lane, Y, U and V all stand for the same
// four groups of 4 pixels (groups 0, 2, 4, 6 in the low lane, 1, 3, 5, 7 in the high one), so
// one in-lane shuffle interleaves U with V, the byte unpacks join them with Y, and one
// quadword permute per 32 output bytes restores pixel order.
KALVO_TARGET_AVX2 void ARGBToUYVYRow_AVX2(const uint8_t* src_argb, uint8_t* dst_uyvy, int width) {
  const __m256i ky = coeff_y();
  const __m256i ku = coeff_u();
  const __m256i kv = coeff_v();
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i interleave_uv = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7,
                                                 15, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6,
                                                 14, 7, 15);
  for (int x = 0; x < width; x += 32, src_argb += 128, dst_uyvy += 64) {
    const __m256i a0 = load(src_argb);
    const __m256i a1 = load(src_argb + 32);
    const __m256i a2 = load(src_argb + 64);
    const __m256i a3 = load(src_argb + 96);

    const __m256i ylo = _mm256_srli_epi16(
        _mm256_hadd_epi16(_mm256_maddubs_epi16(a0, ky), _mm256_maddubs_epi16(a1, ky)), 7);
    const __m256i yhi = _mm256_srli_epi16(
        _mm256_hadd_epi16(_mm256_maddubs_epi16(a2, ky), _mm256_maddubs_epi16(a3, ky)), 7);
    const __m256i y = _mm256_packus_epi16(ylo, yhi);

    const __m256 f0 = _mm256_castsi256_ps(a0), f1 = _mm256_castsi256_ps(a1);
    const __m256 f2 = _mm256_castsi256_ps(a2), f3 = _mm256_castsi256_ps(a3);
    const __m256i p0 = _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0x88)),
                                       _mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0xDD)));
    const __m256i p1 = _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(f2, f3, 0x88)),
                                       _mm256_castps_si256(_mm256_shuffle_ps(f2, f3, 0xDD)));
    const __m256i u = _mm256_srai_epi16(
        _mm256_hadd_epi16(_mm256_maddubs_epi16(p0, ku), _mm256_maddubs_epi16(p1, ku)), 8);
    const __m256i v = _mm256_srai_epi16(
        _mm256_hadd_epi16(_mm256_maddubs_epi16(p0, kv), _mm256_maddubs_epi16(p1, kv)), 8);
    // Per lane: 8 U then 8 V, interleaved to U, V, U, V ...
    const __m256i uv =
        _mm256_shuffle_epi8(_mm256_add_epi8(_mm256_packs_epi16(u, v), bias), interleave_uv);

    // Quadwords in pixels: lo = 0-3, 8-11 | 4-7, 12-15; hi = 16-19, 24-27 | 20-23, 28-31.
    const __m256i lo = _mm256_unpacklo_epi8(uv, y);
    const __m256i hi = _mm256_unpackhi_epi8(uv, y);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_uyvy), _mm256_permute4x64_epi64(lo, 0xD8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_uyvy + 32),
                        _mm256_permute4x64_epi64(hi, 0xD8));
  }
}

KALVO_TARGET_AVX2 void ARGBToYRow_AVX2(const uint8_t* src_argb, uint8_t* dst_y, int width) {
  for (int x = 0; x < width; x += 32, src_argb += 128, dst_y += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_y), luma32(src_argb));
  }
}

KALVO_TARGET_AVX2 void ARGBToUVRow_AVX2(const uint8_t* src_argb, int src_stride_argb,
                                        uint8_t* dst_u, uint8_t* dst_v, int width) {
  const uint8_t* src2 = src_argb + src_stride_argb;
  for (int x = 0; x < width; x += 32, src_argb += 128, src2 += 128, dst_u += 16, dst_v += 16) {
    const __m256i uv = chroma32(src_argb, src2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_u), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_v), _mm256_extracti128_si256(uv, 1));
  }
}

KALVO_TARGET_AVX2 void I422ToUYVYRow_AVX2(const uint8_t* src_y, const uint8_t* src_u,
                                          const uint8_t* src_v, uint8_t* dst_uyvy, int width) {
  for (int x = 0; x < width; x += 32, src_y += 32, src_u += 16, src_v += 16, dst_uyvy += 64) {
    pack32(load(src_y), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src_u)),
           _mm_loadu_si128(reinterpret_cast<const __m128i*>(src_v)), dst_uyvy);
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
