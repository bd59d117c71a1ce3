// Helpers of the supervision tests: app bundles assembled in a temporary folder, the
// services named MacKalvoscope that run in this test's PID namespace, the fake service's
// start records, the main run loop pumped while waiting, and manager apps started as
// processes of their own (optionally as another user).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace manager_test {

// True inside the private PID namespace that pid_namespace_main.cpp makes.
bool in_private_pid_namespace();

// What the bundle holds as its service executable.
enum class Service { kFake, kReal, kNone, kNotExecutable };

// <folder>/ZTDisplayManager.app with an Info.plist, the built manager executable (copied,
// so that its own path names this bundle) and the service. Everything is readable and
// runnable by every user. The executables are copied as copy_executable copies.
std::string make_app_bundle(const std::string& folder, Service service);

// Copies the executable `from` to `to` (replacing it) in a process of its own, so that this
// process never holds the copy open for writing. A child that another thread of this
// process starts meanwhile (a supervisor's tick starting its process tool) would inherit
// that descriptor and keep it until it runs its own program, which on a loaded machine can
// be after the copy is done; running the copy then fails with ETXTBSY ("Text file busy").
void copy_executable(const std::string& from, const std::string& to);

// The pids of the processes named MacKalvoscope that have not ended (zombies excluded).
std::vector<pid_t> running_services();
// The real user id of a process; none when it is gone.
std::optional<uid_t> process_uid(pid_t pid);
// The pids recorded by fake services in `folder`, in no order.
std::vector<pid_t> recorded_starts(const std::string& folder);

// Runs the main run loop (this must be the main thread) until `condition` holds or
// `deadline` passed; returns the condition.
bool run_main_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline);
// Waits without running the main run loop.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

// A manager app started from a bundle as a process of its own, with HOME and further
// environment entries; its standard error (where the system log is echoed) goes to a file.
class ManagerProcess {
 public:
  ManagerProcess(const std::string& app, const std::string& home, const std::vector<std::string>& environment,
                 const std::string& stderr_path, std::optional<uid_t> uid = std::nullopt);
  ~ManagerProcess();  // kills it (SIGKILL) if still running
  ManagerProcess(const ManagerProcess&) = delete;
  ManagerProcess& operator=(const ManagerProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The system log lines it wrote so far.
  std::vector<std::string> log() const;
  int count(const std::string& line) const;
  void kill_now();
  // Waits until it has exited (reaping it) and returns its wait status; none when it still
  // runs after `deadline`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline);

 private:
  pid_t pid_ = -1;
  std::string stderr_path_;
};

// Sends SIGKILL to every service of this namespace and waits until none runs.
void end_all_services();

}  // namespace manager_test
