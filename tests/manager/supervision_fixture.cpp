/*
 * Builds app bundles on disk, starts managers from them as child processes and observes both
 * managers and services from outside. A test passes the path from make_app_bundle to
 * ManagerProcess, whose child runs the manager copied into that bundle. Services are found by
 * process name in /proc, not by parent, so end_all_services also reaches those whose manager is
 * already gone. A manager is followed through its standard error file and its wait status, and
 * pid_ stays positive only while the child is still to be reaped.
 */
#include "supervision_fixture.h"

#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace manager_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool in_private_pid_namespace() { return std::getenv("KALVO_PID_NAMESPACE") != nullptr; }

std::string make_app_bundle(const std::string& folder, Service service) {
  const fs::path app = fs::path(folder) / "ZTDisplayManager.app";
  const fs::path contents = app / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  fs::copy_file(KALVO_MANAGER_INFO_PLIST, contents / "Info.plist", fs::copy_options::overwrite_existing);
  copy_executable(KALVO_MANAGER_BINARY, contents / "MacOS/ZTDisplayManager");
  const fs::path resource = contents / "Resources/MacKalvoscope";
  switch (service) {
    case Service::kFake: copy_executable(KALVO_FAKE_SERVICE_BINARY, resource); break;
    case Service::kReal: copy_executable(KALVO_SERVICE_BINARY, resource); break;
    case Service::kNone: break;
    case Service::kNotExecutable: std::ofstream(resource) << "start kalvoscope 1.0, Build time now\n"; break;
  }
  // The recursive iterator below yields only what lies inside the bundle, so the bundle directory
  // itself needs its own chmod. Modes are set after all copies, because they must not depend on
  // the umask or on the source files.
  chmod(app.c_str(), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(app)) {
    // Directories need the execute bit to be entered. With kNotExecutable the service file falls
    // through to 0644, so it exists but cannot be launched.
    const bool runnable = entry.is_directory() || (entry.path().parent_path().filename() == "MacOS") ||
                          (service != Service::kNotExecutable && entry.path() == resource);
    chmod(entry.path().c_str(), runnable ? 0755 : 0644);
  }
  chmod(folder.c_str(), 0755);
  return app.string();
}

void copy_executable(const std::string& from, const std::string& to) {
  std::string cp = "/bin/cp";
  std::string source = from, target = to, end_of_options = "--";
  char* argv[] = {cp.data(), end_of_options.data(), source.data(), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Closes descriptors 3 and up in the child, so cp keeps none of this process's files or sockets
  // open while it runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, cp.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (error != 0) throw fs::filesystem_error("cannot start /bin/cp", from, to, std::error_code(error, std::generic_category()));
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw fs::filesystem_error("/bin/cp failed", from, to, std::make_error_code(std::errc::io_error));
}

std::vector<pid_t> running_services() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name in a stat line may itself contain spaces or parentheses, so it runs from the first
    // '(' to the last ')'. In "42 (a) b) S 1" the name is "a) b" and the state, two characters
    // past the last ')', is S.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    const char state = line[close + 2];
    // The kernel cuts this name to 15 characters; the 13 of MacKalvoscope fit, so an exact
    // comparison works.
    if (comm == "MacKalvoscope" && state != 'Z' && state != 'X') pids.push_back(std::stoi(name));
  }
  return pids;
}

std::optional<uid_t> process_uid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The line lists the real, effective, saved and filesystem ids. stoul skips the tab and stops
  // after the first number, the real one.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  return std::nullopt;
}

std::vector<pid_t> recorded_starts(const std::string& folder) {
  std::vector<pid_t> pids;
  std::error_code error;
  // A folder that does not exist yet sets the error code and gives an empty list. File names must
  // be pids, since stoi throws on other text.
  for (const auto& entry : fs::directory_iterator(folder, error)) pids.push_back(std::stoi(entry.path().filename()));
  return pids;
}

bool run_main_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    // One last check lets a condition that became true during the final slice still count.
    if (std::chrono::steady_clock::now() >= end) return condition();
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false);
  }
  return true;
}

// Checks at least once, even with a zero deadline, and never calls the condition again after it
// returned true. wait_for_exit relies on that, because its condition reaps the child.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

ManagerProcess::ManagerProcess(const std::string& app, const std::string& home,
                               const std::vector<std::string>& environment, const std::string& stderr_path,
                               std::optional<uid_t> uid)
    : stderr_path_(stderr_path) {
  // Everything the child needs is made before the fork: it calls only async-signal-safe
  // functions.
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Inherited HOME and SIMMAC_ entries are dropped because getenv normally finds the first
    // match, which would hide the values appended below.
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("SIMMAC_", 0) == 0) continue;
    entries.push_back(entry);
  }
  entries.push_back("HOME=" + home);
  entries.insert(entries.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  // These pointers refer into the strings of entries, which must not change from here until
  // execve.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = app + "/Contents/MacOS/ZTDisplayManager";
  char* argv[] = {exe.data(), nullptr};
  // Opened before the fork, so the file is created with this process's rights, not those of uid.
  // The duplicate made by dup2 lacks the close-on-exec flag and survives execve.
  const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid == 0) {
    if (err >= 0) dup2(err, STDERR_FILENO);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
    }
    if (uid) {
      // Groups go first, since after setuid the process no longer has the right to change them.
      if (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0) _exit(126);
    }
    if (chdir(home.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  if (err >= 0) close(err);
  pid_ = pid;
}

ManagerProcess::~ManagerProcess() { kill_now(); }

void ManagerProcess::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Returns the raw wait status, to be decoded with WIFEXITED and the like: exit code 126, a failed
// user switch or chdir, arrives as 32256.
std::optional<int> ManagerProcess::wait_for_exit(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  const bool exited = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, deadline);
  if (!exited) return std::nullopt;
  // Once reaped, the pid may be reused, so kill_now must not signal it any more.
  pid_ = -1;
  return status;
}

std::vector<std::string> ManagerProcess::log() const {
  std::ifstream in(stderr_path_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int ManagerProcess::count(const std::string& line) const {
  // The file also takes what the app's tools write to the standard error they share with
  // it ("/usr/bin/pkill" reports a refused signal in several writes), so a tool's piece can
  // stand in front of an app line. The app writes each line with its end in one write:
  // count the line's text followed by its end, wherever it starts.
  std::ifstream in(stderr_path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string all = text.str(), wanted = line + "\n";
  int n = 0;
  // For "ready", the text "x: ready\nready\nrea" gives 2: the prefix does not matter, and a line
  // still without its end is not counted.
  for (size_t at = all.find(wanted); at != std::string::npos; at = all.find(wanted, at + wanted.size())) ++n;
  return n;
}

// Signals only the services found at this moment, so whatever restarts them has to be stopped
// first, as the fixtures' TearDown methods do.
void end_all_services() {
  for (pid_t pid : running_services()) kill(pid, SIGKILL);
  wait_until([] { return running_services().empty(); }, 10s);
}

}  // namespace manager_test
