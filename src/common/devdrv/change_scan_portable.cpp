// Portable scan kernels of the change box, and the choice of kernels by processor feature.
// Plain C++: 64-bit words (two pixels) four at a time, then the 32-bit pixel inside the
// word that differs. Loads go through memcpy, so any alignment is fine.
#include <cstring>

#include "common/devdrv/change_scan.h"

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline bool pixel_differs(const uint8_t* a, const uint8_t* b, int64_t i) {
  return std::memcmp(a + i * 4, b + i * 4, 4) != 0;
}

}  // namespace

int64_t ChangeFirstDiff_C(const uint8_t* a, const uint8_t* b, int64_t count) {
  int64_t i = 0;
  // 8 pixels (32 bytes) a step; the step that differs is searched pixel by pixel below.
  for (; i + 8 <= count; i += 8) {
    const uint8_t* pa = a + i * 4;
    const uint8_t* pb = b + i * 4;
    const uint64_t x = (load64(pa) ^ load64(pb)) | (load64(pa + 8) ^ load64(pb + 8)) |
                       (load64(pa + 16) ^ load64(pb + 16)) | (load64(pa + 24) ^ load64(pb + 24));
    if (x != 0) break;
  }
  for (; i < count; ++i) {
    if (pixel_differs(a, b, i)) return i;
  }
  return -1;
}

int64_t ChangeLastDiff_C(const uint8_t* a, const uint8_t* b, int64_t count) {
  int64_t i = count;  // pixels [i, count) are known equal
  for (; i >= 8; i -= 8) {
    const uint8_t* pa = a + (i - 8) * 4;
    const uint8_t* pb = b + (i - 8) * 4;
    const uint64_t x = (load64(pa) ^ load64(pb)) | (load64(pa + 8) ^ load64(pb + 8)) |
                       (load64(pa + 16) ^ load64(pb + 16)) | (load64(pa + 24) ^ load64(pb + 24));
    if (x != 0) break;
  }
  while (i > 0) {
    --i;
    if (pixel_differs(a, b, i)) return i;
  }
  return -1;
}

int64_t ChangeLastDiffForward_C(const uint8_t* a, const uint8_t* b, int64_t count) {
  int64_t i = 0, last_step = -1;  // start of the last 8-pixel step that differs
  for (; i + 8 <= count; i += 8) {
    const uint8_t* pa = a + i * 4;
    const uint8_t* pb = b + i * 4;
    const uint64_t x = (load64(pa) ^ load64(pb)) | (load64(pa + 8) ^ load64(pb + 8)) |
                       (load64(pa + 16) ^ load64(pb + 16)) | (load64(pa + 24) ^ load64(pb + 24));
    if (x != 0) last_step = i;
  }
  for (int64_t j = count - 1; j >= i; --j) {
    if (pixel_differs(a, b, j)) return j;
  }
  if (last_step < 0) return -1;
  for (int64_t j = last_step + 7;; --j) {
    if (pixel_differs(a, b, j)) return j;
  }
}

bool change_scan_fns(ChangeKernel kernel, ChangeScanFns* out) {
  switch (kernel) {
    case ChangeKernel::kPortable:
      *out = {ChangeFirstDiff_C, ChangeLastDiff_C, ChangeLastDiffForward_C};
      return true;
#ifdef KALVO_CHANGE_X86
    case ChangeKernel::kSSE2:
      *out = {ChangeFirstDiff_SSE2, ChangeLastDiff_SSE2, ChangeLastDiffForward_SSE2};
      return true;
    case ChangeKernel::kAVX2:
      if (!change_scan_cpu_has_avx2()) return false;
      *out = {ChangeFirstDiff_AVX2, ChangeLastDiff_AVX2, ChangeLastDiffForward_AVX2};
      return true;
#endif
    default:
      return false;
  }
}

ChangeKernel change_kernel_for_cpu() {
#ifdef KALVO_CHANGE_X86
  if (change_scan_cpu_has_avx2()) return ChangeKernel::kAVX2;
  return ChangeKernel::kSSE2;
#else
  return ChangeKernel::kPortable;
#endif
}

const char* change_kernel_name(ChangeKernel kernel) {
  switch (kernel) {
    case ChangeKernel::kPortable:
      return "portable";
    case ChangeKernel::kSSE2:
      return "sse2";
    case ChangeKernel::kAVX2:
      return "avx2";
  }
  return "unknown";
}
