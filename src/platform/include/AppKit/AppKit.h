// Stand-in for the AppKit application object of the display service.
#pragma once

class NSApplication {
 public:
  // The process's shared application object, created on first use.
  static NSApplication* sharedApplication();

 private:
  NSApplication() = default;
};

// The shared application object once it exists, else null.
extern NSApplication* NSApp;
