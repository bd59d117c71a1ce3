// Copying a change box of a new frame into the adapter's stored frame with streaming stores:
// the stored frame is next read a whole frame later (by the next change scan), so writing it
// past the caches keeps them for the JPEG encoder, which reads the same rows of the new
// frame right after they were copied.
//
// Plain functions on caller data; capture thread. Frames are 32-bit pixels, rows packed.
#pragma once

#include <cstdint>

#include "screencapture/ScreenCapture.h"

namespace devdrv {

// Copies the part of `box` in rows [row_begin, row_end) from `frame` into `stored` (both
// `width` pixels a row). Nothing outside the box is written. The stores may be held in write
// buffers until finish_streamed_copy.
void copy_box_rows_streamed(uint8_t* stored, const uint8_t* frame, int32_t width,
                            const Screen_Capture::ImageRect& box, int32_t row_begin,
                            int32_t row_end);
// Orders the streamed stores before every later memory access.
void finish_streamed_copy();

}  // namespace devdrv
