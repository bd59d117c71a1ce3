/*
 * Creates the single application object on first use and, in that same step, applies the scenario
 * and starts the control channel and the snapshots from the environment.
 */
#include <AppKit/AppKit.h>

#include <atomic>

#include "simmac/across_processes.h"
#include "simmac/simmac.h"
#include "snapshot.h"

NSApplication* NSApp = nullptr;

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* app = [] {
    auto* created = new NSApplication();  // lives for the process
    NSApp = created;
    simmac::apply_scenario_from_environment();
    simmac::register_session_control_commands();
    simmac::start_control_from_environment();
    simmac::start_snapshots_from_environment();
    return created;
  }();
  return app;
}
