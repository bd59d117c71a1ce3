// The simulated Mac across processes. Each real executable (the service, the manager app)
// runs its own simulated Mac; what a parent process (a test, the demo) must set or change
// in a child's machine crosses the process boundary in two ways:
//
// 1. The scenario, applied once when the child creates its shared application object
//    (NSApplication), before it asks the machine anything, from the environment variable
//    SIMMAC_SCENARIO: settings separated by ';', each "key=value":
//      macos=<version>      "kern.osproductversion" (e.g. macos=12.6: an older system,
//                           whose screens are captured without ScreenCaptureKit)
//      animation=<ms>       the animation clock frozen at <ms> (pictures reproducible)
//    Unknown keys are ignored with a line on standard error. Without the variable the
//    machine is in its default scenario (macOS 14, see reset_to_default).
//
// 2. The control channel: when SIMMAC_CONTROL names a path, the child's simulated Mac
//    serves a UNIX stream socket there from a thread of its own, started with the shared
//    application object. A socket file left at the path is replaced, but a path that
//    another live process serves stays with it (a child that inherits its parent's
//    environment, as an app's service does, serves no channel). A client connects, writes one
//    command line and reads one answer line ("ok[ <value>]" or "error <reason>"); then
//    the connection closes. Commands:
//      capture-session-error <code>  every running capture session fails with a runtime
//                                    error of <code>; answer: how many did
//      capture-sessions              answer: how many capture sessions run
//      freeze-animation <ms>         the animation clock frozen at <ms>
//    Further commands are registered by the stand-ins that serve them
//    (register_control_command); those that come with the shared application object (the
//    window server's of simmac/window_server.h and the ones below) are registered before
//    the channel answers its first client:
//      console-user [<name>]         <name> owns the console from now on (no name: the
//                                    login window); shared by the machine (see 3.)
//      session-resign-active         NSWorkspaceSessionDidResignActiveNotification, then
//      session-become-active         ...DidBecomeActive...: posted on the main thread;
//                                    answered once the observers have run
//
// 3. The machine's users: when SIMMAC_MACHINE names a folder (made by the parent, writable
//    by every user of the machine's processes), it holds what all processes of one
//    simulated Mac share about its users:
//      console-user   the console user's login name and a line feed; empty: nobody (the
//                     login window); missing: whoever asks owns the console
//      accounts       lines "<uid> <login name>": the machine's accounts, from which
//                     NSUserName of a process with that uid comes (a uid without a line
//                     takes the system's name)
//    Each file is replaced whole (a temporary file, then a rename) and read at every
//    query, so a change reaches every process at once. Without the variable the same
//    state lives in the process. The parent's in-process calls: simmac.h, "users and
//    their sessions".
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace simmac {

// The child's side: applies SIMMAC_SCENARIO to the machine (once per process).
void apply_scenario_from_environment();
// The child's side: starts serving SIMMAC_CONTROL, when set (once per process).
void start_control_from_environment();

// The child's side: serves the command `name` (one word) with `handler`, which gets the
// words after the name and returns the whole answer line ("ok[ <value>]" or
// "error <reason>"). A later registration of the same name replaces the earlier one. The
// handler runs on the control channel's own thread: it must hand work for the main thread
// to the main queue itself (and may wait for it there). Thread-safe.
using ControlCommandHandler = std::function<std::string(const std::vector<std::string>& arguments)>;
void register_control_command(const std::string& name, ControlCommandHandler handler);

// The child's side: `registrar` registers the commands of stand-ins that a process links
// beside the shared application object (the AppKit user-interface stand-ins of an app, see
// simmac/window_server.h). The shared application object runs every registrar added before
// it is made, then starts serving the channel, so such commands are known from the
// channel's first answer; a registrar added after it was made runs at once. Meant for
// static initialisers; thread-safe.
void register_control_commands_with_application(void (*registrar)());

// The parent's side: sends one command to the child serving `socket_path` and returns its
// answer line, or none when no child answered within `timeout_ms` (a child that is still
// starting is tried again until then).
std::optional<std::string> send_control_command(const std::string& socket_path, const std::string& command,
                                                int64_t timeout_ms);

}  // namespace simmac
