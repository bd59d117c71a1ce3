/*
 * Keeps a packed pixel buffer in step with its width and height: resizing clears it, drawing
 * pastes clipped rectangles into it, and export drops the alpha byte.
 */
#include "picture.h"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace emu {

void Picture::reset(int w, int h) {
  width = std::max(w, 0);
  height = std::max(h, 0);
  bgra.assign(size_t(width) * height * 4, 0);
}

void Picture::draw(const Rect& r, const std::vector<uint8_t>& pixels) {
  // Too few pixels leave the picture unchanged. Negative sizes count as 0 here and end at the
  // empty-range test below.
  if (pixels.size() < size_t(std::max(r.w, 0)) * std::max(r.h, 0) * 4) return;
  const int x0 = std::max(r.x, 0), x1 = std::min(r.x + r.w, width);
  const int y0 = std::max(r.y, 0), y1 = std::min(r.y + r.h, height);
  if (x0 >= x1 || y0 >= y1) return;
  for (int y = y0; y < y1; ++y) {
    // Skips the source pixels that were cut: with r.x = -3 each row starts at source pixel 3,
    // while the stride stays r.w.
    const uint8_t* src = &pixels[(size_t(y - r.y) * r.w + (x0 - r.x)) * 4];
    std::memcpy(pixel(x0, y), src, size_t(x1 - x0) * 4);
  }
}

bool Picture::write_png(const std::string& path) const {
  if (width <= 0 || height <= 0) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  // The alpha bytes carry nothing on a monitor: write opaque RGB.
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (size_t i = 0, n = size_t(width) * height; i < n; ++i) {
    rgb[i * 3 + 0] = bgra[i * 4 + 2];
    rgb[i * 3 + 1] = bgra[i * 4 + 1];
    rgb[i * 3 + 2] = bgra[i * 4 + 0];
  }
  image.format = PNG_FORMAT_RGB;
  // The row stride of 0 tells libpng that the rows are packed.
  bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

}  // namespace emu
