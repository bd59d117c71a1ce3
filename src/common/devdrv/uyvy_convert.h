// BGRA to packed YUV 4:2:2 (byte order U, Y, V, Y), the pixel payload of the block packages.
//
// Full range, no offset on Y, chroma from the rounded average of each horizontal pixel pair
// of one row (no vertical averaging). No output byte is 0xFF: Y is 0..253, U and V 1..254.
// On x86_64 with SSSE3 the bytes are those of the vector formula (see uyvy_row.h); on other
// processors those of the portable formula, which differs by up to two levels.
#pragma once

#include <cstdint>

// Converts width x height pixels of 4 bytes each (B, G, R, A; A is ignored) into UYVY.
// src_stride and dst_stride are in bytes. A row of the output takes width * 2 bytes, plus 2
// when width is odd: the last pixel then gives U, Y, V, 0 with chroma from that pixel alone.
// A negative height writes the rows bottom-up (the first input row goes to the last output
// row). When src_stride == width * 4 and dst_stride == width * 2 the rectangle is converted as
// one row of width * height pixels, so pixel pairs run on across row ends.
//
// Returns 0 on success; -1, with nothing written, when src or dst is null, width <= 0,
// height == 0, or the row buffers (one allocation per call) cannot be had.
// Reentrant: no state is shared between calls; safe to call from any thread.
int32_t ARGBToUYVY(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                   int32_t width, int32_t height);
