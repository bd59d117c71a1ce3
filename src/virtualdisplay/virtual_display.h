// The service's helper for the macOS application object, the main run loop and its
// virtual displays. Main thread only.
#pragma once

#include <cstdint>

namespace display::test {

class VirtualDisplayMacUtil {
 public:
  VirtualDisplayMacUtil() = default;

  // Creates the process's shared application object.
  static void startSharedApplication();
  // One pass of the calling thread's run loop in the default mode: handles what is
  // pending, waits for nothing.
  static void refreshLoop();
};

}  // namespace display::test
