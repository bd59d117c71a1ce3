// Images read from PNG files (libpng), and the main bundle's named images.
#include <AppKit/AppKit.h>
#include <Foundation/NSBundle.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

// A damaged file is an ordinary "cannot be read": no message, back to read_png.
void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

// Decodes a PNG into straight RGBA; false when the file is missing or damaged. `dpi` is
// the file's resolution, 72 when it gives none.
bool read_png(const std::string& path, NSImage::Bitmap* bitmap, double* dpi) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_bytep>* rows = new std::vector<png_bytep>();  // survives a longjmp: freed below
  bool ok = false;
  if (png && info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    if (width > 0 && height > 0 && width <= 4096 && height <= 4096) {
      bitmap->pixels_wide = width;
      bitmap->pixels_high = height;
      bitmap->rgba.assign(static_cast<size_t>(width) * height * 4, 0);
      rows->resize(height);
      for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = &bitmap->rgba[static_cast<size_t>(y) * width * 4];
      png_read_image(png, rows->data());
      png_read_end(png, nullptr);
      *dpi = 72;
      png_uint_32 x_res = 0, y_res = 0;
      int unit = 0;
      if (png_get_pHYs(png, info, &x_res, &y_res, &unit) && unit == PNG_RESOLUTION_METER && x_res > 0)
        *dpi = std::round(x_res * 0.0254);
      ok = true;
    }
  }
  delete rows;
  png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
  std::fclose(file);
  return ok;
}

}  // namespace

std::shared_ptr<NSImage> NSImage::imageWithContentsOfFile(const std::string& path) {
  Bitmap bitmap;
  double dpi = 72;
  if (!read_png(path, &bitmap, &dpi)) return nullptr;
  const double points_per_pixel = 72.0 / dpi;
  const NSSize size{bitmap.pixels_wide * points_per_pixel, bitmap.pixels_high * points_per_pixel};
  return std::make_shared<NSImage>(std::move(bitmap), size);
}

std::shared_ptr<NSImage> NSImage::imageNamed(const std::string& name) {
  static std::mutex mutex;
  static auto* named = new std::map<std::string, std::shared_ptr<NSImage>>();  // lives for the process
  std::lock_guard lock(mutex);
  if (auto found = named->find(name); found != named->end()) return found->second;
  const std::shared_ptr<NSURL> url = NSBundle::mainBundle()->URLForResource(name, std::string("png"));
  std::shared_ptr<NSImage> image = url ? imageWithContentsOfFile(url->path()) : nullptr;
  // A missing image is asked for again next time: the file may appear later.
  if (image) (*named)[name] = image;
  return image;
}
