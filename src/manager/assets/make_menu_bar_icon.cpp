// Draws the manager app's menu-bar icon, a template image: a monitor with a six-fold
// kaleidoscope star on its screen, black on clear (a template image is drawn from its
// alpha alone), 18 x 18 points at 2 pixels a point (144 dots an inch, written in the
// file's pHYs chunk so the image's size comes out in points).
//
// Usage: make_menu_bar_icon OUT.png
#include <cairo.h>
#include <math.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "simmac/cairo_shapes.h"
#include "simmac/png_file.h"

namespace {

constexpr int kPixels = 36;
constexpr double kDpi = 144;

bool write_png(const char* path, cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<unsigned char> rgba(static_cast<size_t>(kPixels) * kPixels * 4);
  for (int y = 0; y < kPixels; ++y)
    for (int x = 0; x < kPixels; ++x) {
      const uint32_t argb = reinterpret_cast<const uint32_t*>(data + y * stride)[x];
      unsigned char* p = &rgba[(static_cast<size_t>(y) * kPixels + x) * 4];
      p[0] = p[1] = p[2] = 0;  // black, unpremultiplied: the colour is the bar's anyway
      p[3] = static_cast<unsigned char>(argb >> 24);
    }
  return simmac::write_rgba_png(path, rgba.data(), kPixels, kPixels, kDpi);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPixels, kPixels);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, 2, 2);  // draw in points
  cairo_set_source_rgba(cr, 0, 0, 0, 1);

  // The monitor: a rounded screen outline, its neck and foot.
  const double x = 1.5, y = 2.5, w = 15, h = 10.5, r = 1.5;
  simmac::rounded_rect_path(cr, x, y, w, h, r);
  cairo_set_line_width(cr, 1.4);
  cairo_stroke(cr);
  cairo_rectangle(cr, 8.2, 13, 1.6, 2);
  cairo_fill(cr);
  cairo_rectangle(cr, 5.5, 15, 7, 1.4);
  cairo_fill(cr);

  // The star: three mirrored petals around the screen's centre.
  const double cx = 9, cy = 7.75, len = 3.6;
  cairo_set_line_width(cr, 1.1);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int i = 0; i < 3; ++i) {
    const double a = M_PI / 2 + i * M_PI / 3;
    cairo_move_to(cr, cx - len * cos(a), cy - len * sin(a));
    cairo_line_to(cr, cx + len * cos(a), cy + len * sin(a));
  }
  cairo_stroke(cr);
  cairo_arc(cr, cx, cy, 1.1, 0, 2 * M_PI);
  cairo_fill(cr);

  cairo_destroy(cr);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS && write_png(argv[1], surface);
  cairo_surface_destroy(surface);
  if (!ok) std::fprintf(stderr, "cannot write %s\n", argv[1]);
  return ok ? 0 : 1;
}
