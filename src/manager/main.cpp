// Entry point of the menu-bar manager app ZTDisplayManager: creates the shared application
// object (which joins the simulated Mac's control channel), constructs the supervisor on
// the main thread, then runs the main run loop for the rest of the process's life.
#include <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>

#include "manager/HelperMonitor.h"

int main() {
  NSApplication::sharedApplication();
  HelperMonitor::shared();
  CFRunLoopRun();
  return 0;
}
