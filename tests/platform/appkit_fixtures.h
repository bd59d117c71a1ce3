// Fixtures of the AppKit stand-in's tests: a content view that records clicks and fills
// itself with one colour, its controller, a template icon file, and pumping the main run
// loop while another thread drives the window server.
#pragma once

#include <AppKit/AppKit.h>
#include <cairo.h>

#include <cstdio>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "simmac/png_file.h"

namespace appkit_test {

class RecordingView : public NSView {
 public:
  void drawInContext(cairo_t* cr) override {
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, 0, 0, frameSize().width, frameSize().height);
    cairo_fill(cr);
  }
  void mouseDownAt(CGPoint point) override { clicks.push_back(point); }
  std::vector<CGPoint> clicks;
};

class RecordingController : public NSViewController {
 public:
  explicit RecordingController(NSSize preferred) : preferred_(preferred) {}
  NSView* view() override { return &view_; }
  NSSize preferredContentSize() override { return preferred_; }
  RecordingView& recording() { return view_; }

 private:
  NSSize preferred_;
  RecordingView view_;
};

// Writes a square RGBA icon of `pixels` x `pixels`: opaque black in a centred disc,
// clear elsewhere, at `dpi` dots an inch (stored in the file's pHYs chunk).
inline bool write_icon_png(const std::string& path, int pixels, double dpi) {
  std::vector<uint8_t> rgba(static_cast<size_t>(pixels) * pixels * 4, 0);
  for (int y = 0; y < pixels; ++y)
    for (int x = 0; x < pixels; ++x) {
      const double dx = x + 0.5 - pixels / 2.0, dy = y + 0.5 - pixels / 2.0;
      if (dx * dx + dy * dy <= (pixels / 3.0) * (pixels / 3.0)) rgba[(static_cast<size_t>(y) * pixels + x) * 4 + 3] = 255;
    }
  return simmac::write_rgba_png(path, rgba.data(), pixels, pixels, dpi);
}

// Runs `work` on a thread of its own while the main thread runs its run loop, and returns
// once the work is done (the window server's calls from other threads wait for the main
// thread). Main thread.
template <typename Work>
void drive_from_another_thread(Work work) {
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, true);
  thread.join();
  done.get();
}

// Runs the main run loop until `condition` holds or `deadline` passes.
template <typename Condition>
bool pump_until(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, true);
  }
  return true;
}

}  // namespace appkit_test
