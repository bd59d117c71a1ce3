// Stacks, spacers, dividers and the layout modifiers: SwiftUI's layout rules.
#pragma once

#include "view_node.h"

namespace SwiftUI {

// The platform's default spacing between stacked views and a spacer's default minimum
// length, in points.
constexpr double kDefaultSpacing = 8;
// A divider's thickness, in points.
constexpr double kDividerThickness = 1;

// VStack and HStack. The stack proposes to its children one at a time in the order of
// their flexibility (how much their size along the axis can vary), least flexible first;
// each gets an equal share of what the earlier ones left. As with layout priorities, the
// spacers come after every other child: the others share the space less the spacers'
// minimum lengths, and the spacers share what the others leave.
class StackNode final : public ViewNode {
 public:
  StackNode(Axis axis, Alignment alignment, std::optional<double> spacing, std::vector<AnyView> content);
  void resolve(const Environment& env, ResolveContext& context) override;
  CGSize sizeThatFits(const Proposal& proposal) override;
  void place(const CGRect& frame) override;
  void draw(cairo_t* cr) override;
  void children(std::vector<ViewNode*>& out) override;
  bool isEmpty() const override;

 private:
  // The children's sizes for `proposal`, in child order (empty children get zero).
  std::vector<CGSize> childSizes(const Proposal& proposal);
  std::vector<ViewNode*> visible() const;
  double totalSpacing() const;
  Axis axis_;
  Alignment alignment_;
  double spacing_;
  std::vector<std::shared_ptr<ViewNode>> children_;
};

class SpacerNode final : public ViewNode {
 public:
  explicit SpacerNode(std::optional<double> minLength) : minLength_(minLength.value_or(kDefaultSpacing)) {}
  CGSize sizeThatFits(const Proposal& proposal) override;
  bool isSpacer() const override { return true; }

 private:
  double minLength_;
};

class DividerNode final : public ViewNode {
 public:
  CGSize sizeThatFits(const Proposal& proposal) override;
  void draw(cairo_t* cr) override;
};

class EmptyNode final : public ViewNode {
 public:
  CGSize sizeThatFits(const Proposal&) override { return CGSize{}; }
  bool isEmpty() const override { return true; }
};

class PaddingNode final : public WrapperNode {
 public:
  PaddingNode(std::shared_ptr<ViewNode> child, EdgeSet edges, double length);
  CGSize sizeThatFits(const Proposal& proposal) override;
  void place(const CGRect& frame) override;

 private:
  double top_ = 0, leading_ = 0, bottom_ = 0, trailing_ = 0;
};

class FixedFrameNode final : public WrapperNode {
 public:
  FixedFrameNode(std::shared_ptr<ViewNode> child, std::optional<double> width, std::optional<double> height,
                 Alignment alignment)
      : WrapperNode(std::move(child)), width_(width), height_(height), alignment_(alignment) {}
  CGSize sizeThatFits(const Proposal& proposal) override;
  void place(const CGRect& frame) override;

 private:
  Proposal childProposal(const Proposal& proposal) const;
  std::optional<double> width_, height_;
  Alignment alignment_;
};

class FlexibleFrameNode final : public WrapperNode {
 public:
  FlexibleFrameNode(std::shared_ptr<ViewNode> child, const AnyView::Flexible& limits)
      : WrapperNode(std::move(child)), limits_(limits) {}
  CGSize sizeThatFits(const Proposal& proposal) override;
  void place(const CGRect& frame) override;

 private:
  Proposal childProposal(const Proposal& proposal) const;
  AnyView::Flexible limits_;
};

class FixedSizeNode final : public WrapperNode {
 public:
  FixedSizeNode(std::shared_ptr<ViewNode> child, bool horizontal, bool vertical)
      : WrapperNode(std::move(child)), horizontal_(horizontal), vertical_(vertical) {}
  CGSize sizeThatFits(const Proposal& proposal) override;
  void place(const CGRect& frame) override;

 private:
  Proposal childProposal(const Proposal& proposal) const;
  bool horizontal_, vertical_;
};

class BackgroundNode final : public WrapperNode {
 public:
  BackgroundNode(std::shared_ptr<ViewNode> child, const Color& color) : WrapperNode(std::move(child)), color_(color) {}
  void draw(cairo_t* cr) override;

 private:
  Color color_;
};

class ClipNode final : public WrapperNode {
 public:
  ClipNode(std::shared_ptr<ViewNode> child, const RoundedRectangle& shape) : WrapperNode(std::move(child)), shape_(shape) {}
  void draw(cairo_t* cr) override;

 private:
  RoundedRectangle shape_;
};

// Places a child of `size` inside `frame` by `alignment`.
CGRect align(const CGSize& size, const CGRect& frame, const Alignment& alignment);

}  // namespace SwiftUI
