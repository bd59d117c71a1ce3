// HostingView: evaluates a root view, lays it out at the view's size, draws it with a
// presented alert as a sheet over it, and hit-tests clicks.
#include <dispatch/dispatch.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "simmac/across_processes.h"
#include "simmac/window_server.h"

#include "layout_nodes.h"
#include "view_node.h"

namespace SwiftUI {

namespace {

// Hosts a tree of view nodes through one core object: evaluation resolves the tree and rebuilds
// the alert sheet, layout measures and places both, and drawing, clicks and lookups use the placed
// frames. The view's methods that need frames run layout first, and layout evaluates first when
// something was invalidated. Invalidation only sets atomic flags and queues a turn on the main
// queue; the remaining state has no lock and belongs to the main thread.
constexpr double kSheetMargin = 12;        // between an alert sheet and the view's edges
constexpr double kSheetWidth = 260;        // an alert sheet's width when the view is wide enough
const Color kSheetBackground{0.965, 0.965, 0.965, 1};
const Color kSheetDimming = Color::black.opacity(0.12);

bool contains(const CGRect& r, const CGPoint& p) {
  // Minimum edges inside, maximum edges outside.
  return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y && p.y < r.origin.y + r.size.height;
}

// Lists a parent before its children and siblings in drawing order, so walking the result
// backwards meets what was drawn last first.
void collect(ViewNode* node, std::vector<ViewNode*>& out) {
  out.push_back(node);
  std::vector<ViewNode*> children;
  node->children(children);
  for (ViewNode* child : children) collect(child, out);
}

}  // namespace

class HostingView::Core final : public detail::Invalidator, public std::enable_shared_from_this<Core> {
 public:
  explicit Core(AnyView root) : root_(std::move(root)) {}

  // Any thread: marks the views for evaluation and asks the main queue for a turn.
  void invalidate() override {
    dirty_ = true;
    // Several invalidations before the queued turn runs share that one turn.
    if (scheduled_.exchange(true)) return;
    // The queued block holds no ownership, so a view destroyed before its turn is simply skipped.
    std::weak_ptr<Core> weak = weak_from_this();
    dispatch_async(dispatch_get_main_queue(), [weak] {
      if (auto core = weak.lock()) {
        // Cleared before evaluating: an invalidation that arrives during the evaluation must be
        // able to queue another turn, or its change would wait for some later call.
        core->scheduled_ = false;
        core->evaluateIfNeeded();
      }
    });
  }

  // Returns whether it evaluated.
  bool evaluateIfNeeded() {
    // The flag is taken before resolving, so a change made meanwhile marks the views dirty again
    // instead of being lost.
    if (!dirty_.exchange(false)) return false;
    ResolveContext context;
    context.invalidator = weak_from_this();
    root_.node()->resolveTree(Environment{}, context);
    ++evaluations_;
    std::weak_ptr<Core> weak = weak_from_this();
    for (const auto& object : context.observed) {
      // Each object is subscribed to once, however many evaluations report it; a second
      // subscription would only repeat the invalidation. Entries stay for the core's lifetime.
      if (std::find(observed_.begin(), observed_.end(), object) != observed_.end()) continue;
      observed_.push_back(object);
      subscriptions_.push_back(object->objectWillChange().sink([weak] {
        if (auto core = weak.lock()) core->invalidate();
      }));
    }
    // Needs the alerts that resolving has just collected.
    buildSheet(context);
    // Evaluation can leave nodes without frames, so the next layout must place them even if the
    // size is unchanged.
    laidOut_ = false;
    return true;
  }

  CGSize fittingSize() {
    evaluateIfNeeded();
    // Both dimensions are unset, which asks for the ideal size; a presented sheet does not count.
    return root_.node()->measure(Proposal{});
  }

  void layout(CGSize size) {
    evaluateIfNeeded();
    if (laidOut_ && size.width == size_.width && size.height == size_.height) return;
    size_ = size;
    laidOut_ = true;
    CGRect bounds{{0, 0}, size};
    ViewNode* root = root_.node().get();
    root->place(align(root->measure(Proposal{size.width, size.height}), bounds, Alignment::center));
    if (sheet_) {
      // A view 400 wide gives a sheet of 260, one 200 wide gives 200 - 24 = 176, and one narrower
      // than 24 gives 0. The height is left to the content.
      double width = std::min(kSheetWidth, std::max(0.0, size.width - 2 * kSheetMargin));
      CGSize sheet = sheet_->measure(Proposal{width, std::nullopt});
      sheet_->place(align(sheet, bounds, Alignment::center));
    }
  }

  void draw(cairo_t* cr) {
    root_.node()->draw(cr);
    if (!sheet_) return;
    setSourceColor(cr, kSheetDimming);
    cairo_rectangle(cr, 0, 0, size_.width, size_.height);
    cairo_fill(cr);
    sheet_->draw(cr);
  }

  void click(CGPoint point) {
    std::vector<ViewNode*> nodes;
    // While a sheet is up only its nodes are searched, so controls beneath the dimming cannot be
    // clicked.
    collect(sheet_ ? sheet_.get() : root_.node().get(), nodes);
    // Backwards, so of overlapping controls the one drawn last wins, and a nested control wins
    // over its container.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      ControlNode* control = (*it)->asControl();
      if (control && contains(control->frame(), point)) {
        control->activate();
        return;
      }
    }
  }

  // Every node, the presented sheet's last.
  std::vector<ViewNode*> allNodes() {
    std::vector<ViewNode*> nodes;
    collect(root_.node().get(), nodes);
    if (sheet_) collect(sheet_.get(), nodes);
    return nodes;
  }

  bool alertPresented() const { return sheet_ != nullptr; }
  int evaluations() const { return evaluations_; }

 private:
  // The presented alert (the first one whose binding is true) as a tree of its own: title,
  // message and a row of equally wide buttons. A button sets the binding back to false,
  // then runs its action.
  void buildSheet(const ResolveContext& context) {
    // Dropped first, so a dismissed alert leaves no sheet behind.
    sheet_.reset();
    if (context.alerts.empty()) return;
    AlertNode* alert = context.alerts.front();
    // The binding and the action are copied into the button's closure, which therefore does not
    // depend on the alert's node.
    Binding<bool> isPresented = alert->isPresented();
    std::vector<AnyView> buttons;
    for (const AnyView& action : alert->actions()) {
      auto* button = dynamic_cast<ButtonNode*>(action.node().get());
      if (!button) continue;  // only buttons become actions of an alert
      std::function<void()> run = button->action();
      auto dismissThenRun = [isPresented, run] {
        isPresented.set(false);
        // A button without an action only dismisses.
        if (run) run();
      };
      // The unlimited label width lets the buttons stretch. In a 260-point sheet, two buttons
      // share 260 - 32 of padding - 8 of spacing = 220 points, so each is offered 110.
      buttons.emplace_back(std::make_shared<ButtonNode>(
          dismissThenRun, Text(button->title()).frame(AnyView::Flexible::withMaxWidth(infinity)).node(), button->role(),
          button->title()));
    }
    std::vector<AnyView> content{Text(alert->title()).font(Font::headline)};
    if (alert->message()) content.push_back(alert->message()->font(Font::subheadline).padding(Edge::top, 6));
    content.push_back(HStack(VerticalAlignment::center, 8, std::move(buttons)).padding(Edge::top, 16));
    // The modifier order matters: the background covers the padding and the stretched width, and
    // the clip comes last so that it rounds the background's corners too.
    AnyView sheet = VStack(HorizontalAlignment::center, 0, std::move(content))
                        .padding(16)
                        .frame(AnyView::Flexible::withMaxWidth(infinity))
                        .background(kSheetBackground)
                        .clipShape(RoundedRectangle{10, RoundedCornerStyle::continuous});
    sheet_ = sheet.node();
    // A separate context that is dropped afterwards: an alert declared inside the sheet is not
    // presented.
    ResolveContext sheetContext;
    sheetContext.invalidator = weak_from_this();
    Environment env;
    // Only the environment objects carry over; font, colours, line limit and styles around the
    // alert do not affect its sheet.
    env.objects = alert->environment().objects;
    sheet_->resolveTree(env, sheetContext);
  }

  AnyView root_;
  // Starts true so that the first use evaluates without an invalidation.
  std::atomic<bool> dirty_{true};
  std::atomic<bool> scheduled_{false};
  int evaluations_ = 0;
  std::vector<std::shared_ptr<ObservableObject>> observed_;
  std::vector<AnyCancellable> subscriptions_;  // after observed_: cancelled before the objects go
  std::shared_ptr<ViewNode> sheet_;
  bool laidOut_ = false;
  CGSize size_{};
};

namespace {
// The popover-find control command (simmac/window_server.h): where a part of the shown
// popover's hosted content lies. Runs on the control channel's thread; the lookup runs on
// the main thread.
std::string findInShownPopover(const std::vector<std::string>& words) {
  if (words.empty()) return "error usage: popover-find <identifier or text>";
  std::string text;
  // Words are rejoined with single spaces: "Save" and "As" look up "Save As".
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  std::string answer;
  // Waits for the main queue, which keeps the locals captured by reference alive; calling this on
  // the main thread would deadlock.
  dispatch_sync(dispatch_get_main_queue(), [&] {
    // The cast also yields null for a null view, so no popover and a popover with other content
    // give the same answer.
    auto* hosting = dynamic_cast<HostingView*>(simmac::shown_popover_content_view());
    if (!hosting) {
      answer = "error not shown";
      return;
    }
    std::optional<CGRect> frame = hosting->frameOfIdentifier(text);
    // An identifier takes precedence over a text that reads the same.
    if (!frame) frame = hosting->frameOfText(text);
    if (!frame) {
      answer = "error not found";
      return;
    }
    char line[128];
    std::snprintf(line, sizeof line, "ok %g %g %g %g", frame->origin.x, frame->origin.y, frame->size.width,
                  frame->size.height);
    answer = line;
  });
  return answer;
}

// In every process that links the view layer (an app), the command comes with the shared
// application object, before its control channel serves.
[[maybe_unused]] const bool g_popover_find_with_application = (simmac::register_control_commands_with_application([] {
  simmac::register_control_command("popover-find", findInShownPopover);
}), true);
}  // namespace

// The core must be owned by a shared pointer, because its callbacks hold weak references to it.
HostingView::HostingView(AnyView root) : core_(std::make_shared<Core>(std::move(root))) {}
HostingView::~HostingView() = default;

NSSize HostingView::fittingSize() { return core_->fittingSize(); }

namespace {
CGSize layoutSizeOf(HostingView& view) {
  CGSize size = view.frameSize();
  // The fitting size applies only when both dimensions are unset; a frame of 300 by 0 is used as
  // it is.
  if (size.width <= 0 && size.height <= 0) size = view.fittingSize();
  return size;
}
}  // namespace

void HostingView::updateIfNeeded() {
  // Evaluates without waiting for the queued turn, which then finds nothing to do.
  core_->evaluateIfNeeded();
}

int HostingView::evaluationCount() const { return core_->evaluations(); }

void HostingView::drawInContext(cairo_t* cr) {
  core_->layout(layoutSizeOf(*this));
  core_->draw(cr);
}

void HostingView::mouseDownAt(CGPoint point) {
  // Brings frames and sheet up to date first, so the click is tested against the current state.
  core_->layout(layoutSizeOf(*this));
  core_->click(point);
}

std::optional<CGRect> HostingView::frameOfIdentifier(const std::string& identifier) {
  core_->layout(layoutSizeOf(*this));
  for (ViewNode* node : core_->allNodes()) {
    auto* marked = dynamic_cast<IdentifierNode*>(node);
    if (marked && marked->identifier() == identifier) return marked->frame();
  }
  return std::nullopt;
}

namespace {
TextNode* findText(const std::vector<ViewNode*>& nodes, const std::string& text) {
  // Matches the whole string exactly; the root's nodes come before the sheet's, so a text in both
  // is found in the root.
  for (ViewNode* node : nodes) {
    auto* found = dynamic_cast<TextNode*>(node);
    if (found && found->text() == text) return found;
  }
  return nullptr;
}
}  // namespace

std::optional<CGRect> HostingView::frameOfText(const std::string& text) {
  core_->layout(layoutSizeOf(*this));
  if (TextNode* found = findText(core_->allNodes(), text)) return found->frame();
  return std::nullopt;
}

std::vector<std::string> HostingView::linesOfText(const std::string& text) {
  core_->layout(layoutSizeOf(*this));
  if (TextNode* found = findText(core_->allNodes(), text)) return found->placedLines();
  // Empty for a text that is not found.
  return {};
}

bool HostingView::isAlertPresented() {
  core_->layout(layoutSizeOf(*this));
  return core_->alertPresented();
}

cairo_surface_t* HostingView::renderImage(double scale) {
  CGSize size = layoutSizeOf(*this);
  // Rounded up so that a fractional edge keeps its pixel: 100.3 points at scale 2 is 200.6, so 201
  // pixels. The caller owns the returned surface and must destroy it.
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(size.width * scale)), static_cast<int>(std::ceil(size.height * scale)));
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  setSourceColor(cr, Color::windowBackground);
  cairo_paint(cr);
  drawInContext(cr);
  cairo_destroy(cr);
  // Completes pending drawing before the caller reads the pixels.
  cairo_surface_flush(surface);
  return surface;
}

bool HostingView::writePNG(const std::string& path, double scale) {
  cairo_surface_t* surface = renderImage(scale);
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace SwiftUI
