// Polled screen images: one still image of a screen with the cursor drawn in, delivered at
// the screen's point size. The capture thread's CaptureScreen and DrawCursor members are
// these functions applied to its own screen record, with its OnScreenUpdate as the sink.
//
// Threads: the capture thread's worker in polling mode, or the main thread for the first
// picture before a stream starts. Both read only the screen record.
#pragma once

#include <cstdint>
#include <functional>

#include "screencapture/screen_records.h"

namespace Screen_Capture {

// Receives one frame of 32-bit BGRA pixels, valid only during the call.
using FrameSink = std::function<void(uint8_t* pixels, int bytes_per_row, int width, int height)>;

// Takes an image of `screen`, draws the cursor and hands the result to `deliver` once, at
// rect_width x rect_height: unscaled, with the image's own bytes per row, when the image
// has that size; otherwise box-scaled into a packed buffer first. The cursor is drawn into
// the picture in point size (after any scaling), so its point position is also its pixel
// position. The image's pixels are read in the layout its bitmap information gives and
// handed on as B, G, R, A (a skipped alpha as 255, premultiplied colour as it is). No frame
// when the display gives no image (logged with `frame_count`), when its layout cannot be
// read (logged once until a readable image comes), when the image's data is shorter than
// its size says, or when no scaling buffer can be had.
void CaptureScreen(const ScreenMonitor& screen, int32_t frame_count, const FrameSink& deliver);

// Draws the current cursor into `pixels`, an image of `screen` in point size: at least
// rect_width x rect_height 32-bit pixels, rows `bytes_per_row` apart. A cursor picture
// larger than 18 pixels is drawn with every e-th pixel of every e-th row, e = (larger side
// + 9) / 18; only pixels with alpha above 128 are copied, unblended, as B, G, R, A with
// straight colour whatever the cursor picture's layout; the rest of the picture and
// everything outside the screen stays unchanged. A cursor picture whose layout cannot be
// read is not drawn (logged once until a readable one comes).
void DrawCursor(const ScreenMonitor& screen, uint8_t* pixels, int bytes_per_row);

}  // namespace Screen_Capture
