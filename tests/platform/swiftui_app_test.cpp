// The app lifecycle: one delegate made and installed, state set up once before launch,
// then the launch notifications.
#include <SwiftUI/App.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs a small app through App::main and checks the order of its startup steps. The delegate, the
// model factory and body each append a line to this shared list, which the test compares with the
// expected sequence once main has returned.
std::vector<std::string> g_order;

class Delegate : public NSApplicationDelegate {
 public:
  Delegate() { g_order.push_back("delegate made"); }
  void applicationWillFinishLaunching(const NSNotification&) override { g_order.push_back("will finish"); }
  void applicationDidFinishLaunching(const NSNotification&) override {
    g_order.push_back("did finish");
    // Ends the main run loop from the last expected step, so that App::main returns to the test.
    CFRunLoopStop(CFRunLoopGetMain());
  }
};

struct Model {};

struct TestApp {
  NSApplicationDelegateAdaptor<Delegate> appDelegate;
  StateObject<Model> model{&TestApp::makeModel};
  static std::shared_ptr<Model> makeModel() {
    g_order.push_back("state made");
    return std::make_shared<Model>();
  }
  Settings<SwiftUI::AnyView> body() const {
    g_order.push_back("body");
    return {SwiftUI::EmptyView()};
  }
};

TEST(SwiftUIApp, MainMakesTheDelegateSetsUpStateOnceThenLaunches) {
  EXPECT_EQ(App::main<TestApp>(), 0);
  EXPECT_EQ(g_order,
            (std::vector<std::string>{"delegate made", "state made", "body", "will finish", "did finish"}));
  EXPECT_NE(NSApplication::sharedApplication()->delegate(), nullptr);
}

}  // namespace
