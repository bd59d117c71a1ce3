// The BGRA to UYVY conversion: argument checks, row coalescing, choice of the row functions
// by processor feature, and the row loop.
#include "common/devdrv/uyvy_convert.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "common/devdrv/uyvy_row.h"
#include "common/devdrv/uyvy_row_any.h"

namespace {

using uyvy_detail::PackRowFn;
using uyvy_detail::UVRowFn;
using uyvy_detail::YRowFn;

using FusedRowFn = void (*)(const uint8_t*, uint8_t*, int);

// One choice of row functions. The full-step kernels need a width that is a multiple of
// their step; the any-width variants give the same bytes for every width. Where a fused row
// exists it converts the whole steps in one pass (the same bytes as the three rows), and the
// three rows convert what is left.
struct RowSet {
  YRowFn y;
  YRowFn y_any;
  UVRowFn uv;
  UVRowFn uv_any;
  int step;  // pixels per step of y and uv
  PackRowFn pack;
  PackRowFn pack_any;
  int pack_step;
  FusedRowFn fused;  // null: the three rows do everything
};

bool row_set(UyvyRows which, RowSet* out) {
  switch (which) {
    case UyvyRows::kPortable:
      *out = {.y = ARGBToYRow_C, .y_any = ARGBToYRow_C,
              .uv = ARGBToUVRow_C, .uv_any = ARGBToUVRow_C, .step = 1,
              .pack = I422ToUYVYRow_C, .pack_any = I422ToUYVYRow_C, .pack_step = 1,
              .fused = nullptr};
      return true;
    case UyvyRows::kReference:
      *out = {.y = ARGBToYRow_Reference, .y_any = ARGBToYRow_Reference,
              .uv = ARGBToUVRow_Reference, .uv_any = ARGBToUVRow_Reference, .step = 1,
              .pack = I422ToUYVYRow_C, .pack_any = I422ToUYVYRow_C, .pack_step = 1,
              .fused = nullptr};
      return true;
#ifdef KALVO_UYVY_X86
    case UyvyRows::kSSSE3:
      if (!uyvy_cpu_has_ssse3()) return false;
      *out = {.y = ARGBToYRow_SSSE3, .y_any = ARGBToYRow_Any_SSSE3,
              .uv = ARGBToUVRow_SSSE3, .uv_any = ARGBToUVRow_Any_SSSE3, .step = 16,
              .pack = I422ToUYVYRow_SSE2, .pack_any = I422ToUYVYRow_Any_SSE2, .pack_step = 16,
              .fused = ARGBToUYVYRow_SSSE3};
      return true;
    case UyvyRows::kAVX2:
      if (!uyvy_cpu_has_avx2()) return false;
      *out = {.y = ARGBToYRow_AVX2, .y_any = ARGBToYRow_Any_AVX2,
              .uv = ARGBToUVRow_AVX2, .uv_any = ARGBToUVRow_Any_AVX2, .step = 32,
              .pack = I422ToUYVYRow_AVX2, .pack_any = I422ToUYVYRow_Any_AVX2, .pack_step = 32,
              .fused = ARGBToUYVYRow_AVX2};
      return true;
#endif
    default:
      return false;
  }
}

// A long (coalesced) row is converted in pieces of this many pixels, so that where the three
// rows run one after the other, a piece's input (8 KiB), its Y, U and V rows (4 KiB) and its
// output (4 KiB) stay in the first-level cache between the passes. A multiple of 64 pixels:
// every piece but the last is a whole number of kernel steps, and pieces start on a pixel pair.
constexpr int kPiecePixels = 2048;

int32_t convert(const RowSet& rows, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                int32_t dst_stride, int32_t width, int32_t height) {
  if (src == nullptr || dst == nullptr || width <= 0 || height == 0) return -1;

  int64_t rows_left = height;
  ptrdiff_t out_stride = dst_stride;
  if (height < 0) {  // bottom-up: the first input row goes to the last output row
    rows_left = -static_cast<int64_t>(height);
    dst += (rows_left - 1) * out_stride;
    out_stride = -out_stride;
  }
  ptrdiff_t in_stride = src_stride;
  int64_t row_pixels = width;
  if (in_stride == row_pixels * 4 && out_stride == row_pixels * 2) {
    row_pixels *= rows_left;  // one long row; pairs run on across row ends
    rows_left = 1;
    in_stride = 0;
    out_stride = 0;
  }

  // The Y row, then the U and the V row of half its length; each starts on 64 bytes.
  const int64_t buffer_pixels = std::min<int64_t>((row_pixels + 63) & ~int64_t{63}, kPiecePixels);
  auto* row_y = static_cast<uint8_t*>(
      ::operator new(static_cast<size_t>(buffer_pixels) * 2, std::align_val_t{64}, std::nothrow));
  if (row_y == nullptr) return -1;
  uint8_t* row_u = row_y + buffer_pixels;
  uint8_t* row_v = row_u + buffer_pixels / 2;

  for (; rows_left > 0; --rows_left, src += in_stride, dst += out_stride) {
    for (int64_t done = 0; done < row_pixels; done += kPiecePixels) {
      int n = static_cast<int>(std::min<int64_t>(kPiecePixels, row_pixels - done));
      const uint8_t* in = src + done * 4;
      uint8_t* out = dst + done * 2;
      if (rows.fused != nullptr) {
        const int whole = n - n % rows.step;
        if (whole > 0) rows.fused(in, out, whole);
        if (whole == n) continue;
        in += static_cast<ptrdiff_t>(whole) * 4;
        out += static_cast<ptrdiff_t>(whole) * 2;
        n -= whole;  // fewer than one step, an even number of pixels in
      }
      const bool whole_steps = n % rows.step == 0;
      (whole_steps ? rows.uv : rows.uv_any)(in, 0, row_u, row_v, n);
      (whole_steps ? rows.y : rows.y_any)(in, row_y, n);
      (n % rows.pack_step == 0 ? rows.pack : rows.pack_any)(row_y, row_u, row_v, out, n);
    }
  }

  ::operator delete(row_y, std::align_val_t{64});
  return 0;
}

}  // namespace

bool uyvy_rows_supported(UyvyRows rows) {
  RowSet unused;
  return row_set(rows, &unused);
}

UyvyRows uyvy_rows_for_cpu() {
#ifdef KALVO_UYVY_X86
  if (uyvy_cpu_has_avx2()) return UyvyRows::kAVX2;
  if (uyvy_cpu_has_ssse3()) return UyvyRows::kSSSE3;
#endif
  return UyvyRows::kPortable;
}

int32_t ARGBToUYVYWithRows(UyvyRows which, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                           int32_t dst_stride, int32_t width, int32_t height) {
  RowSet rows;
  if (!row_set(which, &rows)) return -1;
  return convert(rows, src, src_stride, dst, dst_stride, width, height);
}

int32_t ARGBToUYVY(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                   int32_t width, int32_t height) {
  // The processor is asked on every call (a load of a word the runtime filled in at start).
  return ARGBToUYVYWithRows(uyvy_rows_for_cpu(), src, src_stride, dst, dst_stride, width, height);
}
