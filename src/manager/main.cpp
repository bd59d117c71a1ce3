// Entry point of the menu-bar manager app ZTDisplayManager: runs the app description
// through the app lifecycle, which makes the delegate, sets up the shared supervisor and
// then runs the application until it terminates.
#include <SwiftUI/App.h>

#include "manager/ZTDisplayApp.h"

int main() { return App::main<ZTDisplayApp>(); }
