// Toggles, buttons, shapes and symbol images.
//
// Control metrics (points) are this layer's own, chosen to match AppKit's controls at each
// control size: a switch is 38 x 22 regular, 28 x 16 small, 22 x 13 mini; a bordered push
// button is at least 20, 16 or 13 high, 2 points above and below its label, with 10, 8 or 6
// points of padding beside it.
#include <cmath>
#include <cstdio>

#include "layout_nodes.h"
#include "view_node.h"

namespace SwiftUI {

namespace {

CGSize switchSize(ControlSize size) {
  switch (size) {
    case ControlSize::mini: return CGSize{22, 13};
    case ControlSize::small: return CGSize{28, 16};
    default: return CGSize{38, 22};
  }
}

// A label with a switch at the trailing edge. The binding's value is copied while resolving and
// drawn from that copy, so a changed value shows only after the next resolve.
class ToggleNode final : public ControlNode {
 public:
  ToggleNode(std::shared_ptr<ViewNode> label, Binding<bool> isOn) : label_(std::move(label)), isOn_(std::move(isOn)) {}

  void resolve(const Environment& env, ResolveContext& context) override {
    env_ = env;
    on_ = isOn_.get();
    Environment labelEnv = env;
    // A spacer or divider in the label must not follow the stack around the toggle, so the label
    // starts outside any stack.
    labelEnv.stackAxis = Axis::none;
    label_->resolveTree(labelEnv, context);
  }
  // The label is offered what the switch and the gap leave over. A 50 x 16 label with a regular
  // switch gives 50 + kDefaultSpacing + 38 wide and 22 high, as the switch is the taller of the
  // two.
  CGSize sizeThatFits(const Proposal& proposal) override {
    CGSize knob = switchSize(env_.controlSize);
    if (showsLabel()) {
      std::optional<double> width = proposal.width;
      if (width) width = std::max(0.0, *width - knob.width - kDefaultSpacing);
      CGSize label = label_->measure(Proposal{width, proposal.height});
      return CGSize{label.width + kDefaultSpacing + knob.width, std::max(label.height, knob.height)};
    }
    return knob;
  }
  void place(const CGRect& frame) override {
    frame_ = frame;
    CGSize knob = switchSize(env_.controlSize);
    // The switch sits at the right edge, centred vertically: in a 200 x 30 frame at the origin a
    // regular one starts at x = 162, y = 4. Extra width therefore opens between label and switch.
    switchFrame_ = CGRect{{frame.origin.x + frame.size.width - knob.width,
                           frame.origin.y + (frame.size.height - knob.height) / 2},
                          knob};
    if (showsLabel()) {
      CGSize label = label_->measure(Proposal{frame.size.width - knob.width - kDefaultSpacing, frame.size.height});
      label_->place(align(label, CGRect{frame.origin, {frame.size.width - knob.width - kDefaultSpacing, frame.size.height}},
                          Alignment::leading));
    }
  }
  void draw(cairo_t* cr) override {
    if (showsLabel()) label_->draw(cr);
    const CGRect& r = switchFrame_;
    double radius = r.size.height / 2;
    roundedRectanglePath(cr, r, radius, RoundedCornerStyle::circular);
    setSourceColor(cr, on_ ? Color::accent : Color::black.opacity(0.09));
    cairo_fill_preserve(cr);
    // When on, the border has zero opacity; the stroke still runs and uses up the path that the
    // fill preserved.
    setSourceColor(cr, Color::black.opacity(on_ ? 0.0 : 0.12));
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
    double inset = 1.5;
    double knobRadius = radius - inset;
    // For a regular switch the radius is 11 and the knob's 9.5, so its centre lies 11 points from
    // the left edge when off and 38 - 1.5 - 9.5 = 27 when on.
    double cx = on_ ? r.origin.x + r.size.width - inset - knobRadius : r.origin.x + inset + knobRadius;
    double cy = r.origin.y + radius;
    cairo_arc(cr, cx, cy, knobRadius, 0, 2 * M_PI);
    setSourceColor(cr, Color::white);
    cairo_fill_preserve(cr);
    setSourceColor(cr, Color::black.opacity(0.15));
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
  }
  void children(std::vector<ViewNode*>& out) override {
    // A hidden label is neither measured nor placed, so it is kept out of the tree walk too; its
    // frame would mean nothing there.
    if (showsLabel()) out.push_back(label_.get());
  }
  ControlNode* asControl() override { return this; }
  // Flips the binding's present value, not the copy in on_, which may be older than the last
  // write.
  void activate() override {
    Binding<bool> isOn = isOn_;  // the write may replace the tree that holds this node
    isOn.set(!isOn.get());
  }

 private:
  // Reads env_, so the answer holds only after resolve has run; sizing, placing, drawing and the
  // tree walk all ask here and so agree.
  bool showsLabel() const { return !env_.labelsHidden && !label_->isEmpty(); }
  std::shared_ptr<ViewNode> label_;
  Binding<bool> isOn_;
  bool on_ = false;
  CGRect switchFrame_{};
};

// A filled circle as large as fits in its frame; ideal size 10 x 10 as SwiftUI's shapes.
class CircleNode final : public ViewNode {
 public:
  CGSize sizeThatFits(const Proposal& proposal) override {
    // A dimension without a proposal falls back to 10; otherwise the circle's frame takes all that
    // is offered.
    return CGSize{proposal.width.value_or(10), proposal.height.value_or(10)};
  }
  void draw(cairo_t* cr) override {
    // The shorter side sets the radius: a 20 x 12 frame gives radius 6 around its centre.
    double radius = std::min(frame_.size.width, frame_.size.height) / 2;
    cairo_arc(cr, frame_.origin.x + frame_.size.width / 2, frame_.origin.y + frame_.size.height / 2, radius, 0,
              2 * M_PI);
    setSourceColor(cr, env_.foreground);
    cairo_fill(cr);
  }
};

enum class Symbol { display, power };

// A system symbol image: fixed size from the environment's font, drawn in the foreground
// colour with a stroke that follows the font's size and weight.
class SymbolNode final : public ViewNode {
 public:
  explicit SymbolNode(Symbol symbol) : symbol_(symbol) {}
  // The proposal is ignored, so a symbol never stretches. At font size 13 the display is 16 x 12
  // (15.6 and 11.7 rounded) and the power sign 14 x 14.
  CGSize sizeThatFits(const Proposal&) override {
    double s = env_.effectiveFont().size;
    return symbol_ == Symbol::display ? CGSize{std::round(s * 1.2), std::round(s * 0.9)}
                                      : CGSize{std::round(s * 1.1), std::round(s * 1.1)};
  }
  void draw(cairo_t* cr) override {
    Font font = env_.effectiveFont();
    double stroke = font.size * (font.weight >= Font::Weight::semibold ? 0.11 : 0.085);
    double x = frame_.origin.x, y = frame_.origin.y, w = frame_.size.width, h = frame_.size.height;
    // Line width and cap are changed below; saving the state keeps them from leaking into nodes
    // drawn later.
    cairo_save(cr);
    setSourceColor(cr, env_.foreground);
    cairo_set_line_width(cr, stroke);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    if (symbol_ == Symbol::display) {
      // A stroke is centred on its path, so the outline moves in by half the stroke to stay within
      // the frame. The screen takes the upper 74 percent, the stand the rest.
      double half = stroke / 2;
      CGRect screen{{x + half, y + half}, {w - stroke, h * 0.74 - stroke}};
      roundedRectanglePath(cr, screen, h * 0.1, RoundedCornerStyle::continuous);
      cairo_stroke(cr);
      double neckTop = y + h * 0.74, baseY = y + h - half;
      cairo_move_to(cr, x + w / 2, neckTop);
      cairo_line_to(cr, x + w / 2, baseY);
      cairo_move_to(cr, x + w * 0.3, baseY);
      cairo_line_to(cr, x + w * 0.7, baseY);
      cairo_stroke(cr);
    } else {
      double cx = x + w / 2, cy = y + h / 2 + h * 0.04, r = std::min(w, h) / 2 - stroke;
      // Cairo's angles grow clockwise on screen, with -pi/2 at the top. The arc starts 0.7 radians
      // past the top and ends 0.7 before it, which leaves a gap of 1.4 radians for the stem.
      cairo_arc(cr, cx, cy, r, -M_PI / 2 + 0.7, 3 * M_PI / 2 - 0.7);
      cairo_stroke(cr);
      cairo_move_to(cr, cx, y + stroke / 2 + h * 0.02);
      cairo_line_to(cr, cx, cy);
      cairo_stroke(cr);
    }
    cairo_restore(cr);
  }

 private:
  Symbol symbol_;
};

}  // namespace

// --- buttons -------------------------------------------------------------------------------------

ButtonNode::Metrics ButtonNode::metrics() const {
  // The values are horizontal padding, minimum height and corner radius, in that order.
  switch (env_.controlSize) {
    case ControlSize::mini: return Metrics{6, 13, 3.5};
    case ControlSize::small: return Metrics{8, 16, 4.5};
    default: return Metrics{10, 20, 5.5};
  }
}

void ButtonNode::resolve(const Environment& env, ResolveContext& context) {
  env_ = env;
  Environment labelEnv = env;
  labelEnv.stackAxis = Axis::none;
  // Only the label's environment turns red; env_ keeps the inherited colour.
  if (role_ == ButtonRole::destructive) labelEnv.foreground = Color::red;
  label_->resolveTree(labelEnv, context);
}

// The proposed height is ignored and the label gets an open one, so it can wrap to as many lines
// as it needs. A regular button with a 40 x 16 label is 60 x 20; a label 30 high makes it 34 high.
CGSize ButtonNode::sizeThatFits(const Proposal& proposal) {
  Metrics m = metrics();
  std::optional<double> width = proposal.width;
  if (width) width = std::max(0.0, *width - 2 * m.horizontalPadding);
  CGSize label = label_->measure(Proposal{width, std::nullopt});
  return CGSize{label.width + 2 * m.horizontalPadding, std::max(m.minHeight, label.height + 4)};
}

void ButtonNode::place(const CGRect& frame) {
  frame_ = frame;
  Metrics m = metrics();
  CGRect inner{{frame.origin.x + m.horizontalPadding, frame.origin.y},
               {std::max(0.0, frame.size.width - 2 * m.horizontalPadding), frame.size.height}};
  // Measured again at the final width, since the frame may differ from the size asked for; the
  // label is then centred between the paddings.
  CGSize label = label_->measure(Proposal{inner.size.width, std::nullopt});
  label_->place(align(label, inner, Alignment::center));
}

void ButtonNode::draw(cairo_t* cr) {
  // Borderless drops only the bezel. Size and padding do not look at the style, so the layout
  // stays the same.
  if (env_.buttonStyle != ButtonStyle::borderless) {
    Metrics m = metrics();
    // A light push button: white bezel, a faint border and a shadow line under it.
    CGRect shadow = frame_;
    // The same shape half a point lower: the white fill covers all of it but a thin line at the
    // bottom.
    shadow.origin.y += 0.5;
    roundedRectanglePath(cr, shadow, m.cornerRadius, RoundedCornerStyle::continuous);
    setSourceColor(cr, Color::black.opacity(0.12));
    cairo_fill(cr);
    roundedRectanglePath(cr, frame_, m.cornerRadius, RoundedCornerStyle::continuous);
    setSourceColor(cr, Color::white);
    cairo_fill_preserve(cr);
    setSourceColor(cr, Color::black.opacity(0.08));
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
  }
  label_->draw(cr);
}

void ButtonNode::activate() {
  std::function<void()> action = action_;  // the action may replace the tree that holds it
  if (action) action();
}

// --- factories -----------------------------------------------------------------------------------

AnyView Toggle(AnyView label, Binding<bool> isOn) {
  return AnyView(std::make_shared<ToggleNode>(label.node(), std::move(isOn)));
}

AnyView Button(std::function<void()> action, AnyView label) {
  return AnyView(std::make_shared<ButtonNode>(std::move(action), label.node(), ButtonRole::none, ""));
}

AnyView Button(std::string title, ButtonRole role, std::function<void()> action) {
  // The label is built from a copy, because the title itself is moved into the node below, where
  // an alert sheet reads it to build its own button.
  auto label = Text(title);
  return AnyView(std::make_shared<ButtonNode>(std::move(action), label.node(), role, std::move(title)));
}

AnyView Circle() { return AnyView(std::make_shared<CircleNode>()); }

// An unknown name is reported on stderr and yields an empty view, so the surrounding layout goes
// on without it.
AnyView Image(std::string systemName) {
  if (systemName == "display") return AnyView(std::make_shared<SymbolNode>(Symbol::display));
  if (systemName == "power") return AnyView(std::make_shared<SymbolNode>(Symbol::power));
  std::fprintf(stderr, "No symbol named '%s' found in system symbol set\n", systemName.c_str());
  return EmptyView();
}

}  // namespace SwiftUI
