// Stand-in for the CoreGraphics display queries: bounds, display modes and mirroring,
// backed by the simulated machine's displays.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstddef>

// One display mode: pixel size and refresh rate. A reference-counted object: every Copy
// call gives the caller one reference, given back with CGDisplayModeRelease.
struct CGDisplayMode;
typedef const CGDisplayMode* CGDisplayModeRef;

// The display's bounds in the global display space, points (origin at the main display's
// top left, y downwards). All zero for an unknown display.
CGRect CGDisplayBounds(CGDirectDisplayID display);

// The display's current mode, or null for an unknown display or one without a current mode.
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
// Every mode of the display, in its order, as an array of CGDisplayModeRef (the array holds
// one reference to each; CGDisplayModeRetain to keep one beyond the array). Null for an
// unknown display. `options` is ignored (no extra modes are offered).
CFArrayRef CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, CFDictionaryRef options);
CGDisplayModeRef CGDisplayModeRetain(CGDisplayModeRef mode);
void CGDisplayModeRelease(CGDisplayModeRef mode);  // null is ignored
// Pixels of the mode; 0 for null.
size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode);
size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef mode);
// Hertz as the system reports it, 0 when unknown (and for null).
double CGDisplayModeGetRefreshRate(CGDisplayModeRef mode);

// The display that `display` mirrors (the master of its mirror set), or kCGNullDirectDisplay
// when it mirrors none, is unknown, or its mirroring forms a loop.
CGDirectDisplayID CGDisplayMirrorsDisplay(CGDirectDisplayID display);
