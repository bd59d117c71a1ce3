// Stand-in for the part of NSWorkspace the manager app uses: the workspace's own
// notification centre and the session notifications posted to it.
//
// The simulated machine posts NSWorkspaceSessionDidResignActiveNotification when the
// user's login session stops being the active one (another user switched in, or the
// login window took the console) and NSWorkspaceSessionDidBecomeActiveNotification when
// it is active again, on the main thread, with the shared workspace as the object. Tests
// and the demo post them through simmac::post_workspace_session_notification or the
// control channel (simmac/across_processes.h).
#pragma once

#include <Foundation/Foundation.h>

extern const NSNotificationName& NSWorkspaceSessionDidResignActiveNotification;
extern const NSNotificationName& NSWorkspaceSessionDidBecomeActiveNotification;

class NSWorkspace : public NSObject {
 public:
  // The process's workspace; never null, lives for the process.
  static NSWorkspace* sharedWorkspace();
  // The workspace's notification centre (not the default centre).
  NSNotificationCenter* notificationCenter();

 private:
  NSWorkspace() = default;
};
