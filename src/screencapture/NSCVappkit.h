// The current system cursor's picture, for drawing it into polled screen images (which
// carry no cursor).
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

struct CursorImage {
  // The cursor's picture, owned by the caller (CGImageRelease), or null.
  CGImageRef image = nullptr;
  // Hot spot in the picture, points truncated toward zero.
  int32_t hot_x = 0;
  int32_t hot_y = 0;
};

// The cursor the system shows now. Without a cursor: no image and a zero hot spot; with a
// cursor whose picture cannot be decoded: no image, the hot spot as usual. Any thread;
// keeps no state.
CursorImage Screen_Capture_GetCurrentMouseImage();

namespace Screen_Capture {
// `value` truncated toward zero and clamped to int32; NaN gives 0.
int32_t truncate_to_int32(double value);
}  // namespace Screen_Capture
