// The animated desktop of the default scenario and of virtual displays, and the default
// cursor. Everything is a pure function of the animation time, so a frozen clock gives the
// same pixels every time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "screen_state.h"

namespace simmac {

namespace {

// 5 x 7 glyphs, one byte a row, bit 4 the leftmost column.
struct Glyph {
  char c;
  uint8_t rows[7];
};

constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}},
};

const Glyph* glyph(char c) {
  for (const Glyph& g : kFont)
    if (g.c == c) return &g;
  return nullptr;  // blank, like the space
}

// One font pixel is `dot` pixels square; a character cell is 6 x 8 font pixels.
void draw_text(Picture& p, int64_t x, int64_t y, int64_t dot, const char* text, Bgra color) {
  for (; *text; ++text, x += 6 * dot) {
    const Glyph* g = glyph(*text);
    if (!g) continue;
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (g->rows[row] & (0x10 >> col)) fill_rect(p, x + col * dot, y + row * dot, dot, dot, color);
  }
}

// Position on a back-and-forth path over [0, span] at `speed` units per second.
double bounce(int64_t t_ms, double speed, double span) {
  if (span <= 0) return 0;
  const double travelled = std::fmod(static_cast<double>(t_ms) * speed / 1000.0, 2 * span);
  return travelled <= span ? travelled : 2 * span - travelled;
}

uint8_t mix(uint8_t a, uint8_t b, double f) { return static_cast<uint8_t>(a + (b - a) * f + 0.5); }

struct Palette {
  Bgra top, bottom, title;
};

Palette palette(const DisplayState& d) {
  if (d.kind == DisplayKind::kBuiltIn) return {{0x70, 0x40, 0x20, 255}, {0xC0, 0x80, 0x40, 255}, {0x80, 0x30, 0x10, 255}};
  static constexpr Palette kVirtual[] = {
      {{0x20, 0x60, 0x20, 255}, {0x60, 0xC0, 0x60, 255}, {0x10, 0x50, 0x10, 255}},
      {{0x20, 0x20, 0x70, 255}, {0x60, 0x60, 0xD0, 255}, {0x10, 0x10, 0x60, 255}},
      {{0x60, 0x20, 0x60, 255}, {0xC0, 0x60, 0xC0, 255}, {0x50, 0x10, 0x50, 255}},
      {{0x20, 0x60, 0x60, 255}, {0x60, 0xC0, 0xC0, 255}, {0x10, 0x50, 0x50, 255}},
  };
  return kVirtual[d.id % 4];
}

}  // namespace

void draw_desktop(Picture& p, const DisplayState& d, int64_t t_ms) {
  if (p.width == 0 || p.height == 0) return;
  // Pixels per point; the bounds may be unset on a display a test built by hand.
  const double scale = d.bounds.width > 0 ? p.width / d.bounds.width : 1.0;
  const double w_pt = p.width / scale;
  const double h_pt = p.height / scale;
  auto px = [scale](double points) { return static_cast<int64_t>(std::lround(points * scale)); };

  const Palette colors = palette(d);
  for (uint32_t y = 0; y < p.height; ++y) {
    const double f = p.height > 1 ? static_cast<double>(y) / (p.height - 1) : 0.0;
    const Bgra c{mix(colors.top.b, colors.bottom.b, f), mix(colors.top.g, colors.bottom.g, f),
                 mix(colors.top.r, colors.bottom.r, f), 255};
    fill_rect(p, 0, y, p.width, 1, c);
  }

  // A cycle of kCycleMs: from kVideoFromMs to kVideoToMs the window is a player of most of the screen
  // that wanders at 80 and 50 points a second while its body plays a moving picture (large
  // changes in every frame, as a video does); the rest of the time it is a terminal window
  // that stands still at the bottom left, above the ticking line, and text is typed
  // into it, one character every kTypeMs (small changes).
  constexpr int64_t kCycleMs = 12000, kVideoFromMs = 3000, kVideoToMs = 7000, kTypeMs = 125;
  const int64_t in_cycle = t_ms % kCycleMs;
  const bool video = in_cycle >= kVideoFromMs && in_cycle < kVideoToMs;
  // Typing starts over when the player closes; before the first player it has run since 0.
  const int64_t typing_ms = in_cycle >= kVideoToMs ? in_cycle - kVideoToMs : in_cycle;
  // The window: 40 % x 35 % of the screen, the player 90 % x 80 %.
  const double ww = w_pt * (video ? 0.90 : 0.40), wh = h_pt * (video ? 0.80 : 0.35);
  const double wx = video ? bounce(t_ms, 80.0, w_pt - ww) : 16.0;
  const double wy = video ? bounce(t_ms, 50.0, h_pt - wh) : std::max(0.0, h_pt - wh - 56.0);
  fill_rect(p, px(wx), px(wy), px(ww), px(wh), {0x30, 0x30, 0x30, 255});                          // border
  fill_rect(p, px(wx + 1), px(wy + 1), px(ww - 2), px(22), colors.title);                         // title bar
  fill_rect(p, px(wx + 1), px(wy + 23), px(ww - 2), px(wh - 24), {0xE8, 0xE8, 0xE8, 255});        // body
  const int64_t dot = std::max<int64_t>(px(2), 1);
  draw_text(p, px(wx + 8), px(wy + 5), dot, video ? "PLAYER" : "TERMINAL", {0xFF, 0xFF, 0xFF, 255});
  if (video) {
    // Diagonal colour bands moving at 240 points a second over the body below the text: one
    // colour per diagonal (x + y), computed once per frame.
    const int64_t x0 = std::max<int64_t>(px(wx + 1), 0), y0 = std::max<int64_t>(px(wy + 48), 0);
    const int64_t x1 = std::min<int64_t>(px(wx + ww - 1), p.width), y1 = std::min<int64_t>(px(wy + wh - 1), p.height);
    if (x0 < x1 && y0 < y1) {
      const double shift = static_cast<double>(t_ms) * 0.24 * scale;
      std::vector<Bgra> band(static_cast<size_t>(x1 - x0 + y1 - y0));
      for (size_t k = 0; k < band.size(); ++k) {
        const double f = 0.5 + 0.5 * std::sin((static_cast<double>(x0 + y0) + k + shift) / (24.0 * scale));
        band[k] = {mix(0x20, 0xF0, f), mix(0xC0, 0x30, f), mix(0x40, 0xE0, 1 - f), 255};
      }
      for (int64_t y = y0; y < y1; ++y) {
        uint8_t* q = &p.bgra[(static_cast<size_t>(y) * p.width + static_cast<size_t>(x0)) * 4];
        const Bgra* c = &band[static_cast<size_t>(y - y0)];
        for (int64_t x = x0; x < x1; ++x, q += 4, ++c) q[0] = c->b, q[1] = c->g, q[2] = c->r, q[3] = 255;
      }
    }
  } else {
    // The typed text, wrapped at the body's width, with a block cursor after it.
    static constexpr char kTyped[] =
        "LS -LA /USERS/DEMO/DOCUMENTS  CAT NOTES.TXT  MAKE -J8 ALL  GIT STATUS  "
        "SSH BUILD.LOCAL UPTIME  ";
    const size_t typed = std::min<size_t>(static_cast<size_t>(typing_ms / kTypeMs), sizeof kTyped - 1);
    const size_t per_line = std::max<size_t>(1, static_cast<size_t>((ww - 24) / 12));
    char row[128];
    size_t line = 0;
    for (size_t at = 0; at <= typed; at += per_line, ++line) {
      const size_t n = std::min(per_line, typed - at);
      std::snprintf(row, sizeof row, "%.*s", static_cast<int>(std::min<size_t>(n, sizeof row - 1)), kTyped + at);
      const double ly = wy + 52 + 18.0 * static_cast<double>(line);
      draw_text(p, px(wx + 8), px(ly), dot, row, {0x20, 0x20, 0x20, 255});
      if (n < per_line) {  // the line the cursor is on
        fill_rect(p, px(wx + 8 + 12.0 * static_cast<double>(n)), px(ly), px(10), px(14), {0x20, 0x20, 0x20, 255});
        break;
      }
    }
  }
  // Body text changes with every second, so there is always a small change inside the window.
  char line[64];
  std::snprintf(line, sizeof line, "FRAME %lld", static_cast<long long>(t_ms / 1000));
  draw_text(p, px(wx + 8), px(wy + 32), dot, line, {0x20, 0x20, 0x20, 255});

  // The ticking line: display id and the clock to a tenth of a second.
  const int64_t tenths = t_ms / 100;
  std::snprintf(line, sizeof line, "DISPLAY %u  %02lld:%02lld:%02lld.%lld", d.id,
                static_cast<long long>(tenths / 36000 % 100), static_cast<long long>(tenths / 600 % 60),
                static_cast<long long>(tenths / 10 % 60), static_cast<long long>(tenths % 10));
  draw_text(p, px(24), px(h_pt - 40), std::max<int64_t>(px(3), 1), line, {0xFF, 0xFF, 0xFF, 255});
}

Picture default_cursor_picture() {
  // A left-pointing arrow, tip at (2, 2): a triangle with a stem, white with a black rim.
  constexpr uint32_t kSize = 32;
  auto inside = [](int x, int y) {
    const int r = y - 2;
    if (r < 0 || x < 2) return false;
    if (r <= 17 && x <= 2 + r * 2 / 3) return true;                         // the head
    return r >= 12 && r <= 23 && x >= 5 + (r - 12) / 2 && x <= 8 + (r - 12) / 2;  // the stem
  };
  Picture p;
  p.width = p.height = kSize;
  p.bgra.assign(kSize * kSize * 4, 0);
  for (int y = 0; y < static_cast<int>(kSize); ++y)
    for (int x = 0; x < static_cast<int>(kSize); ++x) {
      if (!inside(x, y)) continue;
      const bool rim = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) || !inside(x, y + 1);
      const uint8_t v = rim ? 0x00 : 0xFF;
      uint8_t* q = &p.bgra[(static_cast<size_t>(y) * kSize + x) * 4];
      q[0] = q[1] = q[2] = v;
      q[3] = 0xFF;
    }
  return p;
}

DisplayPoint default_cursor_hot_spot() { return {2.0, 2.0}; }

DisplayPoint animated_cursor_position(int64_t t_ms, const std::vector<DisplayState>& displays) {
  constexpr double kTwoPi = 6.283185307179586;
  const double t = static_cast<double>(t_ms);
  const double across = 0.5 + 0.4167 * std::sin(kTwoPi * t / 7000.0);  // share of the width
  const double down = 0.5 + 0.4222 * std::sin(kTwoPi * t / 4300.0);    // share of a height

  std::vector<const DisplayState*> screens;
  for (const DisplayState& d : displays)
    if (d.online && d.active && d.mirror_of == 0 && d.bounds.width > 0 && d.bounds.height > 0) screens.push_back(&d);
  // Without a screen to move over, the path of the default built-in display's area.
  DisplayState built_in;
  built_in.bounds = {0.0, 0.0, 1440.0, 900.0};
  if (screens.empty()) screens.push_back(&built_in);

  double left = screens[0]->bounds.x, right = left + screens[0]->bounds.width;
  for (const DisplayState* d : screens) {
    left = std::min(left, d->bounds.x);
    right = std::max(right, d->bounds.x + d->bounds.width);
  }
  const double x = left + (right - left) * across;
  // The screen under x (the first in list order), else the one nearest to it.
  const DisplayState* under = screens[0];
  double nearest = -1;
  for (const DisplayState* d : screens) {
    const double gap = x < d->bounds.x ? d->bounds.x - x : std::max(0.0, x - (d->bounds.x + d->bounds.width));
    if (nearest < 0 || gap < nearest) {
      nearest = gap;
      under = d;
    }
    if (gap == 0) break;
  }
  const double on_x = std::clamp(x, under->bounds.x, under->bounds.x + under->bounds.width - 1);
  return {on_x, under->bounds.y + under->bounds.height * down};
}

}  // namespace simmac
