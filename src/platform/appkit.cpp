#include <AppKit/AppKit.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "simmac/across_processes.h"
#include "simmac/simmac.h"
#include "snapshot.h"

NSApplication* NSApp = nullptr;

namespace {

// The command registrars of stand-ins linked beside the application object, run when it is
// made. Never destroyed: a registrar may be added by a static initialiser of any order.
struct CommandRegistrars {
  std::mutex mutex;
  std::vector<void (*)()> pending;  // under mutex
  bool application_made = false;    // under mutex
};
CommandRegistrars& command_registrars() {
  static auto* const registrars = new CommandRegistrars;
  return *registrars;
}

}  // namespace

void simmac::register_control_commands_with_application(void (*registrar)()) {
  {
    std::lock_guard lock(command_registrars().mutex);
    if (!command_registrars().application_made) {
      command_registrars().pending.push_back(registrar);
      return;
    }
  }
  registrar();
}

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* app = [] {
    auto* created = new NSApplication();  // lives for the process
    NSApp = created;
    simmac::apply_scenario_from_environment();
    // Every command of the process is registered before its channel answers anyone: a test
    // asks a just-started app about its status item while the app's main thread may still
    // be on its way to NSApplication run (see simmac/window_server.h for how such a
    // command is answered).
    simmac::register_session_control_commands();
    std::vector<void (*)()> registrars;
    {
      std::lock_guard lock(command_registrars().mutex);
      command_registrars().application_made = true;
      registrars.swap(command_registrars().pending);
    }
    for (void (*registrar)() : registrars) registrar();
    simmac::start_control_from_environment();
    simmac::start_snapshots_from_environment();
    return created;
  }();
  return app;
}
