// The popover view's cost on the main thread: one evaluation and layout of MenuView (what a
// published change costs once the popover is next drawn or clicked) and one drawing at 2x,
// beside the anchor: the note alone, set as the view sets it (caption, 260 points wide, at
// most 5 lines). Reports each time and its ratio to the anchor ("x_note").
//
// The supervisor has a home of its own, no service in its bundle and process tools that do
// nothing ("/bin/false" finds no service, "/bin/true" stops none), so nothing runs on the
// machine's process table.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "manager/HelperMonitor.h"
#include "manager/MenuView.h"

namespace {

using Clock = std::chrono::steady_clock;
using Host = SwiftUI::NSHostingController<SwiftUI::AnyView>;

const char* const kNote =
    "Note: At the first time when you run this software, it's required to add the 'Screen recording' "
    "privilege for 'ZTDisplayManager', in 'System Settings' -> 'Privacy & Security' -> 'Screen & System "
    "Audio Recording'. ";

double anchor_ns = 0;  // per iteration, set by the anchor (which runs first)

std::shared_ptr<HelperMonitor> quiet_monitor() {
  // A home of the run, removed when the process ends.
  static const struct Home {
    std::string path;
    Home() {
      char folder[] = "/tmp/kalvo-view-bench.XXXXXX";
      if (const char* made = mkdtemp(folder)) path = made;
    }
    ~Home() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  } home;
  if (!home.path.empty()) setenv("HOME", home.path.c_str(), 1);
  HelperMonitor::Environment environment;
  environment.pgrepPath = "/bin/false";
  environment.pkillPath = "/bin/true";
  environment.pollInterval = 3600;
  static const std::shared_ptr<HelperMonitor> monitor = HelperMonitor::create(environment);
  return monitor;
}

template <typename Step>
double per_iteration_ns(benchmark::State& state, Step step) {
  const auto start = Clock::now();
  for (auto _ : state) step();
  const double total = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

void BM_NoteAlone(benchmark::State& state) {
  // A state of its own makes each iteration evaluate again, as a published change does.
  SwiftUI::State<int> generation{0};
  struct Note {
    SwiftUI::State<int> generation;
    SwiftUI::AnyView body() const {
      (void)generation();
      return SwiftUI::Text(kNote)
          .font(SwiftUI::Font::caption)
          .frame(SwiftUI::AnyView::Flexible::withMaxWidth(SwiftUI::infinity, SwiftUI::Alignment::leading))
          .lineLimit(5)
          .fixedSize(false, true)
          .frame(260, std::nullopt);
    }
  };
  Host host{SwiftUI::AnyView(Note{generation})};
  anchor_ns = per_iteration_ns(state, [&] {
    generation.set(generation.get() + 1);
    benchmark::DoNotOptimize(host.view()->frameOfText(kNote));
  });
}
BENCHMARK(BM_NoteAlone)->Unit(benchmark::kMicrosecond);

void BM_MenuViewEvaluateAndLayout(benchmark::State& state) {
  std::shared_ptr<HelperMonitor> monitor = quiet_monitor();
  Host host{SwiftUI::AnyView(MenuView()).environmentObject(monitor)};
  const double ns = per_iteration_ns(state, [&] {
    monitor->objectWillChange().send();  // as a published change tells the view
    benchmark::DoNotOptimize(host.view()->frameOfText(kNote));
  });
  if (anchor_ns > 0) state.counters["x_note"] = ns / anchor_ns;
}
BENCHMARK(BM_MenuViewEvaluateAndLayout)->Unit(benchmark::kMillisecond);

void BM_MenuViewDrawAt2x(benchmark::State& state) {
  std::shared_ptr<HelperMonitor> monitor = quiet_monitor();
  Host host{SwiftUI::AnyView(MenuView()).environmentObject(monitor)};
  const double ns = per_iteration_ns(state, [&] {
    cairo_surface_t* picture = host.view()->renderImage(2);
    benchmark::DoNotOptimize(picture);
    cairo_surface_destroy(picture);
  });
  if (anchor_ns > 0) state.counters["x_note"] = ns / anchor_ns;
}
BENCHMARK(BM_MenuViewDrawAt2x)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
