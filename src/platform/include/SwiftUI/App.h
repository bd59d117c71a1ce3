// Stand-in for SwiftUI's app lifecycle: an app description type run by App::main, its
// application-delegate adaptor, its state objects, and the Settings scene.
//
// An app type is a plain struct with, as members, any NSApplicationDelegateAdaptor and
// StateObject it needs, a `body()` returning its scene, and nothing else the framework
// reads. App::main<AppType>() does what SwiftUI's generated entry point does, on the main
// thread:
//   1. makes the shared application object;
//   2. constructs the app value: each delegate adaptor makes its delegate (once, with
//      std::make_shared) and installs it as the application's delegate;
//   3. sets up the app's state: each state object evaluates its initial value, once;
//   4. evaluates `body()` once for its scenes: a Settings scene opens no window (its
//      window shows only when the user picks Settings in the app menu, which an accessory
//      app does not have), and there is no other scene kind here;
//   5. runs the application (NSApplication run: the launch notifications to the
//      delegate, then the main run loop) until it terminates.
#pragma once

#include <AppKit/AppKit.h>
#include <SwiftUI/SwiftUI.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The app's settings window, shown only when the user asks for it; its content is a view
// (e.g. EmptyView()).
template <typename Content>
struct Settings {
  Content content;
};

namespace swiftui_app {
// The state objects of the app value under construction (main thread).
struct StateSlot {
  std::function<void()> install;
};
inline std::vector<StateSlot*>*& constructing() {
  static std::vector<StateSlot*>* slots = nullptr;
  return slots;
}
}  // namespace swiftui_app

// Makes one `Delegate` when the app value is constructed and installs it as the shared
// application's delegate; holds it for the app's life.
template <typename Delegate>
class NSApplicationDelegateAdaptor {
 public:
  NSApplicationDelegateAdaptor() : delegate_(std::make_shared<Delegate>()) {
    NSApplication::sharedApplication()->setDelegate(delegate_);
  }
  NSApplicationDelegateAdaptor(const NSApplicationDelegateAdaptor&) = delete;
  NSApplicationDelegateAdaptor& operator=(const NSApplicationDelegateAdaptor&) = delete;
  const std::shared_ptr<Delegate>& wrappedValue() const { return delegate_; }

 private:
  std::shared_ptr<Delegate> delegate_;
};

// An observable object owned by the app, whose initial value the framework evaluates once
// when it sets up the app's state (not when the app value is constructed).
template <typename T>
class StateObject {
 public:
  explicit StateObject(std::function<std::shared_ptr<T>()> initial) : initial_(std::move(initial)) {
    slot_.install = [this] {
      if (!value_) value_ = initial_();
    };
    if (swiftui_app::constructing()) swiftui_app::constructing()->push_back(&slot_);
  }
  StateObject(const StateObject&) = delete;
  StateObject& operator=(const StateObject&) = delete;
  // Null until the framework has set up the app's state.
  const std::shared_ptr<T>& wrappedValue() const { return value_; }

 private:
  std::function<std::shared_ptr<T>()> initial_;
  std::shared_ptr<T> value_;
  swiftui_app::StateSlot slot_;
};

namespace App {

// Runs `AppType` as described at the top; main thread. Returns only if the application's
// run loop is stopped without terminating (terminate: ends the process).
template <typename AppType>
int main() {
  NSApplication* application = NSApplication::sharedApplication();
  std::vector<swiftui_app::StateSlot*> slots;
  swiftui_app::constructing() = &slots;
  static AppType* app = new AppType();  // lives for the process, as the app value does
  swiftui_app::constructing() = nullptr;
  for (swiftui_app::StateSlot* slot : slots) slot->install();
  [[maybe_unused]] auto scene = app->body();
  application->run();
  return 0;
}

}  // namespace App
