/*
 * Copies the changed rows of a frame past the caches where SSE2 is available, and with memcpy
 * elsewhere. The row range is first cut to the box, then copied as one block or row by row.
 * Streamed stores are weakly ordered, so a caller ends a series of copies with
 * finish_streamed_copy.
 */
#include "common/devdrv/frame_copy.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace devdrv {

namespace {

void copy_streamed(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__SSE2__)
  // Streaming stores need 16-byte aligned destinations: plain copies for the ends.
  const size_t head = std::min(n, (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16);
  // With dst 4 bytes past a 16-byte boundary, head is 12; a run shorter than that is copied whole
  // here and leaves n at 0.
  std::memcpy(dst, src, head);
  dst += head, src += head, n -= head;
  for (; n >= 64; n -= 64, dst += 64, src += 64) {
    // Only dst was aligned, so the source needs unaligned loads.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
  }
#endif
  // Copies the last 0 to 63 bytes, or the whole run without SSE2.
  std::memcpy(dst, src, n);
}

}  // namespace

void copy_box_rows_streamed(uint8_t* stored, const uint8_t* frame, int32_t width,
                            const Screen_Capture::ImageRect& box, int32_t row_begin,
                            int32_t row_end) {
  // A range reaching outside the box is cut to it: rows 0 to 16 with a box from 10 to 40 copy 10
  // to 15.
  const int32_t begin = std::max(row_begin, box.top), end = std::min(row_end, box.bottom);
  if (box.left >= box.right || begin >= end) return;
  const size_t stride = static_cast<size_t>(width) * 4;
  const size_t offset = static_cast<size_t>(box.left) * 4;
  const size_t bytes = static_cast<size_t>(box.right - box.left) * 4;
  if (box.left == 0 && box.right == width) {  // whole rows: one block
    copy_streamed(stored + begin * stride, frame + begin * stride, (end - begin) * stride);
    return;
  }
  for (int32_t y = begin; y < end; ++y) {
    copy_streamed(stored + y * stride + offset, frame + y * stride + offset, bytes);
  }
}

void finish_streamed_copy() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace devdrv
