// Scan kernels of the change box (change_tracking.h): where two runs of 32-bit pixels first
// and last differ. Pixels are compared as whole 32-bit words (B, G, R and A together), so a
// change of the alpha byte alone counts as a change.
//
// Every kernel takes two runs of `count` pixels (4 * count bytes each, any alignment) and
// returns a pixel index in [0, count), or -1 when the runs are equal or count <= 0. It
// reads no byte outside the two runs.
//   FirstDiff reads forward from the start and stops at the first difference.
//   LastDiff reads backward from the end and stops at the last difference: for one long
//     run (the bottom of a frame) it touches only the memory after the answer.
//   LastDiffForward reads the whole run forward and gives the last difference: for the
//     short runs right of the box in every box row, where a backward read per row would
//     turn the hardware prefetcher around on every row.
//
// The SSE2 and AVX2 kernels exist only on x86 and may run only when the processor has the
// feature (change_scan_cpu_has_avx2; SSE2 is part of x86-64). They carry per-function target
// attributes, so their files build without a global -m option.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#define KALVO_CHANGE_X86 1
#endif

int64_t ChangeFirstDiff_C(const uint8_t* a, const uint8_t* b, int64_t count);
int64_t ChangeLastDiff_C(const uint8_t* a, const uint8_t* b, int64_t count);
int64_t ChangeLastDiffForward_C(const uint8_t* a, const uint8_t* b, int64_t count);

#ifdef KALVO_CHANGE_X86
bool change_scan_cpu_has_avx2();

int64_t ChangeFirstDiff_SSE2(const uint8_t* a, const uint8_t* b, int64_t count);
int64_t ChangeLastDiff_SSE2(const uint8_t* a, const uint8_t* b, int64_t count);
int64_t ChangeLastDiffForward_SSE2(const uint8_t* a, const uint8_t* b, int64_t count);
int64_t ChangeFirstDiff_AVX2(const uint8_t* a, const uint8_t* b, int64_t count);
int64_t ChangeLastDiff_AVX2(const uint8_t* a, const uint8_t* b, int64_t count);
int64_t ChangeLastDiffForward_AVX2(const uint8_t* a, const uint8_t* b, int64_t count);
#endif

// One choice of scan kernels (tests and the benchmark pick one; the frame path takes the
// best the processor has).
enum class ChangeKernel {
  kPortable,  // 64-bit words, then the 32-bit pixel inside
  kSSE2,      // 16 pixels a step
  kAVX2,      // 32 pixels a step
};

struct ChangeScanFns {
  int64_t (*first)(const uint8_t* a, const uint8_t* b, int64_t count);
  int64_t (*last)(const uint8_t* a, const uint8_t* b, int64_t count);
  int64_t (*last_forward)(const uint8_t* a, const uint8_t* b, int64_t count);
};

// The kernels of `kernel`; false (and *out untouched) when this processor or build cannot
// run them.
bool change_scan_fns(ChangeKernel kernel, ChangeScanFns* out);
// AVX2 where the processor has it, else SSE2 on x86-64, else portable.
ChangeKernel change_kernel_for_cpu();
const char* change_kernel_name(ChangeKernel kernel);
