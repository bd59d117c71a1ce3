#include <AppKit/AppKit.h>

#include <atomic>

#include "simmac/across_processes.h"
#include "snapshot.h"

NSApplication* NSApp = nullptr;

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* app = [] {
    auto* created = new NSApplication();  // lives for the process
    NSApp = created;
    simmac::apply_scenario_from_environment();
    simmac::start_control_from_environment();
    simmac::start_snapshots_from_environment();
    return created;
  }();
  return app;
}
