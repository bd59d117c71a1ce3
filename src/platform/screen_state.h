// What the simulated machine shows: each display's picture, the animation clock and the
// cursor. Internal to src/platform; lives in the display model and is guarded by its mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "simmac/simmac.h"

namespace simmac {

struct Surface {
  Picture picture;                 // the display's own picture; sized on use
  bool animated = false;
  int64_t drawn_at_ms = -1;        // animation time `picture` shows; -1: not drawn yet
  std::optional<double> link_refresh_hz;  // display-link override; <= 0: no rate
};

struct CursorState {
  DisplayPoint position;           // points; used while not animated
  bool animated = true;
  bool present = true;
  bool unreadable = false;
  Picture picture;
  DisplayPoint hot_spot;           // points from the picture's top left
  ImageFormat format = kCursorImageFormat;  // of the picture as ImageIO decodes it
};

struct ScreenState {
  std::map<uint32_t, Surface> surfaces;  // by display id; created on first use
  // The display list of the model this state lives in, which the animated cursor's path
  // spans. Set by the model; guarded by its mutex like everything here.
  const std::vector<DisplayState>* displays = nullptr;
  CursorState cursor;
  int64_t epoch_ms = 0;                  // monotonic ms of the last reset
  std::optional<int64_t> frozen_ms;

  // The default scenario: no surfaces but the built-in display's (animated), the arrow
  // cursor moving, the clock running from now.
  void apply_default();
  void forget(uint32_t display_id);
  int64_t now_ms() const;
  DisplayPoint cursor_now() const;

  // A display's surface, created on first use: animated when the display is virtual.
  Surface& surface(const DisplayState& display);
  // The display's own picture at its current mode's pixel size, drawn now when animated;
  // null without a current mode.
  Picture* own_picture(const DisplayState& display);
  // The same, made still for drawing into (an animated picture restarts from black).
  Picture* canvas(const DisplayState& display);
};

// Pixel helpers, clipped to the picture.
void fill_rect(Picture& picture, int64_t x, int64_t y, int64_t width, int64_t height, Bgra color);
// Resizes to width x height and fills with `color`.
void reset_picture(Picture& picture, uint32_t width, uint32_t height, Bgra color);
// Nearest-pixel sampling of `source` into `target`'s size.
void sample_picture(const Picture& source, Picture& target);

// The animated desktop of one display at `t_ms` (desktop_animation.cpp): a gradient, a
// moving window, a ticking line of text. Geometry is laid out in points (bounds against the
// current mode), so the desktop looks alike at any pixel density.
void draw_desktop(Picture& picture, const DisplayState& display, int64_t t_ms);
// The default cursor's picture, and its path at `t_ms`: back and forth across the active
// screens that mirror none (left to right over their whole width, so it crosses from the
// built-in display onto the extended screens to its right and back), up and down within
// the screen it is over. With the default built-in display alone it stays on that display.
Picture default_cursor_picture();
DisplayPoint default_cursor_hot_spot();
DisplayPoint animated_cursor_position(int64_t t_ms, const std::vector<DisplayState>& displays);

inline constexpr Bgra kOpaqueBlack{0, 0, 0, 255};

}  // namespace simmac
