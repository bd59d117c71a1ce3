// Entry point of the menu-bar manager app ZTDisplayManager: constructs the supervisor on
// the main thread, then runs the main run loop for the rest of the process's life.
#include <CoreFoundation/CoreFoundation.h>

#include "manager/HelperMonitor.h"

int main() {
  HelperMonitor::shared();
  CFRunLoopRun();
  return 0;
}
