// 128-bit kernels of the UYVY conversion: luma, chroma and one-pass rows with SSSE3 and the
// packing row with SSE2, 16 pixels a step. Every function carries its own target
// attribute, so this file builds without -mssse3 and nothing here runs unless the dispatcher
// has seen the feature.
#include "common/devdrv/uyvy_row.h"

#ifdef KALVO_UYVY_X86

#include <immintrin.h>

#include "common/devdrv/uyvy_row_any.h"

#define KALVO_TARGET_SSSE3 __attribute__((target("ssse3")))
#define KALVO_TARGET_SSE2 __attribute__((target("sse2")))

bool uyvy_cpu_has_ssse3() { return __builtin_cpu_supports("ssse3"); }

namespace {

// Coefficients per pixel in byte order B, G, R, A.
KALVO_TARGET_SSSE3 inline __m128i coeff_y() { return _mm_set1_epi32(0x00264B0E); }  // 14, 75, 38, 0
KALVO_TARGET_SSSE3 inline __m128i coeff_u() {
  return _mm_set1_epi32(static_cast<int32_t>(0x00D5AC7Fu));  // 127, -84, -43, 0
}
KALVO_TARGET_SSSE3 inline __m128i coeff_v() {
  return _mm_set1_epi32(0x007F96EB);  // -21, -106, 127, 0
}

KALVO_TARGET_SSSE3 inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// 16 Y bytes of the 16 pixels in a0..a3, in pixel order.
KALVO_TARGET_SSSE3 inline __m128i luma16(__m128i a0, __m128i a1, __m128i a2, __m128i a3) {
  const __m128i k = coeff_y();
  // maddubs: B*14 + G*75 and R*38 + A*0 per pixel; hadd joins the two halves.
  const __m128i lo =
      _mm_srli_epi16(_mm_hadd_epi16(_mm_maddubs_epi16(a0, k), _mm_maddubs_epi16(a1, k)), 7);
  const __m128i hi =
      _mm_srli_epi16(_mm_hadd_epi16(_mm_maddubs_epi16(a2, k), _mm_maddubs_epi16(a3, k)), 7);
  return _mm_packus_epi16(lo, hi);
}

// 8 U bytes, then 8 V bytes, of the 8 pixel pairs in a0..a3.
KALVO_TARGET_SSSE3 inline __m128i chroma16(__m128i a0, __m128i a1, __m128i a2, __m128i a3) {
  // Even and odd pixels side by side, then their rounding average: 4 pairs per register.
  const __m128 f0 = _mm_castsi128_ps(a0), f1 = _mm_castsi128_ps(a1);
  const __m128 f2 = _mm_castsi128_ps(a2), f3 = _mm_castsi128_ps(a3);
  const __m128i p0 = _mm_avg_epu8(_mm_castps_si128(_mm_shuffle_ps(f0, f1, 0x88)),
                                  _mm_castps_si128(_mm_shuffle_ps(f0, f1, 0xDD)));
  const __m128i p1 = _mm_avg_epu8(_mm_castps_si128(_mm_shuffle_ps(f2, f3, 0x88)),
                                  _mm_castps_si128(_mm_shuffle_ps(f2, f3, 0xDD)));
  const __m128i ku = coeff_u();
  const __m128i kv = coeff_v();
  const __m128i u =
      _mm_srai_epi16(_mm_hadd_epi16(_mm_maddubs_epi16(p0, ku), _mm_maddubs_epi16(p1, ku)), 8);
  const __m128i v =
      _mm_srai_epi16(_mm_hadd_epi16(_mm_maddubs_epi16(p0, kv), _mm_maddubs_epi16(p1, kv)), 8);
  return _mm_add_epi8(_mm_packs_epi16(u, v), _mm_set1_epi8(static_cast<char>(0x80)));
}

}  // namespace

KALVO_TARGET_SSSE3 void ARGBToYRow_SSSE3(const uint8_t* src_argb, uint8_t* dst_y, int width) {
  for (int x = 0; x < width; x += 16, src_argb += 64, dst_y += 16) {
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(dst_y),
        luma16(load(src_argb), load(src_argb + 16), load(src_argb + 32), load(src_argb + 48)));
  }
}

KALVO_TARGET_SSSE3 void ARGBToUVRow_SSSE3(const uint8_t* src_argb, int src_stride_argb,
                                          uint8_t* dst_u, uint8_t* dst_v, int width) {
  const uint8_t* src2 = src_argb + src_stride_argb;
  for (int x = 0; x < width; x += 16, src_argb += 64, src2 += 64, dst_u += 8, dst_v += 8) {
    const __m128i uv = chroma16(_mm_avg_epu8(load(src_argb), load(src2)),
                                _mm_avg_epu8(load(src_argb + 16), load(src2 + 16)),
                                _mm_avg_epu8(load(src_argb + 32), load(src2 + 32)),
                                _mm_avg_epu8(load(src_argb + 48), load(src2 + 48)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst_u), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst_v), _mm_srli_si128(uv, 8));
  }
}

// Luma, chroma and packing of 16 pixels in registers.
KALVO_TARGET_SSSE3 void ARGBToUYVYRow_SSSE3(const uint8_t* src_argb, uint8_t* dst_uyvy, int width) {
  for (int x = 0; x < width; x += 16, src_argb += 64, dst_uyvy += 32) {
    const __m128i a0 = load(src_argb);
    const __m128i a1 = load(src_argb + 16);
    const __m128i a2 = load(src_argb + 32);
    const __m128i a3 = load(src_argb + 48);
    const __m128i y = luma16(a0, a1, a2, a3);
    const __m128i uv8 = chroma16(a0, a1, a2, a3);
    const __m128i uv = _mm_unpacklo_epi8(uv8, _mm_srli_si128(uv8, 8));  // U, V, U, V ...
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_uyvy), _mm_unpacklo_epi8(uv, y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_uyvy + 16), _mm_unpackhi_epi8(uv, y));
  }
}

KALVO_TARGET_SSE2 void I422ToUYVYRow_SSE2(const uint8_t* src_y, const uint8_t* src_u,
                                          const uint8_t* src_v, uint8_t* dst_uyvy, int width) {
  for (int x = 0; x < width; x += 16, src_y += 16, src_u += 8, src_v += 8, dst_uyvy += 32) {
    const __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src_u)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src_v)));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src_y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_uyvy), _mm_unpacklo_epi8(uv, y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_uyvy + 16), _mm_unpackhi_epi8(uv, y));
  }
}

void ARGBToYRow_Any_SSSE3(const uint8_t* src_argb, uint8_t* dst_y, int width) {
  uyvy_detail::any_y_row<ARGBToYRow_SSSE3, 16>(src_argb, dst_y, width);
}

void ARGBToUVRow_Any_SSSE3(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_u,
                           uint8_t* dst_v, int width) {
  uyvy_detail::any_uv_row<ARGBToUVRow_SSSE3, 16>(src_argb, src_stride_argb, dst_u, dst_v, width);
}

void I422ToUYVYRow_Any_SSE2(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                            uint8_t* dst_uyvy, int width) {
  uyvy_detail::any_pack_row<I422ToUYVYRow_SSE2, 16>(src_y, src_u, src_v, dst_uyvy, width);
}

#endif  // KALVO_UYVY_X86
