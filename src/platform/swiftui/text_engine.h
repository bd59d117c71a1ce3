// The layer's text engine on Pango: one context for measuring and drawing (main thread).
#pragma once

#include <SwiftUI/SwiftUI.h>

#include <cairo.h>

#include <optional>
#include <string>
#include <vector>

typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoFontDescription PangoFontDescription;

namespace SwiftUI {

PangoContext* textContext();
// A new description of `font` in Inter (the caller frees it).
PangoFontDescription* fontDescription(const Font& font);
// The system font's line height (ascent plus descent) per point of size.
constexpr double kSystemFontLineHeight = 2444.0 / 2048.0;
// The height of one line of `font`, points.
double lineHeight(const Font& font);

// A text set in lines: wrapped at `width` when that is finite, and at most `maxLines` lines
// in all (counting every paragraph), the last one shown cut by an ellipsis at its end when
// text is left over. Main thread.
class TextLines {
 public:
  TextLines(const std::string& text, const Font& font, std::optional<double> width, std::optional<int> maxLines);
  ~TextLines();
  TextLines(const TextLines&) = delete;
  TextLines& operator=(const TextLines&) = delete;

  // The logical size, points.
  CGSize size() const;
  // Draws the lines with their top left at the current point's position `origin`.
  void draw(cairo_t* cr, CGPoint origin) const;
  // The text of each line shown; a cut line ends in "…".
  std::vector<std::string> lines() const;

 private:
  double lineHeight_;
  PangoLayout* head_ = nullptr;  // the lines shown in full
  PangoLayout* tail_ = nullptr;  // the last line, cut at its end; null when nothing is cut
};

}  // namespace SwiftUI
