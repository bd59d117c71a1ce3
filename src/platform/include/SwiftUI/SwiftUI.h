// Stand-in for the part of SwiftUI that the manager's popover uses: a declarative view layer
// laid out by SwiftUI's rules and drawn with Pango and Cairo, hosted in AppKit by
// NSHostingController.
//
// How a view is written: a custom view is a class with `AnyView body() const` that builds
// its content from the elements below (VStack, HStack, Text, ...) and modifier calls on
// them (`Text("x").font(Font::headline).foregroundColor(Color::blue)`). Its view state is
// `State<T>` members and its environment objects `EnvironmentObject<T>` members; both keep
// their values while the framework evaluates `body` again.
//
// Layout, as in SwiftUI: a parent proposes a size to each child (a dimension may be left
// unspecified, which asks for the child's ideal size); the child chooses its own size; the
// parent places it. Stacks offer space to their least flexible children first and share
// what is left equally among the others. Lengths are points of the view's flipped space
// (origin top left, y down).
//
// Threads: everything here is used on the main thread, as SwiftUI requires. Observable
// objects tell the hosting controller of a change through `objectWillChange`, on the main
// thread.
#pragma once

#include <AppKit/NSView.h>
#include <Combine/Combine.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace SwiftUI {

constexpr double infinity = std::numeric_limits<double>::infinity();

// --- colours --------------------------------------------------------------------------------

// A colour in sRGB with straight (not premultiplied) alpha, components 0...1. The named
// colours are the system colours of macOS in the light appearance.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;

  // The same colour with its alpha multiplied by `value`.
  Color opacity(double value) const { return Color{r, g, b, a * value}; }
  bool operator==(const Color&) const = default;

  static const Color blue;       // systemBlue
  static const Color green;      // systemGreen
  static const Color gray;       // systemGray
  static const Color red;        // systemRed
  static const Color white;
  static const Color black;
  static const Color clear;
  static const Color primary;    // labelColor
  static const Color secondary;  // secondaryLabelColor
  // Colours of the layer's own drawing that have no SwiftUI name.
  static const Color separator;         // separatorColor
  static const Color windowBackground;  // windowBackgroundColor
  static const Color accent;            // controlAccentColor with the default (blue) accent
};

// --- fonts ----------------------------------------------------------------------------------

struct Font {
  enum class Weight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };
  enum class Design { default_, monospaced, rounded, serif };

  double size = 13;  // points
  Weight weight = Weight::regular;
  Design design = Design::default_;

  // macOS text styles, at the sizes and weights of Apple's type table for macOS.
  static const Font largeTitle, title, title2, title3, headline, subheadline, body, callout,
      footnote, caption, caption2;
  static Font system(double size, Weight weight = Weight::regular, Design design = Design::default_) {
    return Font{size, weight, design};
  }
  Font withWeight(Weight w) const { return Font{size, w, design}; }
  bool operator==(const Font&) const = default;
};

// --- geometry and options -------------------------------------------------------------------

enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom };

struct Alignment {
  HorizontalAlignment horizontal = HorizontalAlignment::center;
  VerticalAlignment vertical = VerticalAlignment::center;
  static const Alignment center, leading, trailing, top, bottom, topLeading, topTrailing,
      bottomLeading, bottomTrailing;
};

// Edge sets for padding.
enum Edge : uint8_t {
  top = 1,
  leading = 2,
  bottom = 4,
  trailing = 8,
  horizontal = leading | trailing,
  vertical = top | bottom,
  all = top | leading | bottom | trailing,
};
using EdgeSet = uint8_t;

enum class ControlSize { mini, small, regular, large };
enum class ToggleStyle { automatic, switch_ };
enum class ButtonStyle { automatic, bordered, borderless };
enum class ButtonRole { none, cancel, destructive };
enum class RoundedCornerStyle { circular, continuous };

struct RoundedRectangle {
  double cornerRadius = 0;
  RoundedCornerStyle style = RoundedCornerStyle::circular;
};

// --- bindings, state, environment objects ---------------------------------------------------

// Two-way access to a value held elsewhere (view state or an object's property).
template <class T>
class Binding {
 public:
  Binding(std::function<T()> get, std::function<void(T)> set) : get_(std::move(get)), set_(std::move(set)) {}
  T get() const { return get_(); }
  void set(T value) const { set_(std::move(value)); }

 private:
  std::function<T()> get_;
  std::function<void(T)> set_;
};

namespace detail {
// Whoever must evaluate views again when a state they read changes (a hosting controller).
class Invalidator {
 public:
  virtual ~Invalidator() = default;
  virtual void invalidate() = 0;
};
// The invalidator of the evaluation under way on this thread; empty outside one.
std::weak_ptr<Invalidator> currentInvalidator();
// The environment object of `type` in the evaluation under way on this thread; null when
// there is none or outside an evaluation.
std::shared_ptr<ObservableObject> currentEnvironmentObject(std::type_index type);
[[noreturn]] void missingEnvironmentObject(const char* typeName);
}  // namespace detail

// View state: storage that the framework keeps while it evaluates the view again. Copies of
// a view share their states. Setting a value makes the views that read it evaluate again.
template <class T>
class State {
 public:
  State(T initial = T{}) : storage_(std::make_shared<Storage>(std::move(initial))) {}  // NOLINT

  const T& get() const {
    if (auto current = detail::currentInvalidator().lock()) storage_->reader = current;
    return storage_->value;
  }
  const T& operator()() const { return get(); }
  void set(T value) const {
    storage_->value = std::move(value);
    if (auto reader = storage_->reader.lock()) reader->invalidate();
  }
  // `$state`: a binding to this storage.
  Binding<T> binding() const {
    if (auto current = detail::currentInvalidator().lock()) storage_->reader = current;
    auto storage = storage_;
    auto self = *this;
    return Binding<T>([storage] { return storage->value; }, [self](T value) { self.set(std::move(value)); });
  }

 private:
  struct Storage {
    explicit Storage(T v) : value(std::move(v)) {}
    T value;
    std::weak_ptr<detail::Invalidator> reader;
  };
  std::shared_ptr<Storage> storage_;
};

// An observable object that an ancestor placed in the environment with `environmentObject`.
// Reading it in a view whose environment has no object of the type stops the process, as
// SwiftUI does. Actions that run later use the object of the last evaluation.
template <class T>
class EnvironmentObject {
 public:
  EnvironmentObject() : slot_(std::make_shared<std::shared_ptr<T>>()) {}

  T& operator*() const { return *object(); }
  T* operator->() const { return object().get(); }
  const std::shared_ptr<T>& object() const {
    if (auto found = detail::currentEnvironmentObject(std::type_index(typeid(T)))) {
      *slot_ = std::static_pointer_cast<T>(found);
    }
    if (!*slot_) detail::missingEnvironmentObject(typeid(T).name());
    return *slot_;
  }

 private:
  std::shared_ptr<std::shared_ptr<T>> slot_;
};

// --- views ----------------------------------------------------------------------------------

class ViewNode;  // the layer's node; see src/platform/swiftui/

class AnyView;
template <class V>
concept CustomView = requires(const V& v) {
  { v.body() } -> std::convertible_to<AnyView>;
};

// A type-erased view with the modifiers the layer knows. Modifiers return a new view that
// wraps this one; the view itself is not changed.
class AnyView {
 public:
  explicit AnyView(std::shared_ptr<ViewNode> node) : node_(std::move(node)) {}
  // A custom view: its body is evaluated when the view is laid out.
  template <CustomView V>
  AnyView(const V& view) : AnyView(makeCustom([view] { return AnyView(view.body()); })) {}  // NOLINT

  // Environment for the contained views.
  AnyView font(const Font& font) const;
  AnyView fontWeight(Font::Weight weight) const;
  AnyView foregroundColor(const Color& color) const;
  AnyView lineLimit(std::optional<int> lines) const;
  AnyView controlSize(ControlSize size) const;
  AnyView toggleStyle(ToggleStyle style) const;
  AnyView buttonStyle(ButtonStyle style) const;
  AnyView labelsHidden() const;
  template <class T>
  AnyView environmentObject(std::shared_ptr<T> object) const {
    return withEnvironmentObject(std::type_index(typeid(T)), std::move(object));
  }

  // Layout.
  AnyView padding(EdgeSet edges, double length) const;
  AnyView padding(double length) const { return padding(Edge::all, length); }
  // A fixed frame: proposes exactly the given dimensions (unset ones pass through) and
  // places the content by `alignment`.
  AnyView frame(std::optional<double> width, std::optional<double> height,
                Alignment alignment = Alignment::center) const;
  // A flexible frame (SwiftUI's frame(minWidth:maxWidth:minHeight:maxHeight:alignment:)).
  struct Flexible {
    std::optional<double> minWidth, maxWidth, minHeight, maxHeight;
    Alignment alignment = Alignment::center;
    // frame(maxWidth:alignment:)
    static Flexible withMaxWidth(double width, Alignment alignment = Alignment::center) {
      Flexible f;
      f.maxWidth = width;
      f.alignment = alignment;
      return f;
    }
  };
  AnyView frame(const Flexible& flexible) const;
  AnyView fixedSize(bool horizontal, bool vertical) const;
  AnyView fixedSize() const { return fixedSize(true, true); }

  // Drawing.
  AnyView background(const Color& color) const;
  AnyView clipShape(const RoundedRectangle& shape) const;
  // For shapes (Circle): the colour it is filled with.
  AnyView fill(const Color& color) const;

  // Presentation: an alert over the hosting view while `isPresented` is true; choosing any of
  // its buttons sets `isPresented` back to false and then runs the button's action.
  AnyView alert(std::string title, Binding<bool> isPresented, std::vector<AnyView> actions,
                std::optional<AnyView> message) const;

  // Identification for tests and accessibility.
  AnyView accessibilityIdentifier(std::string identifier) const;

  const std::shared_ptr<ViewNode>& node() const { return node_; }

 private:
  static std::shared_ptr<ViewNode> makeCustom(std::function<AnyView()> body);
  AnyView withEnvironmentObject(std::type_index type, std::shared_ptr<ObservableObject> object) const;
  std::shared_ptr<ViewNode> node_;
};

AnyView VStack(HorizontalAlignment alignment, std::optional<double> spacing, std::vector<AnyView> content);
AnyView VStack(std::vector<AnyView> content);
AnyView HStack(VerticalAlignment alignment, std::optional<double> spacing, std::vector<AnyView> content);
AnyView HStack(std::vector<AnyView> content);
// A flexible space along the enclosing stack's axis (both axes outside a stack), at least
// `minLength` long (unset: the platform's default spacing).
AnyView Spacer(std::optional<double> minLength = std::nullopt);
AnyView Divider();
AnyView Text(std::string text);
// A system symbol image; the layer draws its own artwork for "display" and "power". Any other
// name gives an empty image and a message on standard error, as SwiftUI logs a missing
// symbol and shows nothing.
AnyView Image(std::string systemName);
// A toggle, drawn as a switch (the one style the layer has: toggleStyle(.switch) on macOS),
// with its label before it unless labelsHidden().
AnyView Toggle(AnyView label, Binding<bool> isOn);
// A push button (bordered, the macOS default in a popover; borderless draws no bezel).
AnyView Button(std::function<void()> action, AnyView label);
// A button titled `title`, as an alert's actions take them (the destructive role draws its
// title in red).
AnyView Button(std::string title, ButtonRole role, std::function<void()> action);
AnyView Circle();
// An empty view (what a conditional that is false leaves in a stack: nothing at all).
AnyView EmptyView();

// --- hosting --------------------------------------------------------------------------------

// The AppKit view that lays out and draws a declarative root view. Made by
// NSHostingController.
class HostingView final : public NSView {
 public:
  explicit HostingView(AnyView root);
  ~HostingView() override;

  // The root's ideal size (proposal with both dimensions unspecified).
  NSSize fittingSize() override;
  void drawInContext(cairo_t* cr) override;
  // Runs the action of the control under `point`: the toggle flips its binding, a button
  // runs its action; while an alert is presented only the alert's buttons answer.
  void mouseDownAt(CGPoint point) override;

  // Evaluates the root's body again now if a state or observed object changed since the
  // last evaluation (otherwise does nothing).
  void updateIfNeeded();
  // How many times the root has been evaluated (the first layout is 1).
  int evaluationCount() const;

  // Test seams. Frames are in the view's flipped space, points.
  // The frame of the view marked with `accessibilityIdentifier(identifier)`.
  std::optional<CGRect> frameOfIdentifier(const std::string& identifier);
  // The frame of the first text (in drawing order, the presented alert included) whose whole
  // string is `text`.
  std::optional<CGRect> frameOfText(const std::string& text);
  // The lines a text shows once laid out ("…" ends a cut line), by the same search.
  std::vector<std::string> linesOfText(const std::string& text);
  bool isAlertPresented();
  // Renders the view over the popover's background at `scale` pixels per point into a new
  // ARGB32 image surface (the caller destroys it), or writes that as PNG (false on failure).
  cairo_surface_t* renderImage(double scale);
  bool writePNG(const std::string& path, double scale);

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

// A view controller whose view hosts `Root`. Its view takes the root's fitting size and is
// re-laid out when an observed object or view state changes, on the next turn of the main
// queue (or at once when it is next drawn, clicked or measured).
template <class Root>
class NSHostingController final : public NSViewController {
 public:
  explicit NSHostingController(Root rootView) : rootView_(std::move(rootView)), view_(AnyView(rootView_)) {
    view_.setFrameSize(view_.fittingSize());
  }
  const Root& rootView() const { return rootView_; }
  HostingView* view() override { return &view_; }
  NSSize preferredContentSize() override { return view_.fittingSize(); }

 private:
  Root rootView_;
  HostingView view_;
};

}  // namespace SwiftUI
