// Writing an RGBA picture as a PNG file whose pHYs chunk carries its resolution, so that an
// image loaded from it (NSImage) has its size in points: pixels / (dpi / 72).
#pragma once

#include <cstdint>
#include <string>

namespace simmac {

// `rgba`: width x height pixels, 4 bytes each (straight, not premultiplied), rows packed.
// False when the file cannot be written; a failed write may leave a partial file behind.
bool write_rgba_png(const std::string& path, const uint8_t* rgba, int width, int height, double dpi);

}  // namespace simmac
