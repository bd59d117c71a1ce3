#include "screencapture/CaptureScreen.h"

#include <CoreGraphics/CoreGraphics.h>
#include <libyuv.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"
#include "screencapture/NSCVappkit.h"
#include "screencapture/image_layout.h"

namespace Screen_Capture {

namespace {

// True when `data` holds `height` rows of `width` 4-byte pixels, `bytes_per_row` apart.
bool holds_rows(CFDataRef data, size_t width, size_t height, size_t bytes_per_row) {
  if (!data || width == 0 || height == 0 || bytes_per_row / 4 < width) return false;
  const size_t needed = (height - 1) * bytes_per_row + width * 4;
  return static_cast<size_t>(CFDataGetLength(data)) >= needed;
}

// A layout that cannot be read is logged once, and again only after an image of a
// readable layout came through the same path: a polling worker would otherwise log every
// pass. Any thread.
class RefusalLog {
 public:
  bool first() { return !logged_.exchange(true, std::memory_order_relaxed); }
  void readable() { logged_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> logged_{false};
};

RefusalLog g_screen_refusals;
RefusalLog g_cursor_refusals;

// The reading of `image`'s pixels, or none (logged through `log` as `what`).
template <typename LogRefusal>
std::optional<BgraReading> readable_layout(CGImageRef image, RefusalLog& refusals, LogRefusal log) {
  const ImageLayout layout = layout_of(image);
  const std::optional<BgraReading> reading = bgra_reading(layout);
  if (reading) {
    refusals.readable();
  } else if (refusals.first()) {
    log(layout);
  }
  return reading;
}

}  // namespace

void DrawCursor(const ScreenMonitor& screen, uint8_t* pixels, int bytes_per_row) {
  CGEventRef event = CGEventCreate(nullptr);
  const CGPoint location = CGEventGetLocation(event);
  if (event) CFRelease(event);

  const CursorImage cursor = Screen_Capture_GetCurrentMouseImage();
  if (!cursor.image) return;

  const size_t cw = CGImageGetWidth(cursor.image);
  const size_t ch = CGImageGetHeight(cursor.image);
  // Decoded images may pad their rows, so the row distance is the image's own, not cw.
  const size_t cursor_row = CGImageGetBytesPerRow(cursor.image);
  const std::optional<BgraReading> reading = readable_layout(cursor.image, g_cursor_refusals, [](const ImageLayout& l) {
    LOG_ERROR("cursor image not readable: bitmap info 0x%x, %d bits per pixel, %d bits per component",
              l.bitmap_info, static_cast<int64_t>(l.bits_per_pixel), static_cast<int64_t>(l.bits_per_component));
  });
  CFDataRef data = reading ? CGDataProviderCopyData(CGImageGetDataProvider(cursor.image)) : nullptr;
  if (pixels && bytes_per_row > 0 && cw <= INT32_MAX && ch <= INT32_MAX && holds_rows(data, cw, ch, cursor_row)) {
    // The copy is ours: its pixels become B, G, R, A with straight colour, as the overlay
    // below copies them unblended.
    uint8_t* src = const_cast<uint8_t*>(CFDataGetBytePtr(data));
    convert_to_bgra(*reading, ColourOut::kStraight, src, cw, ch, cursor_row);
    const int64_t step = std::max<int64_t>((static_cast<int64_t>(std::max(cw, ch)) + 9) / 18, 1);
    const int64_t dw = static_cast<int64_t>(cw) / step;
    const int64_t dh = static_cast<int64_t>(ch) / step;
    // Point coordinates of the global display space, relative to the screen's top left.
    const int64_t x0 = static_cast<int64_t>(truncate_to_int32(location.x - cursor.hot_x)) - screen.offset_x;
    const int64_t y0 = static_cast<int64_t>(truncate_to_int32(location.y - cursor.hot_y)) - screen.offset_y;
    const bool visible = x0 + dw > 0 && x0 < screen.rect_width && y0 + dh > 0 && y0 < screen.rect_height;
    for (int64_t i = std::max<int64_t>(y0, 0); visible && i < y0 + dh && i < screen.rect_height; ++i) {
      const uint8_t* cursor_line = src + static_cast<size_t>((i - y0) * step) * cursor_row;
      uint8_t* line = pixels + static_cast<size_t>(i) * static_cast<size_t>(bytes_per_row);
      for (int64_t j = std::max<int64_t>(x0, 0); j < x0 + dw && j < screen.rect_width; ++j) {
        const uint8_t* p = cursor_line + static_cast<size_t>((j - x0) * step) * 4;
        if (p[3] > 128) std::memcpy(line + static_cast<size_t>(j) * 4, p, 4);
      }
    }
  }
  if (data) CFRelease(data);
  CGImageRelease(cursor.image);
}

void CaptureScreen(const ScreenMonitor& screen, int32_t frame_count, const FrameSink& deliver) {
  CGImageRef image = CGDisplayCreateImage(screen.id);
  if (image == nullptr) {
    LOG_ERROR("imageRef is NULL, frame count:%d!", frame_count);
    return;
  }
  const size_t w = CGImageGetWidth(image);
  const size_t h = CGImageGetHeight(image);
  const size_t bytes_per_row = CGImageGetBytesPerRow(image);
  const std::optional<BgraReading> reading = readable_layout(image, g_screen_refusals, [&](const ImageLayout& l) {
    LOG_ERROR("screen image of display %u not readable: bitmap info 0x%x, %d bits per pixel, %d bits per component",
              screen.id, l.bitmap_info, static_cast<int64_t>(l.bits_per_pixel),
              static_cast<int64_t>(l.bits_per_component));
  });
  CFDataRef copy = reading ? CGDataProviderCopyData(CGImageGetDataProvider(image)) : nullptr;
  // The copy is this call's own buffer: it is turned into B, G, R, A in place, and the
  // cursor may be drawn into it.
  uint8_t* pixels = copy ? const_cast<uint8_t*>(CFDataGetBytePtr(copy)) : nullptr;

  if (!reading) {
    // Logged above; no frame.
  } else if (!holds_rows(copy, w, h, bytes_per_row) || w > INT32_MAX || h > INT32_MAX || bytes_per_row > INT32_MAX) {
    LOG_ERROR("screen image of display %u unusable: %d x %d, %d bytes per row, %d bytes", screen.id,
              static_cast<int64_t>(w), static_cast<int64_t>(h), static_cast<int64_t>(bytes_per_row),
              static_cast<int64_t>(CFDataGetLength(copy)));
  } else if (static_cast<int64_t>(w) == screen.rect_width && static_cast<int64_t>(h) == screen.rect_height) {
    convert_to_bgra(*reading, ColourOut::kAsStored, pixels, w, h, bytes_per_row);
    DrawCursor(screen, pixels, static_cast<int>(bytes_per_row));
    deliver(pixels, static_cast<int>(bytes_per_row), static_cast<int>(w), static_cast<int>(h));
  } else if (screen.rect_width > 0 && screen.rect_height > 0 &&
             static_cast<int64_t>(screen.rect_width) * screen.rect_height * 4 <= INT32_MAX) {
    const int stride = screen.rect_width * 4;
    auto* scaled = static_cast<uint8_t*>(osfree_malloc(stride * screen.rect_height));
    if (scaled != nullptr) {
      convert_to_bgra(*reading, ColourOut::kAsStored, pixels, w, h, bytes_per_row);
      libyuv::ARGBScale(pixels, static_cast<int>(bytes_per_row), static_cast<int>(w),
                        static_cast<int>(h), scaled, stride, screen.rect_width, screen.rect_height,
                        libyuv::kFilterBox);
      DrawCursor(screen, scaled, stride);
      deliver(scaled, stride, screen.rect_width, screen.rect_height);
      osfree_free(scaled);
    }
  }
  if (copy) CFRelease(copy);
  CGImageRelease(image);
}

}  // namespace Screen_Capture
