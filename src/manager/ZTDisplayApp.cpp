/*
 * Supplies the app's shared state object and an empty settings scene.
 */
#include "manager/ZTDisplayApp.h"

std::shared_ptr<HelperMonitor> ZTDisplayApp::makeDisplayManager() { return HelperMonitor::shared(); }

Settings<SwiftUI::AnyView> ZTDisplayApp::body() const { return {SwiftUI::EmptyView()}; }
