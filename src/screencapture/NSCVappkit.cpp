/*
 * Reads the system's current cursor and returns its picture, decoded from TIFF data through
 * ImageIO, with the hot spot cut to whole points.
 */
#include "screencapture/NSCVappkit.h"

#include <AppKit/AppKit.h>
#include <ImageIO/ImageIO.h>

#include <cmath>
#include <limits>

namespace Screen_Capture {

int32_t truncate_to_int32(double value) {
  if (std::isnan(value)) return 0;
  // Both limits are tested before the cast, because converting an out-of-range double to int32_t
  // is undefined: 3e9 gives 2147483647, while -2.7 reaches the cast and gives -2.
  if (value <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

}  // namespace Screen_Capture

CursorImage Screen_Capture_GetCurrentMouseImage() {
  CursorImage result;
  // The cursor and its image are released when this scope ends (the autorelease pool of
  // the real framework).
  const std::shared_ptr<NSCursor> cursor = NSCursor::currentSystemCursor();
  if (!cursor) return result;

  NSImage* picture = cursor->image();
  CGImageSourceRef source =
      CGImageSourceCreateWithData(picture ? picture->TIFFRepresentation() : nullptr, nullptr);
  if (source != nullptr) {
    result.image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
    // Only the source is released here; the created image has its own reference, which passes to
    // the caller.
    CFRelease(source);
  }
  const NSPoint hot = cursor->hotSpot();
  result.hot_x = Screen_Capture::truncate_to_int32(hot.x);
  result.hot_y = Screen_Capture::truncate_to_int32(hot.y);
  return result;
}
