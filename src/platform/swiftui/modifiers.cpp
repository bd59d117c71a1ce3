// AnyView's modifiers, the environment they set, custom views and the per-evaluation
// context that State and EnvironmentObject read.
#include <cstdio>
#include <cstdlib>

#include "layout_nodes.h"
#include "view_node.h"

namespace SwiftUI {

namespace {

// The evaluation under way on this thread (the main thread): set while a custom view's body
// runs.
struct Evaluation {
  // Held weakly, so an evaluation under way does not by itself keep the invalidator alive; whoever
  // receives it must lock it and cope with null.
  std::weak_ptr<detail::Invalidator> invalidator;
  // Borrowed from the caller of resolve, not copied, so it is valid only while that call is
  // running.
  const Environment* environment = nullptr;
};
// Null outside a body; the lookups in detail below test for that before reading it.
thread_local Evaluation* current_evaluation = nullptr;

// Makes an evaluation current for the lifetime of a block. The previous pointer is put back on
// exit, even when the body throws, so scopes may nest but must end in reverse order.
class EvaluationScope {
 public:
  EvaluationScope(const Environment& env, const ResolveContext& context)
      : saved_(current_evaluation), evaluation_{context.invalidator, &env} {
    current_evaluation = &evaluation_;
  }
  ~EvaluationScope() { current_evaluation = saved_; }

 private:
  Evaluation* saved_;
  Evaluation evaluation_;
};

// A custom view: its body is evaluated anew at every resolve.
class CustomNode final : public ViewNode {
 public:
  explicit CustomNode(std::function<AnyView()> body) : body_(std::move(body)) {}
  void resolve(const Environment& env, ResolveContext& context) override {
    env_ = env;
    {
      // The inner block ends the scope before the content is resolved. The body can therefore read
      // this node's environment, while a custom view further down opens its own scope with the
      // environment that reached it, including changes made by modifiers in between.
      EvaluationScope scope(env, context);
      // Replaces the previous content and drops this node's hold on it, so raw node pointers
      // gathered from the old tree must not be used after a new resolve.
      content_ = body_().node();
    }
    content_->resolveTree(env, context);
  }
  // Content exists only after the first resolve, so measuring, placing and drawing must follow it;
  // they use the pointer unchecked.
  CGSize sizeThatFits(const Proposal& proposal) override { return content_->measure(proposal); }
  void place(const CGRect& frame) override {
    frame_ = frame;
    content_->place(frame);
  }
  void draw(cairo_t* cr) override { content_->draw(cr); }
  void children(std::vector<ViewNode*>& out) override { out.push_back(content_.get()); }
  // Before the first resolve there is no content, and the node reports itself as neither empty nor
  // a spacer.
  bool isEmpty() const override { return content_ && content_->isEmpty(); }
  bool isSpacer() const override { return content_ && content_->isSpacer(); }

 private:
  std::function<AnyView()> body_;
  std::shared_ptr<ViewNode> content_;
};

// Sets part of the environment for its child.
class EnvironmentNode final : public WrapperNode {
 public:
  EnvironmentNode(std::shared_ptr<ViewNode> child, std::function<void(Environment&)> change)
      : WrapperNode(std::move(child)), change_(std::move(change)) {}

 protected:
  Environment childEnvironment(const Environment& env) const override {
    // Works on a copy, so the change reaches this child's subtree and leaves siblings and
    // ancestors alone. With nested modifiers the outer change is applied first and the inner one
    // overwrites it: of two nested fonts, the inner one holds.
    Environment changed = env;
    change_(changed);
    return changed;
  }

 private:
  std::function<void(Environment&)> change_;
};

// Publishes an object to its subtree under a type key, and also records it in the context's
// observed list on every resolve.
class EnvironmentObjectNode final : public WrapperNode {
 public:
  EnvironmentObjectNode(std::shared_ptr<ViewNode> child, std::type_index type, std::shared_ptr<ObservableObject> object)
      : WrapperNode(std::move(child)), type_(type), object_(std::move(object)) {}
  void resolve(const Environment& env, ResolveContext& context) override {
    context.observed.push_back(object_);
    WrapperNode::resolve(env, context);
  }

 protected:
  Environment childEnvironment(const Environment& env) const override {
    Environment changed = env;
    // Lookup stops at the first match, so order decides. With A set outside and B of the same type
    // inside, the list is B, A and a view below both gets B.
    changed.objects.insert(changed.objects.begin(), {type_, object_});  // the nearest wins
    return changed;
  }

 private:
  std::type_index type_;
  std::shared_ptr<ObservableObject> object_;
};

// The change is stored in the node and run again at each resolve, long after the modifier has
// returned, so the lambdas passed here must capture by value.
AnyView withEnvironment(const AnyView& view, std::function<void(Environment&)> change) {
  return AnyView(std::make_shared<EnvironmentNode>(view.node(), std::move(change)));
}

}  // namespace

// Compares the exact type key: an object registered under a derived type is not found by asking
// for its base.
std::shared_ptr<ObservableObject> Environment::object(std::type_index type) const {
  for (const auto& [t, object] : objects) {
    if (t == type) return object;
  }
  return nullptr;
}

void ViewNode::resolve(const Environment& env, ResolveContext& context) {
  (void)context;
  env_ = env;
}

// The wrapper keeps the environment it was given; only the child sees the result of
// childEnvironment.
void WrapperNode::resolve(const Environment& env, ResolveContext& context) {
  env_ = env;
  child_->resolveTree(childEnvironment(env), context);
}

void AlertNode::resolve(const Environment& env, ResolveContext& context) {
  // The child goes first, so alerts presented deeper in the tree come before this one in the list.
  WrapperNode::resolve(env, context);
  // The binding is read only here, so a change to it affects the list at the next resolve. The
  // list holds a plain pointer, good only while this node lives.
  if (isPresented_.get()) context.alerts.push_back(this);
}

namespace detail {

// Outside a body the result is an empty weak pointer, whose lock gives null.
std::weak_ptr<Invalidator> currentInvalidator() {
  return current_evaluation ? current_evaluation->invalidator : std::weak_ptr<Invalidator>{};
}

// Null means either that no body is running or that no ancestor supplied the type; the caller
// cannot tell which.
std::shared_ptr<ObservableObject> currentEnvironmentObject(std::type_index type) {
  if (!current_evaluation || !current_evaluation->environment) return nullptr;
  return current_evaluation->environment->object(type);
}

void missingEnvironmentObject(const char* typeName) {
  std::fprintf(stderr,
               "SwiftUI: no ObservableObject of type %s found; a View.environmentObject(_:) for it "
               "may be missing as an ancestor of this view\n",
               typeName);
  // Ends the process, so control never returns to the caller.
  std::abort();
}

}  // namespace detail

// Only stores the body; it first runs when the node is resolved.
std::shared_ptr<ViewNode> AnyView::makeCustom(std::function<AnyView()> body) {
  return std::make_shared<CustomNode>(std::move(body));
}

AnyView AnyView::withEnvironmentObject(std::type_index type, std::shared_ptr<ObservableObject> object) const {
  return AnyView(std::make_shared<EnvironmentObjectNode>(node_, type, std::move(object)));
}

AnyView AnyView::font(const Font& font) const {
  // A weight set around the font still applies to it, as Text.font(_:).fontWeight(_:) does.
  return withEnvironment(*this, [font](Environment& env) { env.font = font; });
}
// Weight has its own environment field, so setting it leaves the font untouched and the reverse.
AnyView AnyView::fontWeight(Font::Weight weight) const {
  return withEnvironment(*this, [weight](Environment& env) { env.weight = weight; });
}
AnyView AnyView::foregroundColor(const Color& color) const {
  return withEnvironment(*this, [color](Environment& env) { env.foreground = color; });
}
// An empty value lifts a limit set further out, leaving only the proposed height to restrict the
// lines. Zero or less still shows one line, because TextLines raises the limit to one.
AnyView AnyView::lineLimit(std::optional<int> lines) const {
  return withEnvironment(*this, [lines](Environment& env) { env.lineLimit = lines; });
}
AnyView AnyView::controlSize(ControlSize size) const {
  return withEnvironment(*this, [size](Environment& env) { env.controlSize = size; });
}
AnyView AnyView::toggleStyle(ToggleStyle style) const {
  return withEnvironment(*this, [style](Environment& env) { env.toggleStyle = style; });
}
AnyView AnyView::buttonStyle(ButtonStyle style) const {
  return withEnvironment(*this, [style](Environment& env) { env.buttonStyle = style; });
}
// Can only switch hiding on; a view inside cannot undo it with this modifier.
AnyView AnyView::labelsHidden() const {
  return withEnvironment(*this, [](Environment& env) { env.labelsHidden = true; });
}

AnyView AnyView::accessibilityIdentifier(std::string identifier) const {
  return AnyView(std::make_shared<IdentifierNode>(node_, std::move(identifier)));
}

// The alert node is built whether or not it is presented; the binding is consulted at resolve.
AnyView AnyView::alert(std::string title, Binding<bool> isPresented, std::vector<AnyView> actions,
                       std::optional<AnyView> message) const {
  return AnyView(std::make_shared<AlertNode>(node_, std::move(title), std::move(isPresented), std::move(actions),
                                             std::move(message)));
}

AnyView AnyView::padding(EdgeSet edges, double length) const {
  return AnyView(std::make_shared<PaddingNode>(node_, edges, length));
}
AnyView AnyView::frame(std::optional<double> width, std::optional<double> height, Alignment alignment) const {
  return AnyView(std::make_shared<FixedFrameNode>(node_, width, height, alignment));
}
AnyView AnyView::frame(const Flexible& flexible) const {
  return AnyView(std::make_shared<FlexibleFrameNode>(node_, flexible));
}
AnyView AnyView::fixedSize(bool horizontal, bool vertical) const {
  return AnyView(std::make_shared<FixedSizeNode>(node_, horizontal, vertical));
}
// Wraps the view as it stands, so order matters: padding applied before the background is
// coloured, padding applied after it is not.
AnyView AnyView::background(const Color& color) const {
  return AnyView(std::make_shared<BackgroundNode>(node_, color));
}
AnyView AnyView::clipShape(const RoundedRectangle& shape) const {
  return AnyView(std::make_shared<ClipNode>(node_, shape));
}
// Sets the same field as foregroundColor, so the inner of the two wins, and text inside takes the
// colour too.
AnyView AnyView::fill(const Color& color) const {
  return withEnvironment(*this, [color](Environment& env) { env.foreground = color; });
}

}  // namespace SwiftUI
