// Display pictures, the animation clock and the display-configuration control calls.
#include <algorithm>
#include <cstring>
#include <utility>

#include "pictures.h"

namespace simmac {

// --- pixel helpers ------------------------------------------------------------------------

void fill_rect(Picture& picture, int64_t x, int64_t y, int64_t width, int64_t height, Bgra color) {
  // The corners are clipped in 64 bits, so adding a 32-bit position and size can't overflow. A
  // negative width or height counts as zero. With x = -3 and width = 5, x0 is 0 and x1 is 2, so
  // two columns are painted.
  const int64_t x0 = std::max<int64_t>(x, 0);
  const int64_t y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + std::max<int64_t>(width, 0), picture.width);
  const int64_t y1 = std::min<int64_t>(y + std::max<int64_t>(height, 0), picture.height);
  if (x0 >= x1 || y0 >= y1) return;
  // One pixel, then the rest of the first row by copying what is done so far (twice as much
  // with each copy), then the other rows as copies of the first: a few large copies instead
  // of one per pixel, since pictures of several million pixels are painted for every frame
  // a capture samples.
  const size_t row_bytes = static_cast<size_t>(x1 - x0) * 4;
  const size_t stride = static_cast<size_t>(picture.width) * 4;
  uint8_t* first = &picture.bgra[static_cast<size_t>(y0) * stride + static_cast<size_t>(x0) * 4];
  const uint8_t px[4] = {color.b, color.g, color.r, color.a};
  std::memcpy(first, px, 4);
  // The copied length is at most `done`, so source and destination never overlap. For a row of 5
  // pixels (20 bytes) the copies are 4, 8 and then the remaining 4 bytes.
  for (size_t done = 4; done < row_bytes; done *= 2) std::memcpy(first + done, first, std::min(done, row_bytes - done));
  for (int64_t row = y0 + 1; row < y1; ++row)
    std::memcpy(first + static_cast<size_t>(row - y0) * stride, first, row_bytes);
}

// With a zero width or height the buffer ends up empty, and fill_rect returns before it takes an
// address in it.
void reset_picture(Picture& picture, uint32_t width, uint32_t height, Bgra color) {
  picture.width = width;
  picture.height = height;
  picture.bgra.assign(static_cast<size_t>(width) * height * 4, 0);
  fill_rect(picture, 0, 0, width, height, color);
}

// Scales by nearest lower pixel, without blending. The caller sets the target's width and height
// first; the buffer is resized here to match. An empty source gives an opaque black target.
void sample_picture(const Picture& source, Picture& target) {
  if (source.width == 0 || source.height == 0) {
    reset_picture(target, target.width, target.height, kOpaqueBlack);
    return;
  }
  target.bgra.resize(static_cast<size_t>(target.width) * target.height * 4);
  for (uint32_t y = 0; y < target.height; ++y) {
    const uint64_t sy = static_cast<uint64_t>(y) * source.height / target.height;
    for (uint32_t x = 0; x < target.width; ++x) {
      // Since x stays below target.width, sx stays below source.width. Going from 4 columns to 2
      // reads columns 0 and 2; from 2 to 4 reads 0, 0, 1, 1.
      const uint64_t sx = static_cast<uint64_t>(x) * source.width / target.width;
      std::memcpy(&target.bgra[(static_cast<size_t>(y) * target.width + x) * 4],
                  &source.bgra[(sy * source.width + sx) * 4], 4);
    }
  }
}

// --- the screen state ----------------------------------------------------------------------

void ScreenState::apply_default() {
  // Surfaces of other displays are dropped here and made again by surface() when next needed.
  // Moving epoch_ms to the present and clearing frozen_ms restarts the animation clock at zero.
  surfaces.clear();
  surfaces[1].animated = true;  // the default built-in display
  cursor = CursorState{};
  cursor.picture = default_cursor_picture();
  cursor.hot_spot = default_cursor_hot_spot();
  epoch_ms = monotonic_ms();
  frozen_ms.reset();
}

void ScreenState::forget(uint32_t display_id) { surfaces.erase(display_id); }

// A frozen time wins over the running clock, so freezing also holds an animated cursor, which
// takes its position from here.
int64_t ScreenState::now_ms() const { return frozen_ms ? *frozen_ms : monotonic_ms() - epoch_ms; }

DisplayPoint ScreenState::cursor_now() const {
  if (!cursor.animated) return cursor.position;
  static const std::vector<DisplayState> kNone;
  return animated_cursor_position(now_ms(), displays ? *displays : kNone);
}

// The kind of display decides `animated` only when the entry is created. Later choices made by
// canvas() or set_display_animated() therefore survive further lookups.
Surface& ScreenState::surface(const DisplayState& display) {
  auto [it, created] = surfaces.try_emplace(display.id);
  if (created) it->second.animated = display.kind == DisplayKind::kVirtual;
  return it->second;
}

// Brings the surface up to date on demand and returns null without a current mode. A mode change
// is noticed here by comparing sizes, and a still picture is then cleared to black, losing what
// was drawn on it.
Picture* ScreenState::own_picture(const DisplayState& display) {
  const DisplayMode* mode = display.current();
  if (!mode) return nullptr;
  Surface& s = surface(display);
  const bool resized = s.picture.width != mode->width || s.picture.height != mode->height;
  if (s.animated) {
    const int64_t t = now_ms();
    // Reads within the same millisecond, or while the clock is frozen, reuse the painted frame.
    if (resized || s.drawn_at_ms != t) {
      if (resized) reset_picture(s.picture, mode->width, mode->height, kOpaqueBlack);
      draw_desktop(s.picture, display, t);
      s.drawn_at_ms = t;
    }
  } else if (resized) {
    reset_picture(s.picture, mode->width, mode->height, kOpaqueBlack);
  }
  return &s.picture;
}

// Drawing by hand ends the animation, which would otherwise paint over the result at the next
// read. The first such call starts from black instead of the last frame; later calls keep what was
// drawn before.
Picture* ScreenState::canvas(const DisplayState& display) {
  const DisplayMode* mode = display.current();
  if (!mode) return nullptr;
  Surface& s = surface(display);
  if (s.animated) {
    s.animated = false;
    s.drawn_at_ms = -1;
    reset_picture(s.picture, mode->width, mode->height, kOpaqueBlack);
  }
  return own_picture(display);
}

// --- mirroring -----------------------------------------------------------------------------

const DisplayState* mirror_master(DisplayModel& model, const DisplayState& display) {
  // Follows the mirror_of links to the end of the chain, where 0 means not mirroring. Null covers
  // a display that mirrors nothing, a loop and a link to an unknown display; shown_picture then
  // falls back to the display's own picture.
  const DisplayState* at = &display;
  // A chain longer than the list has a loop.
  for (size_t hops = 0; at->mirror_of != 0; ++hops) {
    if (hops > model.list.size()) return nullptr;
    at = model.find(at->mirror_of);
    if (!at) return nullptr;
  }
  return at == &display ? nullptr : at;
}

// The result points either into a surface or at `scratch`, so it may be used only while the model
// stays locked and `scratch` is alive.
const Picture* shown_picture(DisplayModel& model, const DisplayState& display, Picture& scratch) {
  const DisplayMode* mode = display.current();
  if (!mode) return nullptr;
  const DisplayState* master = mirror_master(model, display);
  if (!master) return model.screen.own_picture(display);
  const Picture* source = model.screen.own_picture(*master);
  if (source && source->width == mode->width && source->height == mode->height) return source;
  scratch.width = mode->width;
  scratch.height = mode->height;
  if (source) {
    sample_picture(*source, scratch);
  } else {
    reset_picture(scratch, mode->width, mode->height, kOpaqueBlack);  // the master shows nothing
  }
  return &scratch;
}

// --- control calls -------------------------------------------------------------------------

namespace {

// Holds the model's lock across both the lookup and the change. The result is false for an unknown
// id, otherwise whatever `change` returns.
template <typename Change>
bool with_display(uint32_t id, Change change) {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  DisplayState* d = m.find(id);
  return d && change(m, *d);
}

}  // namespace

bool set_display_bounds(uint32_t id, DisplayBounds bounds) {
  return with_display(id, [&](DisplayModel&, DisplayState& d) {
    d.bounds = bounds;
    return true;
  });
}

bool set_display_modes(uint32_t id, std::vector<DisplayMode> modes, size_t current) {
  return with_display(id, [&](DisplayModel&, DisplayState& d) {
    // Checked before anything is assigned, so a refused call leaves the old modes in place. An
    // empty list is accepted only together with kNoCurrentMode.
    if (current != kNoCurrentMode && current >= modes.size()) return false;
    d.modes = std::move(modes);
    d.current_mode = current;
    return true;
  });
}

bool set_display_current_mode(uint32_t id, size_t current) {
  return with_display(id, [&](DisplayModel&, DisplayState& d) {
    if (current != kNoCurrentMode && current >= d.modes.size()) return false;
    // The picture isn't resized here; own_picture() does that when it is next asked for.
    d.current_mode = current;
    return true;
  });
}

bool set_display_link_refresh(uint32_t id, double hz) {
  return with_display(id, [&](DisplayModel& m, DisplayState& d) {
    m.screen.surface(d).link_refresh_hz = hz;
    return true;
  });
}

bool fill_display_rect(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height, Bgra color) {
  return with_display(id, [&](DisplayModel& m, DisplayState& d) {
    // The animation ends even if the rectangle then turns out to lie wholly outside the picture,
    // and the call still succeeds.
    Picture* p = m.screen.canvas(d);
    if (!p) return false;
    fill_rect(*p, x, y, width, height, color);
    return true;
  });
}

bool set_display_pixel(uint32_t id, int32_t x, int32_t y, Bgra color) {
  return with_display(id, [&](DisplayModel& m, DisplayState& d) {
    const DisplayMode* mode = d.current();
    // Tested before canvas() so that a refused pixel doesn't stop the animation. The sign tests
    // come first because a negative value cast to unsigned would become large.
    if (!mode || x < 0 || y < 0 || static_cast<uint32_t>(x) >= mode->width ||
        static_cast<uint32_t>(y) >= mode->height)
      return false;
    Picture* p = m.screen.canvas(d);
    fill_rect(*p, x, y, 1, 1, color);
    return true;
  });
}

bool draw_display_picture(uint32_t id, int32_t x, int32_t y, const Picture& picture) {
  // The copy below indexes the buffer by width and height, so a buffer of another size is refused.
  if (picture.bgra.size() != static_cast<size_t>(picture.width) * picture.height * 4) return false;
  return with_display(id, [&](DisplayModel& m, DisplayState& d) {
    Picture* p = m.screen.canvas(d);
    if (!p) return false;
    for (uint32_t row = 0; row < picture.height; ++row) {
      const int64_t ty = static_cast<int64_t>(y) + row;
      if (ty < 0 || ty >= p->height) continue;
      for (uint32_t col = 0; col < picture.width; ++col) {
        // Pixels outside the display are skipped one by one: with x = -2, columns 0 and 1 are
        // dropped and column 2 lands at 0. Alpha is copied like the colours, not blended.
        const int64_t tx = static_cast<int64_t>(x) + col;
        if (tx < 0 || tx >= p->width) continue;
        std::memcpy(&p->bgra[(static_cast<size_t>(ty) * p->width + static_cast<size_t>(tx)) * 4],
                    &picture.bgra[(static_cast<size_t>(row) * picture.width + col) * 4], 4);
      }
    }
    return true;
  });
}

namespace {

// `read` applied to what the display shows, or none without a display or a current mode.
template <typename Read>
auto read_shown(uint32_t id, Read read) -> decltype(read(std::declval<const Picture&>())) {
  // `read` runs under the lock and must return a copy, because the picture may be the local
  // scratch or a surface that later calls repaint.
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  const DisplayState* d = m.find(id);
  if (!d) return std::nullopt;
  Picture scratch;
  const Picture* shown = shown_picture(m, *d, scratch);
  if (!shown) return std::nullopt;
  return read(*shown);
}

}  // namespace

std::optional<Picture> display_picture(uint32_t id) {
  return read_shown(id, [](const Picture& shown) -> std::optional<Picture> { return shown; });
}

std::optional<Bgra> display_pixel(uint32_t id, uint32_t x, uint32_t y) {
  return read_shown(id, [&](const Picture& shown) -> std::optional<Bgra> {
    if (x >= shown.width || y >= shown.height) return std::nullopt;
    return shown.at(x, y);
  });
}

bool set_display_image_format(uint32_t id, const ImageFormat& format) {
  if (!image_format_supported(format)) return false;
  return with_display(id, [&](DisplayModel&, DisplayState& d) {
    d.image_format = format;
    return true;
  });
}

bool set_display_animated(uint32_t id, bool animated) {
  return with_display(id, [&](DisplayModel& m, DisplayState& d) {
    Surface& s = m.screen.surface(d);
    s.animated = animated;
    // Discards the time of the last frame so that switching on repaints even if the clock hasn't
    // moved. Switching off leaves the last frame standing as a still picture.
    s.drawn_at_ms = -1;
    return true;
  });
}

void freeze_animation(int64_t at_ms) {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  m.screen.frozen_ms = at_ms;
}

void unfreeze_animation() {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  // Without a frozen time there is nothing to run on from, and the epoch must stay as it is. When
  // frozen at 2000 with the monotonic clock at 9000, the epoch becomes 7000, so now_ms() continues
  // from 2000.
  if (!m.screen.frozen_ms) return;
  // Run on from the frozen time rather than jump.
  m.screen.epoch_ms = monotonic_ms() - *m.screen.frozen_ms;
  m.screen.frozen_ms.reset();
}

int64_t animation_time_ms() {
  DisplayModel& m = display_model();
  std::lock_guard lock(m.mutex);
  return m.screen.now_ms();
}

}  // namespace simmac
