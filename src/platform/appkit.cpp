#include <AppKit/AppKit.h>

#include <atomic>

#include "snapshot.h"

NSApplication* NSApp = nullptr;

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* app = [] {
    auto* created = new NSApplication();  // lives for the process
    NSApp = created;
    simmac::start_snapshots_from_environment();
    return created;
  }();
  return app;
}
