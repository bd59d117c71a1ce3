// The rectangle record passed around by change tracking, package building and the JPEG
// update, and the screen-recording permission test and prompt.
#pragma once

#include <cstdint>

namespace Screen_Capture {

// Pixels of the frame being handled; right and bottom are exclusive. Empty when
// left >= right or top >= bottom. A plain value, copied, never shared between threads.
struct ImageRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  ImageRect() = default;
  ImageRect(int32_t l, int32_t t, int32_t r, int32_t b) : left(l), top(t), right(r), bottom(b) {}
  bool operator==(const ImageRect&) const = default;
};

inline int32_t Width(const ImageRect& rect) { return rect.right - rect.left; }
inline int32_t Height(const ImageRect& rect) { return rect.bottom - rect.top; }

// True when every on-screen window's entry carries a name (the window server hides the
// names of other apps' windows until screen recording is allowed). An empty list counts as
// allowed; no list at all as not allowed. Main thread.
bool canRecordScreen();
// Captures a 1 x 1 image of the on-screen windows, which makes the system prompt the user
// for the permission. Main thread.
void showScreenRecordingPrompt();

}  // namespace Screen_Capture
