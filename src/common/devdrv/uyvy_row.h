// Row functions of the BGRA to UYVY conversion (uyvy_convert.h), and the hooks through
// which tests and the benchmark drive the conversion with one chosen set of rows.
//
// Input pixels are 4 bytes, B, G, R, A; A is ignored. Widths are in pixels, strides in bytes.
//
// Vector formula (SSSE3 and AVX2 kernels; ARGBToYRow_Reference and ARGBToUVRow_Reference
// are the same formula in plain C++, the oracle the kernels are held to):
//   Y = (14 B + 75 G + 38 R) >> 7
//   per pixel pair: B' = (B_left + B_right + 1) >> 1, likewise G' and R'
//   U = ((127 B' - 84 G' - 43 R') >> 8) + 128      (arithmetic shift: toward minus infinity)
//   V = ((127 R' - 106 G' - 21 B') >> 8) + 128
// Every intermediate sum lies within +-32385, so the 16-bit multiply-adds never saturate.
//
// Portable formula (processors without SSSE3): see RGBToY, RGBToU, RGBToV.
//
// Chroma rows take a second-row stride: with a non-zero stride each pixel is first averaged
// with the pixel that stride bytes further on. The conversion always passes 0 (this row alone).
// An odd width gives the last pixel's chroma from that pixel alone, (width + 1) / 2 U and V.
//
// Kernels without "Any" need a width that is a multiple of their step (16 for SSSE3, 32 for
// AVX2); the "Any" variants take every width > 0 and give the same bytes per pixel.
// The SSSE3 and AVX2 functions may only be called when the processor has the feature
// (uyvy_cpu_has_ssse3, uyvy_cpu_has_avx2); they exist only on x86.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define KALVO_UYVY_X86 1
#endif

// --- portable formula ---
// Y = (76 R + 150 G + 29 B + 128) >> 8, 0..254.
int RGBToY(uint8_t r, uint8_t g, uint8_t b);
// U = (506 B - 335 G - 171 R + 0x20200) >> 10, 2..254 (0x20200 is 128.5 * 1024).
int RGBToU(uint8_t r, uint8_t g, uint8_t b);
// V = (506 R - 424 G - 82 B + 0x20200) >> 10, 2..254.
int RGBToV(uint8_t r, uint8_t g, uint8_t b);

void ARGBToYRow_C(const uint8_t* src_argb, uint8_t* dst_y, int width);
// Averages each 2 x 2 block (this row and the row stride bytes on) by truncation; with a
// stride of 0 that is (left + right) >> 1.
void ARGBToUVRow_C(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_u, uint8_t* dst_v,
                   int width);

// --- packing: U, Y_left, V, Y_right per pair; an odd width ends with U, Y, V, 0 ---
void I422ToUYVYRow_C(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                     uint8_t* dst_uyvy, int width);

// --- vector formula in plain C++ ---
void ARGBToYRow_Reference(const uint8_t* src_argb, uint8_t* dst_y, int width);
void ARGBToUVRow_Reference(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_u,
                           uint8_t* dst_v, int width);

#ifdef KALVO_UYVY_X86
bool uyvy_cpu_has_ssse3();
bool uyvy_cpu_has_avx2();

void ARGBToYRow_SSSE3(const uint8_t* src_argb, uint8_t* dst_y, int width);
void ARGBToYRow_Any_SSSE3(const uint8_t* src_argb, uint8_t* dst_y, int width);
void ARGBToUVRow_SSSE3(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_u, uint8_t* dst_v,
                       int width);
void ARGBToUVRow_Any_SSSE3(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_u,
                           uint8_t* dst_v, int width);
// Luma, chroma and packing in one pass; width a multiple of 16.
void ARGBToUYVYRow_SSSE3(const uint8_t* src_argb, uint8_t* dst_uyvy, int width);
void I422ToUYVYRow_SSE2(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                        uint8_t* dst_uyvy, int width);
void I422ToUYVYRow_Any_SSE2(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                            uint8_t* dst_uyvy, int width);

// Luma, chroma and packing in one pass, the bytes of the three rows above: width * 2 UYVY
// bytes; width a multiple of 32.
void ARGBToUYVYRow_AVX2(const uint8_t* src_argb, uint8_t* dst_uyvy, int width);
void ARGBToYRow_AVX2(const uint8_t* src_argb, uint8_t* dst_y, int width);
void ARGBToYRow_Any_AVX2(const uint8_t* src_argb, uint8_t* dst_y, int width);
void ARGBToUVRow_AVX2(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_u, uint8_t* dst_v,
                      int width);
void ARGBToUVRow_Any_AVX2(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_u,
                          uint8_t* dst_v, int width);
void I422ToUYVYRow_AVX2(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                        uint8_t* dst_uyvy, int width);
void I422ToUYVYRow_Any_AVX2(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                            uint8_t* dst_uyvy, int width);
#endif

// --- driving the conversion with one set of rows (tests, benchmark) ---
enum class UyvyRows {
  kPortable,   // portable formula
  kReference,  // vector formula, plain C++
  kSSSE3,      // vector formula, 16 pixels a step
  kAVX2,       // vector formula, 32 pixels a step
};

// Whether this processor (and build) can run the set.
bool uyvy_rows_supported(UyvyRows rows);
// The set ARGBToUYVY uses on this processor: AVX2, else SSSE3, else portable.
UyvyRows uyvy_rows_for_cpu();
// ARGBToUYVY with the given set; the set must be supported (else the result is -1).
int32_t ARGBToUYVYWithRows(UyvyRows rows, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                           int32_t dst_stride, int32_t width, int32_t height);
