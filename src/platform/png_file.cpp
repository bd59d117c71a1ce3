/*
 * Writes 8-bit RGBA pixels to a PNG file through libpng, recording the resolution, and reports
 * whether every step including the close succeeded.
 */
#include "simmac/png_file.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace simmac {

bool write_rgba_png(const std::string& path, const uint8_t* rgba, int width, int height, double dpi) {
  if (rgba == nullptr || width <= 0 || height <= 0 || dpi <= 0) return false;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // A libpng error jumps back to this setjmp with a nonzero value, so `ok` becomes false and
  // control falls through to the cleanup.
  bool ok = png && info && setjmp(png_jmpbuf(png)) == 0;
  if (ok) {
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // PNG stores whole pixels per metre, so the value is rounded: 72 dpi gives 2834.6, written as
    // 2835.
    const auto per_meter = static_cast<png_uint_32>(dpi / 0.0254 + 0.5);
    png_set_pHYs(png, info, per_meter, per_meter, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    // Rows must be packed, width * 4 bytes each with no padding.
    for (int y = 0; y < height; ++y) png_write_row(png, rgba + static_cast<size_t>(y) * width * 4);
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  // The file is closed even when writing failed, and a failed final flush also counts as failure.
  return std::fclose(file) == 0 && ok;
}

}  // namespace simmac
