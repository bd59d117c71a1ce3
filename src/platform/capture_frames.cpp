// Frames sampled from a display's picture for the capture stand-ins.
#include "capture_frames.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pictures.h"

namespace simmac {

namespace {

// Straight-alpha "over" of the cursor picture at (x0, y0) of the frame, clipped.
void draw_cursor(Frame& frame, const Picture& cursor, int64_t x0, int64_t y0) {
  // A picture whose byte count does not match its size is not drawn, which keeps the indexing
  // below inside cursor.bgra.
  if (cursor.bgra.size() != static_cast<size_t>(cursor.width) * cursor.height * 4) return;
  for (uint32_t row = 0; row < cursor.height; ++row) {
    const int64_t y = y0 + row;
    // Signed coordinates let the cursor hang over the top or left edge: with y0 = -3, rows 0 to 2
    // are skipped and row 3 lands on frame row 0.
    if (y < 0 || y >= static_cast<int64_t>(frame.height)) continue;
    for (uint32_t col = 0; col < cursor.width; ++col) {
      const int64_t x = x0 + col;
      if (x < 0 || x >= static_cast<int64_t>(frame.width)) continue;
      const uint8_t* s = &cursor.bgra[(static_cast<size_t>(row) * cursor.width + col) * 4];
      uint8_t* d = &frame.bgra[(static_cast<size_t>(y) * frame.width + static_cast<size_t>(x)) * 4];
      const unsigned a = s[3];
      // Adding 127 rounds to the nearest value: s = 200, d = 100, a = 128 gives (25600 + 12700 +
      // 127) / 255 = 150. The frame's own alpha byte is left alone.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
    }
  }
}

}  // namespace

int64_t frame_interval_ns(CMTime minimum) {
  if (!(minimum.flags & kCMTimeFlags_Valid) || minimum.timescale <= 0 || minimum.value <= 0)
    return kFastestFrameIntervalNs;
  // Worked in double so that a large value times 1e9 cannot overflow: 1/30 gives 33333333 ns. The
  // clamp must come before the cast, which is undefined for a double outside int64_t.
  const double ns = static_cast<double>(minimum.value) * 1e9 / minimum.timescale;
  return static_cast<int64_t>(std::clamp(ns, static_cast<double>(kFastestFrameIntervalNs), 3600e9));
}

bool compose_frame(DisplayModel& model, const DisplayState& display, size_t width, size_t height, bool with_cursor,
                   Frame& frame) {
  Picture scratch;
  const Picture* shown = shown_picture(model, display, scratch);
  if (!shown || shown->width == 0 || shown->height == 0) return false;

  // Nothing in the frame is written before the last check that can fail.
  frame.width = width;
  frame.height = height;
  frame.bgra.resize(width * height * 4);
  // The plain copy reads width x height x 4 bytes, so the picture must hold all its rows, packed.
  if (shown->width == width && shown->height == height) {
    std::memcpy(frame.bgra.data(), shown->bgra.data(), frame.bgra.size());
  } else {
    libyuv::ARGBScale(shown->bgra.data(), static_cast<int>(shown->width) * 4, static_cast<int>(shown->width),
                      static_cast<int>(shown->height), frame.bgra.data(), static_cast<int>(width) * 4,
                      static_cast<int>(width), static_cast<int>(height), libyuv::kFilterBox);
  }

  const DisplayBounds bounds = display.bounds;
  const CursorState& cursor = model.screen.cursor;
  if (with_cursor && cursor.present && bounds.width > 0 && bounds.height > 0) {
    // The frame spans the display's bounds; the cursor picture keeps its own size.
    const DisplayPoint at = model.screen.cursor_now();
    // Bounds are in points and the frame in pixels. With bounds x = 1440 and width 1440, a frame
    // 2880 wide, the cursor at 1540 and a hot spot of 4, x is 96 x 2 = 192.
    const double x = (at.x - cursor.hot_spot.x - bounds.x) * static_cast<double>(width) / bounds.width;
    const double y = (at.y - cursor.hot_spot.y - bounds.y) * static_cast<double>(height) / bounds.height;
    // NaN and huge values fail these comparisons, so the casts are defined. Floor keeps -0.5 at
    // pixel -1, where a bare cast would give 0.
    if (x > -1e6 && x < 1e6 && y > -1e6 && y < 1e6)
      draw_cursor(frame, cursor.picture, static_cast<int64_t>(std::floor(x)), static_cast<int64_t>(std::floor(y)));
  }
  return true;
}

void copy_rows(const Frame& frame, PixelBuffer& buffer) {
  const size_t row = frame.width * 4;
  // Row by row, because the strides differ: 100 pixels take 400 bytes in the frame but 448 in a
  // buffer from new_pixel_buffer.
  for (size_t y = 0; y < frame.height; ++y)
    std::memcpy(&buffer.bytes[y * buffer.bytes_per_row], &frame.bgra[y * row], row);
}

}  // namespace simmac
