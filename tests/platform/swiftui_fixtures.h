// Helpers of the view layer's tests: hosting a view and reading the pixels it renders.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <SwiftUI/SwiftUI.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

namespace swiftui_testing {

using Host = SwiftUI::NSHostingController<SwiftUI::AnyView>;

inline std::unique_ptr<Host> host(SwiftUI::AnyView view) { return std::make_unique<Host>(std::move(view)); }

// A pixel of a rendering, 0...255 per channel, alpha removed (the rendering is opaque).
struct Rgb {
  int r = 0, g = 0, b = 0;
};

inline std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// A rendering of a hosting view at 2x, read at points of the view.
class Rendering {
 public:
  explicit Rendering(SwiftUI::HostingView& view, double scale = 2) : scale_(scale), surface_(view.renderImage(scale)) {}
  ~Rendering() { cairo_surface_destroy(surface_); }
  Rendering(const Rendering&) = delete;
  Rendering& operator=(const Rendering&) = delete;

  int pixelWidth() const { return cairo_image_surface_get_width(surface_); }
  int pixelHeight() const { return cairo_image_surface_get_height(surface_); }

  // The pixel under the point (x, y) of the view.
  Rgb at(double x, double y) const {
    int px = static_cast<int>(std::floor(x * scale_)), py = static_cast<int>(std::floor(y * scale_));
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    uint32_t argb = *reinterpret_cast<const uint32_t*>(data + py * stride + px * 4);
    return Rgb{static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
               static_cast<int>(argb & 0xFF)};
  }
  Rgb atCenter(const CGRect& r) const { return at(r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2); }

 private:
  double scale_;
  cairo_surface_t* surface_;
};

// `color` composited over an opaque `under`, as 0...255 channels.
inline Rgb over(const SwiftUI::Color& color, const SwiftUI::Color& under = SwiftUI::Color::windowBackground) {
  auto mix = [&](double top, double bottom) {
    return static_cast<int>(std::lround(255 * (top * color.a + bottom * (1 - color.a))));
  };
  return Rgb{mix(color.r, under.r), mix(color.g, under.g), mix(color.b, under.b)};
}

inline bool near(const Rgb& a, const Rgb& b) {
  constexpr int tolerance = 3;
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Turns of the main queue until `condition` holds or 10 s pass.
template <typename Condition>
bool runMainQueueUntil(Condition condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
  }
  return true;
}

inline CGPoint centerOf(const CGRect& r) { return CGPoint{r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2}; }

}  // namespace swiftui_testing
