#include "screencapture/ScreenCapture.h"

#include <CoreGraphics/CoreGraphics.h>

namespace Screen_Capture {

bool canRecordScreen() {
  CFArrayRef windows = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID);
  if (windows == nullptr) return false;
  bool allowed = true;
  const CFIndex count = CFArrayGetCount(windows);
  for (CFIndex i = 0; i < count; ++i) {
    auto info = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(windows, i));
    if (CFDictionaryGetValue(info, kCGWindowName) == nullptr) {
      allowed = false;
      break;
    }
  }
  CFRelease(windows);
  return allowed;
}

void showScreenRecordingPrompt() {
  CGImageRef image = CGWindowListCreateImage(CGRectMake(0, 0, 1, 1), kCGWindowListOptionOnScreenOnly,
                                             kCGNullWindowID, kCGWindowImageDefault);
  if (image != nullptr) CGImageRelease(image);
}

}  // namespace Screen_Capture
