// The manager app's description, run by App::main: the application delegate (through its
// adaptor), the shared supervisor as the app's state object, and a Settings scene with an
// empty view. It declares no window group, so the app never opens a window; its whole user
// interface is the delegate's status item and popover.
//
// Threads: constructed, set up and evaluated on the main thread by App::main.
#pragma once

#include <SwiftUI/App.h>
#include <SwiftUI/SwiftUI.h>

#include <memory>

#include "manager/AppDelegate.h"
#include "manager/HelperMonitor.h"

struct ZTDisplayApp {
  NSApplicationDelegateAdaptor<AppDelegate> appDelegate;
  // Set up once at launch; nothing in the scene reads it. Its first use (or the popover's,
  // whichever comes first) creates the supervisor, which applies the stored switch.
  StateObject<HelperMonitor> displayManager{&ZTDisplayApp::makeDisplayManager};

  static std::shared_ptr<HelperMonitor> makeDisplayManager();
  Settings<SwiftUI::AnyView> body() const;
};
