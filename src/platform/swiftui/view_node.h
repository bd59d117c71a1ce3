// The nodes of the declarative view layer: what an AnyView holds. One evaluation of a root
// view builds a fresh tree (custom views' bodies are evaluated during `resolve`), which is
// then measured (`sizeThatFits`), placed (`place`) and drawn (`draw`), all on the main
// thread.
#pragma once

#include <SwiftUI/SwiftUI.h>

#include <cairo.h>

#include "text_engine.h"

#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace SwiftUI {

// A parent's proposal: an unset dimension asks for the child's ideal size; infinity asks for
// its largest.
struct Proposal {
  std::optional<double> width, height;
};

enum class Axis { none, horizontal, vertical };

// What a view inherits from its ancestors.
struct Environment {
  Font font = Font::body;
  std::optional<Font::Weight> weight;  // fontWeight, over the font's own
  Color foreground = Color::primary;
  std::optional<int> lineLimit;
  ControlSize controlSize = ControlSize::regular;
  ToggleStyle toggleStyle = ToggleStyle::automatic;
  ButtonStyle buttonStyle = ButtonStyle::automatic;
  bool labelsHidden = false;
  Axis stackAxis = Axis::none;  // the axis of the stack a view is a direct child of
  std::vector<std::pair<std::type_index, std::shared_ptr<ObservableObject>>> objects;

  Font effectiveFont() const { return weight ? font.withWeight(*weight) : font; }
  std::shared_ptr<ObservableObject> object(std::type_index type) const;
};

class ControlNode;
class AlertNode;

// What one evaluation collects beside the tree.
struct ResolveContext {
  std::weak_ptr<detail::Invalidator> invalidator;
  std::vector<std::shared_ptr<ObservableObject>> observed;  // objects placed in the environment
  std::vector<AlertNode*> alerts;                           // alerts whose binding is true
};

class ViewNode {
 public:
  virtual ~ViewNode() = default;

  // Takes the inherited environment and evaluates custom views below: `resolve` of this node
  // after forgetting the sizes measured for the last evaluation. Called once per evaluation,
  // before any measuring.
  void resolveTree(const Environment& env, ResolveContext& context) {
    measured_.clear();
    resolve(env, context);
  }
  // The size this view chooses for `proposal`, remembered per proposal until the next
  // evaluation (a stack asks its children several times, at every level).
  CGSize measure(const Proposal& proposal) {
    for (const auto& [asked, size] : measured_) {
      if (asked.width == proposal.width && asked.height == proposal.height) return size;
    }
    CGSize size = sizeThatFits(proposal);
    measured_.emplace_back(proposal, size);
    return size;
  }
  // Places the view (and its children) in `frame`, a size it chose for some proposal.
  virtual void place(const CGRect& frame) { frame_ = frame; }
  virtual void draw(cairo_t* cr) { (void)cr; }
  // The children in drawing order (for searches and hit-testing).
  virtual void children(std::vector<ViewNode*>& out) { (void)out; }
  // An empty view takes no place in a stack (no spacing either).
  virtual bool isEmpty() const { return false; }
  // A spacer (possibly under modifiers that only mark it): a stack gives it space last.
  virtual bool isSpacer() const { return false; }
  virtual ControlNode* asControl() { return nullptr; }

  const CGRect& frame() const { return frame_; }
  const Environment& environment() const { return env_; }

 protected:
  virtual void resolve(const Environment& env, ResolveContext& context);
  // The size this view chooses for `proposal`: a function of the proposal and what resolve
  // set, never of earlier calls. Called through `measure`.
  virtual CGSize sizeThatFits(const Proposal& proposal) = 0;

  Environment env_;
  CGRect frame_{};

 private:
  std::vector<std::pair<Proposal, CGSize>> measured_;
};

// A node with one child that it measures, places and draws as its own (modifiers that
// change only the environment or add a mark).
class WrapperNode : public ViewNode {
 public:
  explicit WrapperNode(std::shared_ptr<ViewNode> child) : child_(std::move(child)) {}
  void resolve(const Environment& env, ResolveContext& context) override;
  CGSize sizeThatFits(const Proposal& proposal) override { return child_->measure(proposal); }
  void place(const CGRect& frame) override {
    frame_ = frame;
    child_->place(frame);
  }
  void draw(cairo_t* cr) override { child_->draw(cr); }
  void children(std::vector<ViewNode*>& out) override { out.push_back(child_.get()); }
  bool isEmpty() const override { return child_->isEmpty(); }
  bool isSpacer() const override { return child_->isSpacer(); }

 protected:
  // The environment the child inherits; the default passes it on unchanged.
  virtual Environment childEnvironment(const Environment& env) const { return env; }
  std::shared_ptr<ViewNode> child_;
};

// A view that answers a click: toggles and buttons.
class ControlNode : public ViewNode {
 public:
  virtual void activate() = 0;
};

class IdentifierNode final : public WrapperNode {
 public:
  IdentifierNode(std::shared_ptr<ViewNode> child, std::string identifier)
      : WrapperNode(std::move(child)), identifier_(std::move(identifier)) {}
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

class AlertNode final : public WrapperNode {
 public:
  AlertNode(std::shared_ptr<ViewNode> child, std::string title, Binding<bool> isPresented,
            std::vector<AnyView> actions, std::optional<AnyView> message)
      : WrapperNode(std::move(child)), title_(std::move(title)), isPresented_(std::move(isPresented)),
        actions_(std::move(actions)), message_(std::move(message)) {}
  void resolve(const Environment& env, ResolveContext& context) override;

  const std::string& title() const { return title_; }
  const Binding<bool>& isPresented() const { return isPresented_; }
  const std::vector<AnyView>& actions() const { return actions_; }
  const std::optional<AnyView>& message() const { return message_; }

 private:
  std::string title_;
  Binding<bool> isPresented_;
  std::vector<AnyView> actions_;
  std::optional<AnyView> message_;
};

// Text: measured and drawn with Pango (text_node.cpp).
class TextNode final : public ViewNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  ~TextNode() override;
  CGSize sizeThatFits(const Proposal& proposal) override;
  void place(const CGRect& frame) override;
  void draw(cairo_t* cr) override;

  const std::string& text() const { return text_; }
  // The lines as placed, a cut last line ending in "…".
  std::vector<std::string> placedLines() const;

 private:
  std::string text_;
  std::unique_ptr<TextLines> placed_;  // the lines as last placed
};

// A button's data that the alert sheet reads back.
class ButtonNode final : public ControlNode {
 public:
  ButtonNode(std::function<void()> action, std::shared_ptr<ViewNode> label, ButtonRole role, std::string title)
      : action_(std::move(action)), label_(std::move(label)), role_(role), title_(std::move(title)) {}
  void resolve(const Environment& env, ResolveContext& context) override;
  CGSize sizeThatFits(const Proposal& proposal) override;
  void place(const CGRect& frame) override;
  void draw(cairo_t* cr) override;
  void children(std::vector<ViewNode*>& out) override { out.push_back(label_.get()); }
  ControlNode* asControl() override { return this; }
  void activate() override;

  ButtonRole role() const { return role_; }
  const std::string& title() const { return title_; }  // "" for a button with a label view
  const std::function<void()>& action() const { return action_; }

 private:
  struct Metrics {
    double horizontalPadding, minHeight, cornerRadius;
  };
  Metrics metrics() const;
  std::function<void()> action_;
  std::shared_ptr<ViewNode> label_;
  ButtonRole role_;
  std::string title_;
};

// Draws a rounded rectangle path (continuous corners approximated by a superellipse-like
// curve that starts further from the corner than a circular arc).
void roundedRectanglePath(cairo_t* cr, const CGRect& rect, double radius, RoundedCornerStyle style);
void setSourceColor(cairo_t* cr, const Color& color);

}  // namespace SwiftUI
