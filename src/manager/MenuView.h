// The content of the manager app's popover: a fixed 300 x 240 point panel with the app's
// title, the user's service switch, a status card (the switch's state and the installed
// service's version), a note on the screen-recording privilege, and an "Exit Manager"
// button that, once confirmed, stops supervision and the service.
//
// The view holds no logic beyond the exit flow: the switch writes the supervisor's
// isMonitoring (whose setter stores it and starts or stops supervision), the version line
// shows the supervisor's helperVersion. The hosting controller evaluates `body` again
// whenever the supervisor publishes a change or `showAlert` changes.
//
// Threads: made, evaluated and acted on on the main thread only.
#pragma once

#include <SwiftUI/SwiftUI.h>

#include "manager/HelperMonitor.h"

class MenuView {
 public:
  // The shared supervisor, which the popover places in the view's environment.
  SwiftUI::EnvironmentObject<HelperMonitor> displayManager;
  // The exit confirmation is presented while true.
  SwiftUI::State<bool> showAlert{false};

  SwiftUI::AnyView body() const;

  // The exit button's action: presents the confirmation.
  void requestExit() const;
  // The confirmation's "Exit": the supervisor's stop sequence under its lock (the poll timer
  // cancelled and cleared, then the service stopped), then the application terminates (the
  // process ends; this does not return). isMonitoring and its stored value are left as they
  // are, so the next start restores the switch.
  [[noreturn]] void exitManager() const;
  // The confirmation's "Cancel": nothing.
  void noAction() const;

  // Accessibility identifiers of the parts (what tests find them by).
  static constexpr const char* headerRowIdentifier = "headerRow";
  static constexpr const char* serviceToggleIdentifier = "serviceToggle";
  static constexpr const char* statusCardIdentifier = "statusCard";
  static constexpr const char* statusDotIdentifier = "statusDot";
  static constexpr const char* versionLineIdentifier = "versionLine";
  static constexpr const char* noteIdentifier = "note";
  static constexpr const char* exitRowIdentifier = "exitRow";

 private:
  SwiftUI::AnyView mainStack() const;
  SwiftUI::AnyView headerRow() const;
  SwiftUI::AnyView serviceSection() const;
  SwiftUI::AnyView serviceToggleRow() const;
  SwiftUI::AnyView statusCard() const;
  SwiftUI::AnyView statusCardContent() const;
  SwiftUI::AnyView statusRow() const;
  SwiftUI::AnyView noteText() const;
  SwiftUI::AnyView exitRow() const;
  SwiftUI::AnyView exitButtonLabel() const;
  SwiftUI::AnyView exitButtonLabelContent() const;
  std::vector<SwiftUI::AnyView> exitAlertActions() const;
  SwiftUI::AnyView exitAlertMessage() const;
};
