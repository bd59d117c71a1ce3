/*
 * Sizes, places and draws the container views: stacks, spacers, dividers, padding, frames,
 * backgrounds and clips. Layout runs in two passes: a parent measures a child with a proposal, in
 * which a missing length means the child's ideal one, and later places it in a final frame.
 * Containers measure again while placing, since the frame may differ from what they asked for.
 * Resolving comes before both, because it hands down the stack axis that spacers and dividers
 * read. Drawing then relies on the placed frames alone.
 */
#include "layout_nodes.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "simmac/cairo_shapes.h"

namespace SwiftUI {

namespace {

// These helpers name lengths by their relation to the stack's axis, so one piece of stack code
// serves both directions; make turns such a pair back into width and height.
double along(const CGSize& size, Axis axis) { return axis == Axis::horizontal ? size.width : size.height; }
double across(const CGSize& size, Axis axis) { return axis == Axis::horizontal ? size.height : size.width; }
std::optional<double> along(const Proposal& p, Axis axis) { return axis == Axis::horizontal ? p.width : p.height; }
std::optional<double> across(const Proposal& p, Axis axis) { return axis == Axis::horizontal ? p.height : p.width; }
Proposal make(Axis axis, std::optional<double> main, std::optional<double> cross) {
  return axis == Axis::horizontal ? Proposal{main, cross} : Proposal{cross, main};
}

// A missing length stays missing, and a length smaller than the inset becomes 0, not negative.
std::optional<double> inset(std::optional<double> length, double by) {
  if (!length) return length;
  return std::max(0.0, *length - by);
}

}  // namespace

// Only the position is computed; the size is kept even if it exceeds the frame. A 120 wide child
// centred in a 100 wide frame at 0 starts at -10 and sticks out equally on both sides.
CGRect align(const CGSize& size, const CGRect& frame, const Alignment& alignment) {
  double x = frame.origin.x, y = frame.origin.y;
  switch (alignment.horizontal) {
    case HorizontalAlignment::leading: break;
    case HorizontalAlignment::center: x += (frame.size.width - size.width) / 2; break;
    case HorizontalAlignment::trailing: x += frame.size.width - size.width; break;
  }
  switch (alignment.vertical) {
    case VerticalAlignment::top: break;
    case VerticalAlignment::center: y += (frame.size.height - size.height) / 2; break;
    case VerticalAlignment::bottom: y += frame.size.height - size.height; break;
  }
  return CGRect{{x, y}, size};
}

// --- stacks ------------------------------------------------------------------------------------

StackNode::StackNode(Axis axis, Alignment alignment, std::optional<double> spacing, std::vector<AnyView> content)
    : axis_(axis), alignment_(alignment), spacing_(spacing.value_or(kDefaultSpacing)) {
  for (auto& view : content) children_.push_back(view.node());
}

void StackNode::resolve(const Environment& env, ResolveContext& context) {
  env_ = env;
  Environment childEnv = env;
  // Children see the nearest stack's axis, which replaces that of any stack further out.
  childEnv.stackAxis = axis_;
  for (auto& child : children_) child->resolveTree(childEnv, context);
}

// Empty children take neither room nor spacing. Sizes are matched to these nodes by index, so
// every method must go through this same filter.
std::vector<ViewNode*> StackNode::visible() const {
  std::vector<ViewNode*> out;
  for (const auto& child : children_) {
    if (!child->isEmpty()) out.push_back(child.get());
  }
  return out;
}

// A stack with nothing to show counts as empty itself, so an outer stack leaves no gap for it.
bool StackNode::isEmpty() const { return visible().empty(); }

// Gaps lie only between children: three at spacing 8 need 16, one needs none.
double StackNode::totalSpacing() const {
  size_t n = visible().size();
  return n > 1 ? spacing_ * static_cast<double>(n - 1) : 0;
}

// Shares the length along the axis among the visible children; the result has their order. For 200
// points, spacing 8, fixed children of 40 and 60 and a spacer, 184 remain after the gaps; the
// fixed ones take 100 and the spacer gets the other 84.
std::vector<CGSize> StackNode::childSizes(const Proposal& proposal) {
  std::vector<ViewNode*> shown = visible();
  std::vector<CGSize> sizes(shown.size());
  std::optional<double> main = along(proposal, axis_);
  std::optional<double> cross = across(proposal, axis_);
  if (!main) {
    // Unspecified: every child at its ideal size.
    for (size_t i = 0; i < shown.size(); ++i) sizes[i] = shown[i]->measure(make(axis_, std::nullopt, cross));
    return sizes;
  }
  std::vector<double> smallest(shown.size()), flexibility(shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    // Offers of zero and of infinity reveal a child's shortest and longest length; the difference
    // tells how well it can adapt, and is infinite for one that takes any length.
    smallest[i] = along(shown[i]->measure(make(axis_, 0.0, cross)), axis_);
    double largest = along(shown[i]->measure(make(axis_, infinity, cross)), axis_);
    flexibility[i] = largest - smallest[i];
  }
  double remaining = *main - totalSpacing();
  // Spacers go second, so they receive only what the content leaves.
  for (bool spacers : {false, true}) {
    // The group's children, least flexible first (ties keep their order).
    std::vector<size_t> order;
    double reserved = 0;  // the minimum lengths of the group after this one
    for (size_t i = 0; i < shown.size(); ++i) {
      if (shown[i]->isSpacer() == spacers) {
        order.push_back(i);
      } else if (!spacers) {
        // In the first pass the spacers' minimum lengths are held back, so that content cannot use
        // them up. The second pass reserves nothing.
        reserved += smallest[i];
      }
    }
    // Rigid children first: what they leave of their share goes to those after them. With 100
    // points for a fixed child of 20 and a flexible one, the first is offered 50 and takes 20, and
    // the second is offered 80.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return flexibility[a] < flexibility[b]; });
    double available = remaining - reserved;
    size_t left = order.size();
    for (size_t i : order) {
      // If the room has run out the offer is 0, yet a child may still answer with more, and the
      // stack then grows beyond its proposal.
      double share = std::max(0.0, available / static_cast<double>(left));
      sizes[i] = shown[i]->measure(make(axis_, share, cross));
      available -= along(sizes[i], axis_);
      remaining -= along(sizes[i], axis_);
      --left;
    }
  }
  return sizes;
}

// The lengths add up along the axis, while the widest or tallest child sets the size across it.
CGSize StackNode::sizeThatFits(const Proposal& proposal) {
  std::vector<CGSize> sizes = childSizes(proposal);
  double main = totalSpacing(), cross = 0;
  for (const auto& size : sizes) {
    main += along(size, axis_);
    cross = std::max(cross, across(size, axis_));
  }
  return axis_ == Axis::horizontal ? CGSize{main, cross} : CGSize{cross, main};
}

void StackNode::place(const CGRect& frame) {
  frame_ = frame;
  std::vector<ViewNode*> shown = visible();
  // The room is shared out afresh for the final frame, whose length may not be the one measured
  // earlier.
  std::vector<CGSize> sizes = childSizes(Proposal{frame.size.width, frame.size.height});
  double position = axis_ == Axis::horizontal ? frame.origin.x : frame.origin.y;
  for (size_t i = 0; i < shown.size(); ++i) {
    const CGSize& size = sizes[i];
    CGRect slot;
    if (axis_ == Axis::horizontal) {
      // The slot is as long as the child along the axis and as large as the frame across it, so
      // only the cross part of the alignment has an effect.
      slot = align(size, CGRect{{position, frame.origin.y}, {size.width, frame.size.height}},
                   Alignment{HorizontalAlignment::leading, alignment_.vertical});
    } else {
      slot = align(size, CGRect{{frame.origin.x, position}, {frame.size.width, size.height}},
                   Alignment{alignment_.horizontal, VerticalAlignment::top});
    }
    shown[i]->place(slot);
    position += along(size, axis_) + spacing_;
  }
}

void StackNode::draw(cairo_t* cr) {
  for (ViewNode* child : visible()) child->draw(cr);
}

void StackNode::children(std::vector<ViewNode*>& out) {
  for (ViewNode* child : visible()) out.push_back(child);
}

// --- spacers and dividers ------------------------------------------------------------------------

CGSize SpacerNode::sizeThatFits(const Proposal& proposal) {
  // Without a proposal a spacer shrinks to its minimum; with one it takes all of it, but never
  // less than the minimum.
  auto flexible = [&](std::optional<double> length) { return length ? std::max(minLength_, *length) : minLength_; };
  switch (env_.stackAxis) {
    // The zero height keeps a spacer from making its row taller; the vertical case does the same
    // for width.
    case Axis::horizontal: return CGSize{flexible(proposal.width), 0};
    case Axis::vertical: return CGSize{0, flexible(proposal.height)};
    case Axis::none: break;
  }
  return CGSize{flexible(proposal.width), flexible(proposal.height)};
}

CGSize DividerNode::sizeThatFits(const Proposal& proposal) {
  // Across the enclosing stack: a horizontal line in a vertical stack (and outside stacks),
  // a vertical one in a horizontal stack. It takes the length proposed to it.
  if (env_.stackAxis == Axis::horizontal) return CGSize{kDividerThickness, proposal.height.value_or(0)};
  return CGSize{proposal.width.value_or(0), kDividerThickness};
}

void DividerNode::draw(cairo_t* cr) {
  setSourceColor(cr, Color::separator);
  cairo_rectangle(cr, frame_.origin.x, frame_.origin.y, frame_.size.width, frame_.size.height);
  cairo_fill(cr);
}

// --- padding ----------------------------------------------------------------------------------

PaddingNode::PaddingNode(std::shared_ptr<ViewNode> child, EdgeSet edges, double length) : WrapperNode(std::move(child)) {
  // An edge set may name several edges, so each is tested by itself and all those named get the
  // same length.
  if (edges & Edge::top) top_ = length;
  if (edges & Edge::leading) leading_ = length;
  if (edges & Edge::bottom) bottom_ = length;
  if (edges & Edge::trailing) trailing_ = length;
}

// With 16 on all sides and 260 proposed, the child is offered 228, and 32 is added to whatever it
// answers.
CGSize PaddingNode::sizeThatFits(const Proposal& proposal) {
  CGSize inner = child_->measure(Proposal{inset(proposal.width, leading_ + trailing_),
                                               inset(proposal.height, top_ + bottom_)});
  return CGSize{inner.width + leading_ + trailing_, inner.height + top_ + bottom_};
}

void PaddingNode::place(const CGRect& frame) {
  frame_ = frame;
  child_->place(CGRect{{frame.origin.x + leading_, frame.origin.y + top_},
                       {std::max(0.0, frame.size.width - leading_ - trailing_),
                        std::max(0.0, frame.size.height - top_ - bottom_)}});
}

// --- frames -----------------------------------------------------------------------------------

Proposal FixedFrameNode::childProposal(const Proposal& proposal) const {
  // A fixed length replaces the proposed one, and a side that is not fixed passes the proposal
  // through.
  return Proposal{width_ ? width_ : proposal.width, height_ ? height_ : proposal.height};
}

CGSize FixedFrameNode::sizeThatFits(const Proposal& proposal) {
  // With both sides fixed the child has no say in the size, so it need not be measured.
  if (width_ && height_) return CGSize{*width_, *height_};
  CGSize child = child_->measure(childProposal(proposal));
  return CGSize{width_.value_or(child.width), height_.value_or(child.height)};
}

void FixedFrameNode::place(const CGRect& frame) {
  frame_ = frame;
  Proposal proposal = childProposal(Proposal{frame.size.width, frame.size.height});
  // The child keeps its own size and is only aligned, so one that is larger than the frame sticks
  // out.
  child_->place(align(child_->measure(proposal), frame, alignment_));
}

Proposal FlexibleFrameNode::childProposal(const Proposal& proposal) const {
  // The minimum is applied last and so wins if it exceeds the maximum. An infinite maximum leaves
  // the proposal unchanged, and a missing proposal stays missing.
  auto clamp = [](std::optional<double> length, std::optional<double> min, std::optional<double> max) {
    if (!length) return length;
    double value = *length;
    if (max) value = std::min(value, *max);
    if (min) value = std::max(value, *min);
    return std::optional<double>(value);
  };
  return Proposal{clamp(proposal.width, limits_.minWidth, limits_.maxWidth),
                  clamp(proposal.height, limits_.minHeight, limits_.maxHeight)};
}

CGSize FlexibleFrameNode::sizeThatFits(const Proposal& proposal) {
  CGSize child = child_->measure(childProposal(proposal));
  // Per dimension, as SwiftUI documents frame(minWidth:idealWidth:maxWidth:...): without
  // limits the child's size; with both the proposal clamped to them; with a minimum a
  // proposal below the child's size clamped to it; with a maximum a proposal above the
  // child's size clamped to it; otherwise the child's size.
  auto choose = [](double childLength, std::optional<double> proposed, std::optional<double> min,
                   std::optional<double> max) {
    // With only an infinite maximum, a child of 80 offered 300 becomes 300, but offered 50 it
    // stays 80. With only a minimum of 100, the same child offered 60 becomes 100.
    if (!min && !max) return childLength;
    double p = proposed.value_or(childLength);
    // std::clamp needs its lower bound not to exceed the upper one, so the upper is raised to the
    // minimum if the limits are crossed.
    if (min && max) return std::clamp(p, *min, std::max(*min, *max));
    if (min && p < childLength) return std::max(p, *min);
    if (max && p > childLength) return std::min(p, *max);
    double value = childLength;
    if (min) value = std::max(value, *min);
    if (max) value = std::min(value, *max);
    return value;
  };
  return CGSize{choose(child.width, proposal.width, limits_.minWidth, limits_.maxWidth),
                choose(child.height, proposal.height, limits_.minHeight, limits_.maxHeight)};
}

void FlexibleFrameNode::place(const CGRect& frame) {
  frame_ = frame;
  CGSize child = child_->measure(childProposal(Proposal{frame.size.width, frame.size.height}));
  child_->place(align(child, frame, limits_.alignment));
}

Proposal FixedSizeNode::childProposal(const Proposal& proposal) const {
  // Dropping the proposal on a side makes the child take its ideal length there, however little
  // room there is.
  return Proposal{horizontal_ ? std::nullopt : proposal.width, vertical_ ? std::nullopt : proposal.height};
}

CGSize FixedSizeNode::sizeThatFits(const Proposal& proposal) { return child_->measure(childProposal(proposal)); }

void FixedSizeNode::place(const CGRect& frame) {
  frame_ = frame;
  CGSize child = child_->measure(childProposal(Proposal{frame.size.width, frame.size.height}));
  // The child may be larger than the frame; it then overflows evenly around the centre.
  child_->place(align(child, frame, Alignment::center));
}

// --- drawing modifiers --------------------------------------------------------------------------

void BackgroundNode::draw(cairo_t* cr) {
  // Painted before the child, which would otherwise be covered.
  setSourceColor(cr, color_);
  cairo_rectangle(cr, frame_.origin.x, frame_.origin.y, frame_.size.width, frame_.size.height);
  cairo_fill(cr);
  child_->draw(cr);
}

void ClipNode::draw(cairo_t* cr) {
  // The saved state ends the clip after the child is drawn, so nodes that follow are not cut. Only
  // drawing is clipped; the child's frame stays whole, and clicks are tested against frames.
  cairo_save(cr);
  roundedRectanglePath(cr, frame_, shape_.cornerRadius, shape_.style);
  cairo_clip(cr);
  child_->draw(cr);
  cairo_restore(cr);
}

void setSourceColor(cairo_t* cr, const Color& color) {
  cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
}

// Only builds the path; the caller fills, strokes or clips it. The radius is limited to half the
// shorter side, so a large one gives rounded ends, and a radius of 0 gives a plain rectangle.
void roundedRectanglePath(cairo_t* cr, const CGRect& rect, double radius, RoundedCornerStyle style) {
  double x = rect.origin.x, y = rect.origin.y, w = rect.size.width, h = rect.size.height;
  double r = std::min({radius, w / 2, h / 2});
  // Starts apart from any current point, so no line joins this shape to what was drawn before.
  cairo_new_sub_path(cr);
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  if (style == RoundedCornerStyle::circular) {
    simmac::rounded_rect_path(cr, x, y, w, h, r);
    return;
  }
  // Continuous corners: the curve leaves the straight edge about 1.5 radii from the corner
  // and bends more gently than a quarter circle (one cubic per corner).
  double e = std::min({r * 1.528, w / 2, h / 2});
  // For radius 10 in a large rectangle, e is 15.28 and k about 5.5. The limit of half a side on e
  // keeps the curves of neighbouring corners from overlapping.
  double k = e * 0.36;  // distance of the control points from the corner
  cairo_move_to(cr, x + e, y);
  cairo_line_to(cr, x + w - e, y);
  cairo_curve_to(cr, x + w - k, y, x + w, y + k, x + w, y + e);
  cairo_line_to(cr, x + w, y + h - e);
  cairo_curve_to(cr, x + w, y + h - k, x + w - k, y + h, x + w - e, y + h);
  cairo_line_to(cr, x + e, y + h);
  cairo_curve_to(cr, x + k, y + h, x, y + h - k, x, y + h - e);
  cairo_line_to(cr, x, y + e);
  cairo_curve_to(cr, x, y + k, x + k, y, x + e, y);
  cairo_close_path(cr);
}

// --- factories ----------------------------------------------------------------------------------

AnyView VStack(HorizontalAlignment alignment, std::optional<double> spacing, std::vector<AnyView> content) {
  // The vertical part only fills the pair: placing replaces the alignment along the stack's own
  // axis. HStack does the same with the horizontal part.
  return AnyView(std::make_shared<StackNode>(Axis::vertical, Alignment{alignment, VerticalAlignment::center}, spacing,
                                             std::move(content)));
}
AnyView VStack(std::vector<AnyView> content) {
  return VStack(HorizontalAlignment::center, std::nullopt, std::move(content));
}
AnyView HStack(VerticalAlignment alignment, std::optional<double> spacing, std::vector<AnyView> content) {
  return AnyView(std::make_shared<StackNode>(Axis::horizontal, Alignment{HorizontalAlignment::center, alignment},
                                             spacing, std::move(content)));
}
AnyView HStack(std::vector<AnyView> content) {
  return HStack(VerticalAlignment::center, std::nullopt, std::move(content));
}
AnyView Spacer(std::optional<double> minLength) { return AnyView(std::make_shared<SpacerNode>(minLength)); }
AnyView Divider() { return AnyView(std::make_shared<DividerNode>()); }
AnyView EmptyView() { return AnyView(std::make_shared<EmptyNode>()); }

}  // namespace SwiftUI
