#include "virtualdisplay/virtual_display.h"

#include <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>

namespace display::test {

void VirtualDisplayMacUtil::startSharedApplication() { NSApplication::sharedApplication(); }

void VirtualDisplayMacUtil::refreshLoop() {
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, /*returnAfterSourceHandled=*/false);
}

}  // namespace display::test
