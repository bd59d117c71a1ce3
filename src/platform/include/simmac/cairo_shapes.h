// Cairo path pieces shared by the simulated Mac's drawing (window server, view layer) and
// the build's asset tools. Header only: each user links Cairo itself.
#pragma once

#include <cairo.h>

#include <cmath>

namespace simmac {

// A new closed sub-path: the rectangle (x, y, w, h) with circular corners of radius r
// (r at most half of w and of h; the caller makes sure).
inline void rounded_rect_path(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace simmac
