// 256-bit scan kernels of the change box: 32 pixels (128 bytes of each run) a step, four
// XORs folded with OR and one VPTEST, so an equal step costs two loads and one logic op per
// 32 bytes and the loop stays bound by memory, as memcmp is. Only a step that differs is
// taken apart pixel by pixel. Each function carries its own target attribute; nothing here
// runs unless the dispatcher has seen the feature.
#include "common/devdrv/change_scan.h"

#ifdef KALVO_CHANGE_X86

#include <immintrin.h>

#define KALVO_TARGET_AVX2 __attribute__((target("avx2")))

bool change_scan_cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

namespace {

KALVO_TARGET_AVX2 inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KALVO_TARGET_AVX2 inline __m256i diff8(const uint8_t* a, const uint8_t* b, int64_t pixel) {
  return _mm256_xor_si256(load(a + pixel * 4), load(b + pixel * 4));
}

// Bit k set when pixel k of the 8 in `x` (an XOR of two runs) is non-zero.
KALVO_TARGET_AVX2 inline uint32_t nonzero_pixels(__m256i x) {
  const __m256i eq = _mm256_cmpeq_epi32(x, _mm256_setzero_si256());
  return ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(eq))) & 0xFFu;
}

// Bit k set when pixel k of the 32 pixels from `pixel` differs.
KALVO_TARGET_AVX2 inline uint32_t differing32(const uint8_t* a, const uint8_t* b, int64_t pixel) {
  return nonzero_pixels(diff8(a, b, pixel)) | nonzero_pixels(diff8(a, b, pixel + 8)) << 8 |
         nonzero_pixels(diff8(a, b, pixel + 16)) << 16 |
         nonzero_pixels(diff8(a, b, pixel + 24)) << 24;
}

KALVO_TARGET_AVX2 inline bool equal32(const uint8_t* a, const uint8_t* b, int64_t pixel) {
  const __m256i x = _mm256_or_si256(_mm256_or_si256(diff8(a, b, pixel), diff8(a, b, pixel + 8)),
                                    _mm256_or_si256(diff8(a, b, pixel + 16), diff8(a, b, pixel + 24)));
  return _mm256_testz_si256(x, x) != 0;
}

// Frames come from malloc, 16 bytes off a 32-byte boundary, so half of all unaligned
// 32-byte loads would split a cache line. Each kernel therefore checks its first (or, going
// backward, last) 8 pixels with one unaligned load and then steps on from the next
// boundary of `a`, overlapping pixels already known equal. Runs of the same frame pair
// start at the same offset in both frames, so `b` is then aligned as well.

// Pixels from `p` to its next 32-byte boundary, 1 to 8 (8 when p is on one, or when p is
// not on a pixel boundary and cannot reach one).
inline int64_t pixels_to_boundary(const uint8_t* p) {
  const uintptr_t off = reinterpret_cast<uintptr_t>(p) & 31;
  return (off & 3) != 0 || off == 0 ? 8 : static_cast<int64_t>(32 - off) / 4;
}

// Pixels from the last 32-byte boundary before `end` to end, 1 to 8.
inline int64_t pixels_past_boundary(const uint8_t* end) {
  const uintptr_t off = reinterpret_cast<uintptr_t>(end) & 31;
  return (off & 3) != 0 || off == 0 ? 8 : static_cast<int64_t>(off) / 4;
}

}  // namespace

KALVO_TARGET_AVX2 int64_t ChangeFirstDiff_AVX2(const uint8_t* a, const uint8_t* b, int64_t count) {
  if (count < 8) return ChangeFirstDiff_C(a, b, count);
  if (const uint32_t m = nonzero_pixels(diff8(a, b, 0)); m != 0) return __builtin_ctz(m);
  int64_t i = pixels_to_boundary(a);  // pixels [0, i) are known equal
  for (; i + 32 <= count; i += 32) {
    if (!equal32(a, b, i)) return i + __builtin_ctz(differing32(a, b, i));
  }
  for (; i + 8 <= count; i += 8) {
    const uint32_t m = nonzero_pixels(diff8(a, b, i));
    if (m != 0) return i + __builtin_ctz(m);
  }
  if (i == count) return -1;
  // The last 8 pixels, overlapping pixels already known equal, which give no bits.
  const int64_t j = count - 8;
  const uint32_t m = nonzero_pixels(diff8(a, b, j));
  return m != 0 ? j + __builtin_ctz(m) : -1;
}

KALVO_TARGET_AVX2 int64_t ChangeLastDiff_AVX2(const uint8_t* a, const uint8_t* b, int64_t count) {
  if (count < 8) return ChangeLastDiff_C(a, b, count);
  if (const uint32_t m = nonzero_pixels(diff8(a, b, count - 8)); m != 0) {
    return count - 8 + (31 - __builtin_clz(m));
  }
  int64_t i = count - pixels_past_boundary(a + count * 4);  // pixels [i, count) are equal
  for (; i >= 32; i -= 32) {
    if (!equal32(a, b, i - 32)) return i - 32 + (31 - __builtin_clz(differing32(a, b, i - 32)));
  }
  for (; i >= 8; i -= 8) {
    const uint32_t m = nonzero_pixels(diff8(a, b, i - 8));
    if (m != 0) return i - 8 + (31 - __builtin_clz(m));
  }
  if (i <= 0) return -1;
  // The first 8 pixels, overlapping pixels already known equal.
  const uint32_t m = nonzero_pixels(diff8(a, b, 0));
  return m != 0 ? 31 - __builtin_clz(m) : -1;
}

KALVO_TARGET_AVX2 int64_t ChangeLastDiffForward_AVX2(const uint8_t* a, const uint8_t* b,
                                                     int64_t count) {
  if (count < 8) return ChangeLastDiff_C(a, b, count);
  // Blocks are read in order of their start and end, so the answer is the highest
  // differing pixel of the last block that differs.
  const uint32_t head = nonzero_pixels(diff8(a, b, 0));
  int64_t i = pixels_to_boundary(a);
  int64_t last_step = -1;  // start of the last 32-pixel step that differs
  for (; i + 32 <= count; i += 32) {
    if (!equal32(a, b, i)) last_step = i;
  }
  // The rest, as 8-pixel blocks ending with one that overlaps the block before it.
  int64_t last_block = -1;
  for (; i < count; i += 8) {
    const int64_t j = i + 8 <= count ? i : count - 8;
    if (nonzero_pixels(diff8(a, b, j)) != 0) last_block = j;
  }
  if (last_block >= 0) {
    return last_block + (31 - __builtin_clz(nonzero_pixels(diff8(a, b, last_block))));
  }
  if (last_step >= 0) return last_step + (31 - __builtin_clz(differing32(a, b, last_step)));
  return head != 0 ? 31 - __builtin_clz(head) : -1;
}

#endif  // KALVO_CHANGE_X86
