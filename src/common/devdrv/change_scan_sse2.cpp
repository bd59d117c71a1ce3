// 128-bit scan kernels of the change box: 16 pixels (64 bytes of each run) a step, four XORs
// folded with OR and one compare. SSE2 is part of x86-64, so these are the floor of every
// x86-64 processor; the target attribute keeps the file free of global -m options.
#include "common/devdrv/change_scan.h"

#ifdef KALVO_CHANGE_X86

#include <emmintrin.h>

#define KALVO_TARGET_SSE2 __attribute__((target("sse2")))

namespace {

KALVO_TARGET_SSE2 inline __m128i diff4(const uint8_t* a, const uint8_t* b, int64_t pixel) {
  return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + pixel * 4)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + pixel * 4)));
}

// Bit k set when pixel k of the 4 in `x` (an XOR of two runs) is non-zero.
KALVO_TARGET_SSE2 inline uint32_t nonzero_pixels(__m128i x) {
  const __m128i eq = _mm_cmpeq_epi32(x, _mm_setzero_si128());
  return ~static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(eq))) & 0xFu;
}

KALVO_TARGET_SSE2 inline uint32_t differing16(const uint8_t* a, const uint8_t* b, int64_t pixel) {
  return nonzero_pixels(diff4(a, b, pixel)) | nonzero_pixels(diff4(a, b, pixel + 4)) << 4 |
         nonzero_pixels(diff4(a, b, pixel + 8)) << 8 |
         nonzero_pixels(diff4(a, b, pixel + 12)) << 12;
}

KALVO_TARGET_SSE2 inline bool equal16(const uint8_t* a, const uint8_t* b, int64_t pixel) {
  const __m128i x = _mm_or_si128(_mm_or_si128(diff4(a, b, pixel), diff4(a, b, pixel + 4)),
                                 _mm_or_si128(diff4(a, b, pixel + 8), diff4(a, b, pixel + 12)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace

KALVO_TARGET_SSE2 int64_t ChangeFirstDiff_SSE2(const uint8_t* a, const uint8_t* b, int64_t count) {
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    if (!equal16(a, b, i)) return i + __builtin_ctz(differing16(a, b, i));
  }
  for (; i + 4 <= count; i += 4) {
    const uint32_t m = nonzero_pixels(diff4(a, b, i));
    if (m != 0) return i + __builtin_ctz(m);
  }
  if (i == count) return -1;
  if (count >= 4) {
    // The last 4 pixels, overlapping pixels already known equal, which give no bits.
    const int64_t j = count - 4;
    const uint32_t m = nonzero_pixels(diff4(a, b, j));
    return m != 0 ? j + __builtin_ctz(m) : -1;
  }
  return ChangeFirstDiff_C(a, b, count);
}

KALVO_TARGET_SSE2 int64_t ChangeLastDiff_SSE2(const uint8_t* a, const uint8_t* b, int64_t count) {
  int64_t i = count;  // pixels [i, count) are known equal
  for (; i >= 16; i -= 16) {
    if (!equal16(a, b, i - 16)) return i - 16 + (31 - __builtin_clz(differing16(a, b, i - 16)));
  }
  for (; i >= 4; i -= 4) {
    const uint32_t m = nonzero_pixels(diff4(a, b, i - 4));
    if (m != 0) return i - 4 + (31 - __builtin_clz(m));
  }
  if (i <= 0) return -1;
  if (count >= 4) {
    const uint32_t m = nonzero_pixels(diff4(a, b, 0));
    return m != 0 ? 31 - __builtin_clz(m) : -1;
  }
  return ChangeLastDiff_C(a, b, count);
}

KALVO_TARGET_SSE2 int64_t ChangeLastDiffForward_SSE2(const uint8_t* a, const uint8_t* b,
                                                     int64_t count) {
  if (count < 4) return ChangeLastDiff_C(a, b, count);
  int64_t i = 0, last_step = -1;  // start of the last 16-pixel step that differs
  for (; i + 16 <= count; i += 16) {
    if (!equal16(a, b, i)) last_step = i;
  }
  // The rest, as 4-pixel blocks ending with one that overlaps the block before it.
  int64_t last_block = -1;
  for (; i < count; i += 4) {
    const int64_t j = i + 4 <= count ? i : count - 4;
    if (nonzero_pixels(diff4(a, b, j)) != 0) last_block = j;
  }
  if (last_block >= 0) return last_block + (31 - __builtin_clz(nonzero_pixels(diff4(a, b, last_block))));
  if (last_step < 0) return -1;
  return last_step + (31 - __builtin_clz(differing16(a, b, last_step)));
}

#endif  // KALVO_CHANGE_X86
