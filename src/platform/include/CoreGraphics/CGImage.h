// Stand-in for CoreGraphics images: screen images of a display and access to their pixels.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstddef>

// An image's pixel store; owned by its image (a Get result, not retained).
struct CGDataProvider;
typedef CGDataProvider* CGDataProviderRef;

// Bytes from the start of one row to the start of the next; rows may be padded beyond
// width x 4. 0 for null.
size_t CGImageGetBytesPerRow(CGImageRef image);
// The image's pixel store; null for null. Valid while the image lives.
CGDataProviderRef CGImageGetDataProvider(CGImageRef image);
// A copy of the provider's bytes (height x bytes per row) that the caller owns and gives
// back with CFRelease; null for null.
CFDataRef CGDataProviderCopyData(CGDataProviderRef provider);

// A picture of what the display shows now, at its current mode's pixel size, 32-bit pixels
// in byte order B, G, R, A, without the cursor. A display that mirrors another shows the
// other's picture. Null for an unknown or offline display and for one without a current
// mode. The caller releases the image with CGImageRelease.
CGImageRef CGDisplayCreateImage(CGDirectDisplayID display);
