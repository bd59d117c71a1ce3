// Stand-in for the CoreGraphics event calls that read the mouse position.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

struct CGEventSource;
typedef CGEventSource* CGEventSourceRef;
// A reference-counted object (CFRelease).
struct CGEvent : __CFType {
  CGPoint location;  // points, global display space
};
typedef CGEvent* CGEventRef;

// A new, empty event carrying the current mouse position; null `source` is the usual
// call. The caller gives it back with CFRelease.
CGEventRef CGEventCreate(CGEventSourceRef source);
// The event's mouse position in the global display space, points (may lie outside every
// display's bounds while the cursor moves between them). Zero for null.
CGPoint CGEventGetLocation(CGEventRef event);
