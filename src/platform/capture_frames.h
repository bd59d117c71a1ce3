// The frames that the capture stand-ins sample from a display: its picture at the size
// asked for, the cursor drawn in. Internal to src/platform.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture_buffers.h"
#include "displays.h"

namespace simmac {

constexpr int64_t kFastestFrameIntervalNs = 1000000000 / 60;

struct Frame {
  size_t width = 0;  // pixels
  size_t height = 0;
  std::vector<uint8_t> bgra;  // rows packed
};

// The time between two frames for a minimum frame duration: that duration, clamped to 60 Hz
// at the fastest and an hour at the slowest; 60 Hz when it is invalid or not positive.
int64_t frame_interval_ns(CMTime minimum);

// Fills `frame` with what `display` shows, scaled to width x height pixels (both 1 or more),
// and, with `with_cursor`, the cursor drawn in at its place within the display's bounds.
// False, with `frame` untouched, when the display shows no picture now. Called with
// `model.mutex` held; `display` is one of its displays.
bool compose_frame(DisplayModel& model, const DisplayState& display, size_t width, size_t height, bool with_cursor,
                   Frame& frame);

// Copies the frame's packed rows into `buffer`, whose rows may be padded; the buffer has the
// frame's size.
void copy_rows(const Frame& frame, PixelBuffer& buffer);

}  // namespace simmac
