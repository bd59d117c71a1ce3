#include <AppKit/AppKit.h>

#include <atomic>

NSApplication* NSApp = nullptr;

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* app = [] {
    auto* created = new NSApplication();  // lives for the process
    NSApp = created;
    return created;
  }();
  return app;
}
