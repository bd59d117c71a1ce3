/*
 * Builds the popover panel from small const functions, each of which composes one part out of the
 * parts below it. Nothing is cached: an evaluation of `body` reads the switch and the version from
 * the supervisor again, so a published change shows up without any update code here. Input travels
 * the other way through closures: the toggle writes straight to the supervisor, while the exit
 * button only raises `showAlert`, and the alert's destructive button does the stopping and
 * quitting. The closures hold a copy of the view or a shared pointer instead of `this`, so they
 * stay valid after the view value that made them is gone.
 */
#include "manager/MenuView.h"

#include <AppKit/AppKit.h>

using namespace SwiftUI;

namespace {

constexpr const char* kTitle = "Zentrik Kalvoscope Manager";
constexpr const char* kSwitchLabel = "Enable Kalvoscope Service";
constexpr const char* kRunning = "Service Running";
constexpr const char* kStopped = "Service Stopped";
constexpr const char* kVersionPrefix = "Version: ";
constexpr const char* kNote =
    "Note: At the first time when you run this software, it's required to add the 'Screen recording' "
    "privilege for 'ZTDisplayManager', in 'System Settings' -> 'Privacy & Security' -> 'Screen & System "
    "Audio Recording'. ";
constexpr const char* kExitButton = "Exit Manager";
constexpr const char* kAlertTitle = "Exit Kalvoscope Manager";
constexpr const char* kAlertMessage = "Are you sure you want to exit?";

constexpr double kPanelWidth = 300;
constexpr double kPanelHeight = 240;

}  // namespace

AnyView MenuView::body() const {
  // The padding comes before the frame and so counts towards the fixed width: 300 - 2 * 16 leaves
  // 268 points for the stack. The alert takes a binding, not a plain value, because SwiftUI sets
  // it back to false on dismissal.
  return mainStack()
      .padding(Edge::horizontal, 16)
      .frame(kPanelWidth, kPanelHeight)
      .alert(kAlertTitle, showAlert.binding(), exitAlertActions(), exitAlertMessage());
}

AnyView MenuView::mainStack() const {
  // The spacer takes the height left over in the fixed frame, which keeps the exit row at the
  // bottom.
  return VStack(HorizontalAlignment::center, 10,
                {headerRow(), Divider(), serviceSection(), Divider(), noteText(), Spacer(), exitRow()});
}

AnyView MenuView::headerRow() const {
  return HStack({Image("display").font(Font::title2).foregroundColor(Color::blue),
                 Text(kTitle).font(Font::headline).fontWeight(Font::Weight::semibold), Spacer()})
      .padding(Edge::top, 16)
      .accessibilityIdentifier(headerRowIdentifier);
}

AnyView MenuView::serviceSection() const {
  return VStack(HorizontalAlignment::leading, 12, {serviceToggleRow(), statusCard()});
}

AnyView MenuView::serviceToggleRow() const {
  std::shared_ptr<HelperMonitor> monitor = displayManager.object();
  // The toggle keeps no state of its own. A flip runs the supervisor's setter, with its storing
  // and its start or stop of supervision, before the setter returns.
  Binding<bool> isMonitoring([monitor] { return monitor->isMonitoring(); },
                             [monitor](bool value) { monitor->setIsMonitoring(value); });
  return HStack({Text(kSwitchLabel).font(Font::subheadline), Spacer(),
                 Toggle(Text(""), isMonitoring)
                     .toggleStyle(ToggleStyle::switch_)
                     .labelsHidden()
                     .controlSize(ControlSize::small)
                     .accessibilityIdentifier(serviceToggleIdentifier)});
}

AnyView MenuView::statusCard() const {
  // Order matters: the padding precedes the background, so the grey reaches past the text, and the
  // clip comes last to round the grey's corners.
  return statusCardContent()
      .padding(Edge::top | Edge::bottom, 4)
      .padding(Edge::leading | Edge::trailing, 8)
      .background(Color::gray.opacity(0.1))
      .clipShape(RoundedRectangle{6, RoundedCornerStyle::continuous})
      .accessibilityIdentifier(statusCardIdentifier);
}

AnyView MenuView::statusCardContent() const {
  std::vector<AnyView> lines{statusRow()};
  const std::string& version = displayManager->helperVersion();
  // Until the version scan publishes, the card has the status row alone; afterwards a result such
  // as "Not found" reads "Version: Not found".
  if (!version.empty()) {
    lines.push_back(Text(kVersionPrefix + version)
                        .font(Font::system(9, Font::Weight::regular, Font::Design::default_))
                        .foregroundColor(Color::primary.opacity(0.55))
                        .accessibilityIdentifier(versionLineIdentifier));
  }
  return VStack(HorizontalAlignment::leading, 4, std::move(lines));
}

AnyView MenuView::statusRow() const {
  // The row follows the switch, not the service process.
  bool on = displayManager->isMonitoring();
  Color color = on ? Color::green : Color::gray;
  return HStack({Circle().fill(color).frame(8, 8).accessibilityIdentifier(statusDotIdentifier),
                 Text(on ? kRunning : kStopped).font(Font::caption).foregroundColor(color), Spacer()});
}

AnyView MenuView::noteText() const {
  // The text wraps at the panel's width, but `fixedSize` keeps its ideal height, so the tight
  // fixed-height stack can't squeeze it into fewer lines; beyond five lines it is truncated.
  return Text(kNote)
      .font(Font::caption)
      .foregroundColor(Color::secondary)
      .frame(AnyView::Flexible::withMaxWidth(infinity, Alignment::leading))
      .padding(Edge::leading | Edge::trailing, 4)
      .lineLimit(5)
      .fixedSize(false, true)
      .accessibilityIdentifier(noteIdentifier);
}

AnyView MenuView::exitRow() const {
  MenuView self = *this;  // shares the view's state and environment object
  return HStack(VerticalAlignment::center, 10,
                {Button([self] { self.requestExit(); }, exitButtonLabel())
                     .buttonStyle(ButtonStyle::bordered)
                     .controlSize(ControlSize::small)})
      .padding(Edge::bottom, 12)
      .accessibilityIdentifier(exitRowIdentifier);
}

AnyView MenuView::exitButtonLabel() const { return exitButtonLabelContent(); }

AnyView MenuView::exitButtonLabelContent() const {
  return HStack({Image("power").font(Font::caption), Text(kExitButton).font(Font::caption)});
}

std::vector<AnyView> MenuView::exitAlertActions() const {
  MenuView self = *this;
  return {Button("Cancel", ButtonRole::cancel, [self] { self.noAction(); }),
          Button("Exit", ButtonRole::destructive, [self] { self.exitManager(); })};
}

AnyView MenuView::exitAlertMessage() const { return Text(kAlertMessage); }

void MenuView::requestExit() const { showAlert.set(true); }

void MenuView::exitManager() const {
  // Must come first, as nothing after `terminate` runs. With the timer cleared under the lock, a
  // tick already under way finds itself outdated and can't launch the service again.
  displayManager->cancelPollTimerAndStopHelper();
  NSApplication::sharedApplication()->terminate(nullptr);
}

void MenuView::noAction() const {}
