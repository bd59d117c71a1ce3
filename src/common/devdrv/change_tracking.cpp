// Change box, rectangle helpers, idle tile and encoding bucket of the frame path. See
// change_tracking.h for the contracts; the scan kernels are in change_scan_*.cpp.
#include "common/devdrv/change_tracking.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/devdrv/frame_copy.h"
#include "os_adapter/zt_log.h"

using Screen_Capture::ImageRect;

// ---- Rectangle helpers --------------------------------------------------------------------

bool IsClearedRect(const ImageRect& rect) {
  return rect.left >= rect.right || rect.top >= rect.bottom;
}

void ClearRect(ImageRect& rect, int32_t width, int32_t height) {
  rect = ImageRect(width, height, 0, 0);
}

void FullRect(ImageRect& rect, int32_t width, int32_t height) {
  rect = ImageRect(0, 0, width, height);
}

ImageRect CombineRects(const ImageRect& a, const ImageRect& b) {
  return ImageRect(std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                   std::max(a.bottom, b.bottom));
}

bool Insert32x32Rect(ImageRect& rect, int32_t width, int32_t height, uint32_t frame_count) {
  if (width <= 0 || height <= 0) {
    rect = ImageRect(0, 0, 0, 0);
    return false;
  }
  // 64-bit, so that a width near INT32_MAX does not overflow the rounding up.
  const int64_t cols = (int64_t{width} + 31) / 32;
  const int64_t rows = (int64_t{height} + 31) / 32;
  const int64_t col = frame_count % cols;
  const int64_t row = (frame_count / cols) % rows;
  const int64_t left = 32 * col;
  const int64_t top = 32 * row;
  rect = ImageRect(static_cast<int32_t>(left), static_cast<int32_t>(top),
                   static_cast<int32_t>(std::min<int64_t>(left + 32, width)),
                   static_cast<int32_t>(std::min<int64_t>(top + 32, height)));
  return true;
}

// ---- The change box -----------------------------------------------------------------------

bool DiffOneLine(const uint8_t* a, const uint8_t* b, int32_t step, int32_t count) {
  if (a == nullptr || b == nullptr || step < 1 || count < 1) return false;
  const int64_t stride = int64_t{step} * 4;  // bytes between compared pixels
  for (int64_t i = 0, offset = 0; i < count; ++i, offset += stride) {
    if (std::memcmp(a + offset, b + offset, 4) != 0) return true;
  }
  return false;
}

namespace {

bool valid_frame_args(const uint8_t* stored, const uint8_t* frame, int32_t width, int32_t height) {
  return stored != nullptr && frame != nullptr && width > 0 && height > 0 &&
         int64_t{width} * height <= INT32_MAX;
}

// The box of two frames already checked by valid_frame_args.
int32_t find_box(const ChangeScanFns& scan, const uint8_t* stored, const uint8_t* frame,
                 int32_t width, int32_t height, ImageRect* box) {
  // Rows are packed, so the first and the last difference of the whole frame, read as one
  // run, give the top and bottom rows: one forward pass that stops at the first change and
  // one backward pass that stops at the last, like memcmp on equal frames.
  const int64_t pixels = int64_t{width} * height;
  const int64_t first = scan.first(stored, frame, pixels);
  if (first < 0) {
    ClearRect(*box, width, height);
    return 0;
  }
  const int64_t after = first + 1;
  const int64_t tail = scan.last(stored + after * 4, frame + after * 4, pixels - after);
  const int64_t last = tail < 0 ? first : after + tail;

  const int32_t top = static_cast<int32_t>(first / width);
  const int32_t bottom = static_cast<int32_t>(last / width) + 1;
  const int32_t first_col = static_cast<int32_t>(first % width);
  const int32_t last_col = static_cast<int32_t>(last % width);
  int32_t left = std::min(first_col, last_col);
  int32_t right = std::max(first_col, last_col) + 1;

  // The rows of the box widen it: each row is read only left of the box found so far
  // (stopping at its first change) and right of it (to the row's end, keeping its last
  // change), so every pixel is read at most once, always forward, rows in memory order:
  // the access pattern of memcmp with the box cut out. Pixels of the top row before
  // `first` and of the bottom row after `last` are known equal; reading them again costs
  // at most two rows, which keeps the loop plain.
  const int64_t stride = int64_t{width} * 4;
  for (int32_t y = top; y < bottom && (left > 0 || right < width); ++y) {
    const uint8_t* a = stored + y * stride;
    const uint8_t* b = frame + y * stride;
    if (left > 0) {
      const int64_t c = scan.first(a, b, left);
      if (c >= 0) left = static_cast<int32_t>(c);
    }
    if (right < width) {
      const int64_t c =
          scan.last_forward(a + int64_t{right} * 4, b + int64_t{right} * 4, width - right);
      if (c >= 0) right += static_cast<int32_t>(c) + 1;
    }
  }

  *box = ImageRect(left, top, right, bottom);
  return (right - left) * (bottom - top);
}

// The kernels of the frame path, chosen once by processor feature.
const ChangeScanFns& cpu_scan() {
  static const ChangeScanFns fns = [] {
    ChangeScanFns f{ChangeFirstDiff_C, ChangeLastDiff_C, ChangeLastDiffForward_C};
    change_scan_fns(change_kernel_for_cpu(), &f);
    return f;
  }();
  return fns;
}

}  // namespace

int32_t FindChangeBox(const uint8_t* stored, const uint8_t* frame, int32_t width,
                      int32_t height, ImageRect* box) {
  if (box == nullptr || !valid_frame_args(stored, frame, width, height)) return -1;
  return find_box(cpu_scan(), stored, frame, width, height, box);
}

int32_t FindChangeBoxWithKernel(ChangeKernel kernel, const uint8_t* stored, const uint8_t* frame,
                                int32_t width, int32_t height, ImageRect* box) {
  ChangeScanFns scan;
  if (!change_scan_fns(kernel, &scan)) return -1;
  if (box == nullptr || !valid_frame_args(stored, frame, width, height)) return -1;
  return find_box(scan, stored, frame, width, height, box);
}

int32_t UpdateChangeBox(uint8_t* stored, int64_t stored_size, const uint8_t* frame, int32_t width,
                        int32_t height, ImageRect* box) {
  if (box == nullptr || !valid_frame_args(stored, frame, width, height)) return -1;
  const int64_t stride = int64_t{width} * 4;
  if (stored_size < stride * height) return -1;

  ImageRect found;
  const int32_t pixels = find_box(cpu_scan(), stored, frame, width, height, &found);
  *box = found;
  if (pixels == 0) return 0;

  if (found.left == 0 && found.right == width) {
    const int64_t offset = found.top * stride;
    std::memcpy(stored + offset, frame + offset,
                static_cast<size_t>(stride * (found.bottom - found.top)));
  } else {
    const size_t bytes = static_cast<size_t>(found.right - found.left) * 4;
    for (int64_t y = found.top; y < found.bottom; ++y) {
      const int64_t offset = y * stride + int64_t{found.left} * 4;
      std::memcpy(stored + offset, frame + offset, bytes);
    }
  }
  return pixels;
}

int32_t UpdateChangeRects(uint8_t* stored, int64_t stored_size, const uint8_t* frame,
                          int32_t width, int32_t height,
                          std::span<ImageRect, 2> change_rects) {
  ImageRect box;
  const int32_t pixels = UpdateChangeBox(stored, stored_size, frame, width, height, &box);
  if (pixels <= 0) return pixels;
  for (ImageRect& rect : change_rects) rect = CombineRects(rect, box);
  return pixels;
}

// ---- The change box found while it is copied ----------------------------------------------

namespace {

int32_t begin_scan(const ChangeScanFns& fns, const uint8_t* stored, const uint8_t* frame,
                   int32_t width, int32_t height, ChangeBoxScan* scan) {
  scan->scan = fns;
  scan->width = width;
  // The first and the last difference of the whole frame read as one run, as find_box does.
  const int64_t pixels = int64_t{width} * height;
  const int64_t first = fns.first(stored, frame, pixels);
  if (first < 0) {
    ClearRect(scan->box, width, height);
    scan->next_row = 0;
    return 0;
  }
  const int64_t after = first + 1;
  const int64_t tail = fns.last(stored + after * 4, frame + after * 4, pixels - after);
  const int64_t last = tail < 0 ? first : after + tail;
  const int32_t first_col = static_cast<int32_t>(first % width);
  const int32_t last_col = static_cast<int32_t>(last % width);
  scan->box = ImageRect(std::min(first_col, last_col), static_cast<int32_t>(first / width),
                        std::max(first_col, last_col) + 1, static_cast<int32_t>(last / width) + 1);
  scan->next_row = scan->box.top;
  return scan->pixels();
}

}  // namespace

int32_t BeginChangeBoxScan(const uint8_t* stored, const uint8_t* frame, int32_t width,
                           int32_t height, ChangeBoxScan* scan) {
  if (scan == nullptr || !valid_frame_args(stored, frame, width, height)) return -1;
  return begin_scan(cpu_scan(), stored, frame, width, height, scan);
}

int32_t BeginChangeBoxScanWithKernel(ChangeKernel kernel, const uint8_t* stored,
                                     const uint8_t* frame, int32_t width, int32_t height,
                                     ChangeBoxScan* scan) {
  ChangeScanFns fns;
  if (!change_scan_fns(kernel, &fns)) return -1;
  if (scan == nullptr || !valid_frame_args(stored, frame, width, height)) return -1;
  return begin_scan(fns, stored, frame, width, height, scan);
}

void ContinueChangeBoxScan(uint8_t* stored, const uint8_t* frame, ChangeBoxScan* scan,
                           int32_t row_end) {
  const int32_t width = scan->width;
  const int32_t end = std::min(row_end, scan->box.bottom);
  const int64_t stride = int64_t{width} * 4;
  ImageRect& box = scan->box;
  for (int32_t y = scan->next_row; y < end; ++y) {
    const uint8_t* a = stored + y * stride;
    const uint8_t* b = frame + y * stride;
    if (box.left > 0) {
      const int64_t c = scan->scan.first(a, b, box.left);
      if (c >= 0) box.left = static_cast<int32_t>(c);
    }
    if (box.right < width) {
      const int64_t c = scan->scan.last_forward(a + int64_t{box.right} * 4,
                                                b + int64_t{box.right} * 4, width - box.right);
      if (c >= 0) box.right += static_cast<int32_t>(c) + 1;
    }
    devdrv::copy_box_rows_streamed(stored, frame, width, box, y, y + 1);
  }
  scan->next_row = std::max(scan->next_row, end);
}

// ---- Encoding choice ----------------------------------------------------------------------

namespace {

// The bucket's level after a change of changed_pixels at now_ms, before any switch.
int64_t level_after(const EncodingBucket& bucket, int32_t changed_pixels, uint32_t now_ms) {
  const int64_t unit = std::max<int32_t>(bucket.level_unit, 0);
  const uint32_t elapsed = now_ms - bucket.level_time;  // wraps with the 32-bit clock
  // Ten frames' worth of units per second; at most 2^31 * 10 * 2^32, so no overflow.
  const uint64_t drain = static_cast<uint64_t>(unit) * 10u * elapsed / 1000u;

  int64_t level = std::max<int32_t>(bucket.level, 0) + (std::max<int32_t>(changed_pixels, 0) >> 5);
  level = static_cast<uint64_t>(level) > drain ? level - static_cast<int64_t>(drain) : 0;
  return std::min<int64_t>({level, unit * 20, INT32_MAX});
}

}  // namespace

bool EncodingModeKeptFor(const EncodingBucket& bucket, int32_t changed_pixels, uint32_t now_ms) {
  if (!bucket.encode_auto) return true;
  const int64_t unit = std::max<int32_t>(bucket.level_unit, 0);
  return bucket.mode == kEncodingJpeg && level_after(bucket, changed_pixels, now_ms) >= unit * 2;
}

EncodingSwitch UpdateEncodingMode(EncodingBucket& bucket, int32_t changed_pixels,
                                  uint32_t now_ms, uint32_t display_id, uint32_t frame_count) {
  if (!bucket.encode_auto) return EncodingSwitch::kNone;

  const int64_t unit = std::max<int32_t>(bucket.level_unit, 0);
  const int64_t level = level_after(bucket, changed_pixels, now_ms);
  bucket.level_time = now_ms;
  const int64_t two_units = unit * 2;
  bucket.level = static_cast<int32_t>(level);

  if (bucket.mode == kEncodingJpeg && level < two_units) {
    LOG_INFO("[%d] Encode mode change to YUV422 mode, level = %d, @ %d", display_id,
             bucket.level, frame_count);
    bucket.mode = kEncodingYuv422;
    return EncodingSwitch::kToYuv422;
  }
  if (bucket.mode != kEncodingJpeg && level > two_units) {
    LOG_INFO("[%d] Encode mode change to JPEG mode, level = %d @ %d", display_id, bucket.level,
             frame_count);
    bucket.level = static_cast<int32_t>(std::min<int64_t>(unit * 18, INT32_MAX));
    bucket.mode = kEncodingJpeg;
    return EncodingSwitch::kToJpeg;
  }
  return EncodingSwitch::kNone;
}
