// A picture of what shows at the top of the main screen: the menu bar with its status
// items and the shown popover with its content, drawn with Cairo at 2 pixels a point.
#include <cairo.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <cstdio>

#include "simmac/cairo_shapes.h"
#include "simmac/window_server.h"
#include "window_server_state.h"

namespace simmac {
namespace {

constexpr double kScale = 2;          // pixels a point
constexpr double kPictureWidth = 480;  // points
constexpr double kBelowPopover = 16;   // points
constexpr double kPopoverRadius = 10;  // points

// Light appearance: the menu bar's fill and its content colour (template images), the
// desktop below, the popover's background and its rim.
constexpr double kBar[3] = {0.965, 0.965, 0.965};
constexpr double kBarContent[4] = {0, 0, 0, 0.85};
constexpr double kDesktop[3] = {0.36, 0.47, 0.62};
constexpr double kPopoverFill[3] = {0.925, 0.925, 0.925};
constexpr double kPopoverRim[4] = {0, 0, 0, 0.18};

// The image's bitmap as a Cairo surface (premultiplied ARGB); null for an empty bitmap.
cairo_surface_t* surface_of(const NSImage& image) {
  const NSImage::Bitmap& b = image.bitmap();
  if (b.pixels_wide == 0 || b.pixels_high == 0) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, b.pixels_wide, b.pixels_high);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (uint32_t y = 0; y < b.pixels_high; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (uint32_t x = 0; x < b.pixels_wide; ++x) {
      const uint8_t* p = &b.rgba[(static_cast<size_t>(y) * b.pixels_wide + x) * 4];
      const uint32_t a = p[3];
      row[x] = a << 24 | (p[0] * a / 255) << 16 | (p[1] * a / 255) << 8 | (p[2] * a / 255);
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// Draws `image` with its top left at (x, y) of the picture's point space.
void draw_image(cairo_t* cr, const NSImage& image, double x, double y) {
  cairo_surface_t* s = surface_of(image);
  if (!s) return;
  const NSSize size = image.size();
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, size.width / image.bitmap().pixels_wide, size.height / image.bitmap().pixels_high);
  if (image.isTemplate()) {
    cairo_set_source_rgba(cr, kBarContent[0], kBarContent[1], kBarContent[2], kBarContent[3]);
    cairo_mask_surface(cr, s, 0, 0);
  } else {
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
  }
  cairo_restore(cr);
  cairo_surface_destroy(s);
}

// Main thread.
bool draw_and_write(const std::string& path) {
  using namespace appkit;
  layout_status_items();
  const NSSize screen = main_screen_size();
  const double thickness = NSStatusBar::systemStatusBar()->thickness();
  const double width = std::min(kPictureWidth, screen.width);
  const double left = screen.width - width;  // screen x of the picture's left edge
  NSPopover* shown = nullptr;
  for (NSPopover* popover : popovers())
    if (popover->isShown()) shown = popover;
  double height = thickness;
  if (shown) {
    const NSRect f = shown->windowFrame();
    height = std::max(height, screen.height - f.origin.y + kBelowPopover);
  }

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width * kScale),
                                                        static_cast<int>(ceil(height * kScale)));
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, kScale, kScale);
  // The picture's point space: x from `left`, y down from the screen's top.
  cairo_set_source_rgb(cr, kDesktop[0], kDesktop[1], kDesktop[2]);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, kBar[0], kBar[1], kBar[2]);
  cairo_rectangle(cr, 0, 0, width, thickness);
  cairo_fill(cr);

  for (NSStatusItem* item : status_items()) {
    NSStatusBarButton* button = item->button();
    const std::shared_ptr<NSImage> image = button ? button->image() : nullptr;
    if (!image) continue;
    const NSRect f = NSStatusItemAccess::frame(item);
    const double x = f.origin.x - left + (f.size.width - image->size().width) / 2;
    const double y = (screen.height - (f.origin.y + f.size.height)) + (f.size.height - image->size().height) / 2;
    draw_image(cr, *image, x, y);
  }

  if (shown) {
    const NSRect f = shown->windowFrame();
    const double x = f.origin.x - left, y = screen.height - (f.origin.y + f.size.height);
    cairo_save(cr);
    rounded_rect_path(cr, x, y, f.size.width, f.size.height, kPopoverRadius);
    cairo_set_source_rgb(cr, kPopoverFill[0], kPopoverFill[1], kPopoverFill[2]);
    cairo_fill_preserve(cr);
    cairo_clip(cr);
    if (auto controller = shown->contentViewController()) {
      cairo_save(cr);
      cairo_translate(cr, x, y);
      controller->view()->drawInContext(cr);
      cairo_restore(cr);
    }
    cairo_restore(cr);
    rounded_rect_path(cr, x + 0.25, y + 0.25, f.size.width - 0.5, f.size.height - 0.5, kPopoverRadius);
    cairo_set_line_width(cr, 0.5);
    cairo_set_source_rgba(cr, kPopoverRim[0], kPopoverRim[1], kPopoverRim[2], kPopoverRim[3]);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);

  // Written aside and renamed, so a reader never sees half a file.
  const std::string aside = path + ".tmp";
  const bool written = cairo_surface_write_to_png(surface, aside.c_str()) == CAIRO_STATUS_SUCCESS &&
                       std::rename(aside.c_str(), path.c_str()) == 0;
  if (!written) std::remove(aside.c_str());
  cairo_surface_destroy(surface);
  return written;
}

}  // namespace

bool write_screen_png(const std::string& path) {
  bool written = false;
  appkit::run_on_main([&] { written = draw_and_write(path); });
  return written;
}

}  // namespace simmac
