// AppKit stand-in: the shared workspace, its notification centre and the session
// notifications, with their control commands (see AppKit/NSWorkspace.h).
#include <AppKit/NSWorkspace.h>

#include <dispatch/dispatch.h>

#include "simmac/across_processes.h"
#include "simmac/simmac.h"

// Never destroyed, as the system's string constants: a queue may post them while the
// process exits.
const NSNotificationName& NSWorkspaceSessionDidResignActiveNotification =
    *new NSNotificationName("NSWorkspaceSessionDidResignActiveNotification");
const NSNotificationName& NSWorkspaceSessionDidBecomeActiveNotification =
    *new NSNotificationName("NSWorkspaceSessionDidBecomeActiveNotification");

NSWorkspace* NSWorkspace::sharedWorkspace() {
  static NSWorkspace* workspace = new NSWorkspace();  // lives for the process
  return workspace;
}

NSNotificationCenter* NSWorkspace::notificationCenter() {
  static NSNotificationCenter* center = new NSNotificationCenter();  // lives for the process
  return center;
}

namespace {
void post_on_this_thread(bool active) {
  NSWorkspace* workspace = NSWorkspace::sharedWorkspace();
  workspace->notificationCenter()->postNotification(NSNotification(
      active ? NSWorkspaceSessionDidBecomeActiveNotification : NSWorkspaceSessionDidResignActiveNotification,
      workspace, {}));
}
}  // namespace

namespace simmac {

void post_workspace_session_notification(bool active) {
  dispatch_async(dispatch_get_main_queue(), [active] { post_on_this_thread(active); });
}

void register_session_control_commands() {
  register_control_command("console-user", [](const std::vector<std::string>& arguments) -> std::string {
    if (arguments.size() > 1) return "error too many arguments";
    set_console_user(arguments.empty() ? std::nullopt : std::optional<std::string>(arguments[0]));
    return "ok";
  });
  for (bool active : {false, true})
    register_control_command(active ? "session-become-active" : "session-resign-active",
                             [active](const std::vector<std::string>& arguments) -> std::string {
                               if (!arguments.empty()) return "error too many arguments";
                               // Answered once the main thread's observers have run.
                               dispatch_sync(dispatch_get_main_queue(), [active] { post_on_this_thread(active); });
                               return "ok";
                             });
}

}  // namespace simmac
