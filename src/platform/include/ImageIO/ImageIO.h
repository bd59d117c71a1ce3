// Stand-in for ImageIO: decoding encoded image data into a CoreGraphics image. The
// simulated machine's encoded images (the cursor's TIFF representation) are its own
// uncompressed format; anything else is not recognised.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>
#include <vector>

// A reference-counted object (CFRelease) holding one decoded picture.
struct CGImageSource : __CFType {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width x 4 bytes a row, packed
};
typedef const CGImageSource* CGImageSourceRef;

// A source over `data` (the source keeps its own copy), or null when the data is null or
// not a recognised image. `options` is ignored. Given back with CFRelease.
CGImageSourceRef CGImageSourceCreateWithData(CFDataRef data, CFDictionaryRef options);
// The image at `index` (only 0 exists), null otherwise, in whatever pixel layout the
// decoder chooses (its bitmap information tells which). The caller releases it with
// CGImageRelease.
CGImageRef CGImageSourceCreateImageAtIndex(CGImageSourceRef source, size_t index, CFDictionaryRef options);
