// Reading the pixels of CoreGraphics images as 32-bit B, G, R, A. An image promises no
// layout: its bitmap information (where the alpha lies, whether the colour is
// premultiplied by it, the byte order), its bits per component and per pixel say how its
// bytes are read. Screen images and the decoded cursor picture are read through these
// functions, which take that description as plain data.
//
// Plain functions; no state, reentrant, any thread.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Screen_Capture {

// An image's layout as its CGImageGet... calls report it.
struct ImageLayout {
  CGBitmapInfo bitmap_info = 0;
  size_t bits_per_component = 0;
  size_t bits_per_pixel = 0;
};
ImageLayout layout_of(CGImageRef image);

// How one 4-byte pixel of a readable layout is read: the byte offset of each component in
// the pixel's memory.
struct BgraReading {
  uint8_t b = 0, g = 1, r = 2, a = 3;
  bool has_alpha = true;       // false: byte `a` is skipped (undefined); the pixel is opaque
  bool premultiplied = false;  // the colour bytes carry the alpha's factor
};

// The reading of `layout`, or none when this code cannot read it: anything but 8-bit
// integer components in packed 32-bit pixels with an alpha or skipped fourth component
// (so 24-bit R G B, 16-bit or floating-point components, alpha-only images and the packed
// 5-5-5, 5-6-5 and 10-10-10 formats are refused), or a byte order of 16-bit units.
std::optional<BgraReading> bgra_reading(const ImageLayout& layout);

// What becomes of premultiplied colour: a screen image keeps it as it is (it is what the
// screen shows over black; screen images are opaque in practice); the cursor overlay
// copies a cursor pixel's colour unchanged when its alpha is above half, so it needs the
// colour without the alpha's factor.
enum class ColourOut { kAsStored, kStraight };

// Whether convert_to_bgra would leave every byte as it is (the image is B, G, R, A in
// memory already, with a real alpha, and nothing is divided out).
bool is_bgra_already(const BgraReading& reading, ColourOut colour);

// Rewrites `height` rows of `width` pixels, `bytes_per_row` apart, in place as B, G, R, A:
// components moved to their places, a skipped alpha set to 255, and with kStraight a
// premultiplied colour divided by its alpha (rounded to nearest, at most 255; a pixel of
// alpha 0 keeps colour 0). Bytes after width x 4 in a row stay as they are. The buffer
// belongs to the calling thread alone during the call (ThreadSanitizer does not see this
// loop's accesses).
void convert_to_bgra(const BgraReading& reading, ColourOut colour, uint8_t* pixels, size_t width, size_t height,
                     size_t bytes_per_row);

}  // namespace Screen_Capture
