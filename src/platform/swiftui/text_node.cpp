// Text, measured and drawn with Pango on Cairo. Inter stands in for the system font. The
// Pango context works at 72 dots per inch with metric hinting off, so one Pango unit of
// size is one point of the view's space and a text measures the same at every scale it is
// drawn at.
//
// Lines are as tall as the system font's: its ascent plus descent is 1.193 em (Inter's
// own is 1.21 em), so a text takes the height it takes on a Mac. The glyphs sit centred in
// that line box.
#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>
#include <cmath>

#include "text_engine.h"
#include "view_node.h"

namespace SwiftUI {

namespace {

PangoWeight pangoWeight(Font::Weight weight) {
  switch (weight) {
    case Font::Weight::ultraLight: return PANGO_WEIGHT_ULTRALIGHT;
    case Font::Weight::thin: return PANGO_WEIGHT_THIN;
    case Font::Weight::light: return PANGO_WEIGHT_LIGHT;
    case Font::Weight::regular: return PANGO_WEIGHT_NORMAL;
    case Font::Weight::medium: return PANGO_WEIGHT_MEDIUM;
    case Font::Weight::semibold: return PANGO_WEIGHT_SEMIBOLD;
    case Font::Weight::bold: return PANGO_WEIGHT_BOLD;
    case Font::Weight::heavy: return PANGO_WEIGHT_ULTRABOLD;
    case Font::Weight::black: return PANGO_WEIGHT_HEAVY;
  }
  return PANGO_WEIGHT_NORMAL;
}

const char* family(Font::Design design) {
  switch (design) {
    case Font::Design::monospaced: return "DejaVu Sans Mono";
    case Font::Design::serif: return "DejaVu Serif";
    default: return "Inter";
  }
}

}  // namespace

PangoContext* textContext() {
  static PangoContext* context = [] {
    PangoFontMap* map = pango_cairo_font_map_new();  // lives for the process
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 72.0);
    PangoContext* created = pango_font_map_create_context(map);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(created, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(created, FALSE);
    return created;
  }();
  return context;
}

PangoFontDescription* fontDescription(const Font& font) {
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, family(font.design));
  pango_font_description_set_weight(description, pangoWeight(font.weight));
  pango_font_description_set_absolute_size(description, font.size * PANGO_SCALE);
  return description;
}

double lineHeight(const Font& font) { return font.size * kSystemFontLineHeight; }

namespace {

PangoLayout* newLayout(const std::string& text, const Font& font, std::optional<double> width) {
  PangoLayout* layout = pango_layout_new(textContext());
  PangoFontDescription* description = fontDescription(font);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_line_height_new_absolute(
                                         static_cast<int>(std::lround(lineHeight(font) * PANGO_SCALE))));
  // Contextual alternates off: Inter would draw "->" as an arrow, which the system font does
  // not.
  pango_attr_list_insert(attributes, pango_attr_font_features_new("calt 0"));
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);
  if (width && std::isfinite(*width)) {
    pango_layout_set_width(layout, static_cast<int>(std::ceil(std::max(0.0, *width) * PANGO_SCALE)));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  return layout;
}

CGSize logicalSize(PangoLayout* layout) {
  if (!layout) return CGSize{};
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return CGSize{static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

std::vector<std::string> layoutLines(PangoLayout* layout) {
  std::vector<std::string> lines;
  if (!layout) return lines;
  const char* text = pango_layout_get_text(layout);
  int count = pango_layout_get_line_count(layout);
  for (int i = 0; i < count; ++i) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, i);
    lines.emplace_back(text + line->start_index, static_cast<size_t>(line->length));
  }
  return lines;
}

}  // namespace

TextLines::TextLines(const std::string& text, const Font& font, std::optional<double> width,
                     std::optional<int> maxLines)
    : lineHeight_(lineHeight(font)) {
  head_ = newLayout(text, font, width);
  int limit = maxLines ? std::max(1, *maxLines) : 0;
  if (!limit || pango_layout_get_line_count(head_) <= limit || !width || !std::isfinite(*width)) return;
  // Too many lines: the first limit - 1 stay as they are; the last one shown holds the rest
  // of the text as one paragraph, ellipsized at its end. (Pango's own line limit counts per
  // paragraph.)
  size_t cut = static_cast<size_t>(pango_layout_get_line_readonly(head_, limit - 1)->start_index);
  std::string rest = text.substr(cut);
  std::replace(rest.begin(), rest.end(), '\n', ' ');
  std::string shown = text.substr(0, cut);
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  PangoLayout* full = head_;
  head_ = limit > 1 ? newLayout(shown, font, width) : nullptr;
  tail_ = newLayout(rest, font, width);
  pango_layout_set_ellipsize(tail_, PANGO_ELLIPSIZE_END);
  pango_layout_set_height(tail_, -1);
  if (!pango_layout_is_ellipsized(tail_)) {
    // The rest fits on the line once its paragraphs are joined, yet lines were left out:
    // the last line shown keeps its own text and ends in the ellipsis.
    PangoLayoutLine* last = pango_layout_get_line_readonly(full, limit - 1);
    std::string own = text.substr(cut, static_cast<size_t>(last->length));
    while (!own.empty() && (own.back() == '\n' || own.back() == '\r')) own.pop_back();
    pango_layout_set_text(tail_, (own + "\u2026").c_str(), -1);
  }
  g_object_unref(full);
}

TextLines::~TextLines() {
  if (head_) g_object_unref(head_);
  if (tail_) g_object_unref(tail_);
}

CGSize TextLines::size() const {
  CGSize head = logicalSize(head_);
  if (!tail_) return head;
  CGSize tail = logicalSize(tail_);
  return CGSize{std::max(head.width, tail.width), head.height + lineHeight_};
}

void TextLines::draw(cairo_t* cr, CGPoint origin) const {
  if (head_) {
    cairo_move_to(cr, origin.x, origin.y);
    pango_cairo_show_layout(cr, head_);
  }
  if (tail_) {
    cairo_move_to(cr, origin.x, origin.y + logicalSize(head_).height);
    pango_cairo_show_layout(cr, tail_);
  }
}

std::vector<std::string> TextLines::lines() const {
  std::vector<std::string> lines = layoutLines(head_);
  if (tail_) {
    std::vector<std::string> tail = layoutLines(tail_);
    if (!tail.empty()) lines.push_back(tail.front());
    if (pango_layout_is_ellipsized(tail_)) lines.back() += "\u2026";
  }
  return lines;
}

namespace {

// The most lines a text may show for a proposal: the line limit and, when the height is
// proposed, as many whole lines as fit in it (at least one).
std::optional<int> maxLinesFor(const Environment& env, const Font& font, std::optional<double> height) {
  std::optional<int> lines = env.lineLimit;
  if (height && std::isfinite(*height)) {
    int fit = std::max(1, static_cast<int>(std::floor(*height / lineHeight(font) + 1e-6)));
    lines = lines ? std::min(*lines, fit) : fit;
  }
  return lines;
}

}  // namespace

TextNode::~TextNode() = default;

CGSize TextNode::sizeThatFits(const Proposal& proposal) {
  if (text_.empty()) return CGSize{};
  Font font = env_.effectiveFont();
  return TextLines(text_, font, proposal.width, maxLinesFor(env_, font, proposal.height)).size();
}

void TextNode::place(const CGRect& frame) {
  frame_ = frame;
  placed_.reset();
  if (text_.empty()) return;
  Font font = env_.effectiveFont();
  placed_ = std::make_unique<TextLines>(text_, font, frame.size.width, maxLinesFor(env_, font, frame.size.height));
}

void TextNode::draw(cairo_t* cr) {
  if (!placed_) return;
  cairo_save(cr);
  setSourceColor(cr, env_.foreground);
  placed_->draw(cr, frame_.origin);
  cairo_restore(cr);
}

std::vector<std::string> TextNode::placedLines() const { return placed_ ? placed_->lines() : std::vector<std::string>{}; }

AnyView Text(std::string text) { return AnyView(std::make_shared<TextNode>(std::move(text))); }

}  // namespace SwiftUI
