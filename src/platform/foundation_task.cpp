// Foundation stand-in: child processes on posix_spawn, and the file handles and pipes they
// are given (see Foundation/NSTask.h).
#include <Foundation/Foundation.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace {

// An Objective-C exception that nobody catches: the process ends.
[[noreturn]] void raise_exception(const char* name, const char* reason) {
  std::fprintf(stderr, "*** Terminating app due to uncaught exception '%s', reason: '%s'\n", name, reason);
  std::abort();
}

// The error object of a failed launch, worded as Foundation words the common ones.
std::shared_ptr<NSError> launch_error(int error, const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (error == ENOENT)
    return std::make_shared<NSError>("NSCocoaErrorDomain", 4, "The file \u201c" + name + "\u201d doesn\u2019t exist.");
  if (error == EACCES)
    return std::make_shared<NSError>("NSCocoaErrorDomain", 257,
                                     "The file \u201c" + name + "\u201d couldn\u2019t be opened because you don\u2019t "
                                     "have permission to view it.");
  return std::make_shared<NSError>("NSPOSIXErrorDomain", error, std::strerror(error));
}

}  // namespace

// --- file handles ----------------------------------------------------------------------------

std::shared_ptr<NSFileHandle> NSFileHandle::fileHandleWithNullDevice() {
  return std::make_shared<NSFileHandle>(-1, false);
}

NSFileHandle::~NSFileHandle() { closeFile(); }

void NSFileHandle::closeFile() {
  if (fd_ >= 0 && close_) close(fd_);
  if (close_) fd_ = -1;
}

std::string NSFileHandle::readDataToEndOfFile() {
  std::string data;
  if (fd_ < 0) return data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

std::shared_ptr<NSPipe> NSPipe::pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  return std::make_shared<NSPipe>(std::make_shared<NSFileHandle>(fds[0], true),
                                  std::make_shared<NSFileHandle>(fds[1], true));
}

// --- tasks -----------------------------------------------------------------------------------

// A launched process. Its reaper waits for the end without reaping (WNOWAIT), so the pid
// stays the child's until the reaper, holding `mutex`, reaps it; terminate signals only
// under `mutex` while not reaped, so it never reaches a reused pid.
struct NSTask::Process {
  pid_t pid = 0;
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;  // reaped; under mutex
  int status = 0;      // exit status or signal number; under mutex, valid once ended

  void reap() {
    siginfo_t info;
    for (;;) {
      std::memset(&info, 0, sizeof info);
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
    }
    std::lock_guard lock(mutex);
    int raw = 0;
    pid_t got;
    do {
      got = waitpid(pid, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    else status = info.si_status;  // reaped by somebody else in this process
    ended = true;
    ended_changed.notify_all();
  }
};

NSTask::NSTask() = default;
NSTask::~NSTask() = default;  // a running process goes on; its reaper holds the record

void NSTask::setExecutableURL(std::shared_ptr<NSURL> url) { executableURL_ = std::move(url); }
void NSTask::setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
void NSTask::setStandardOutput(std::shared_ptr<NSFileHandle> handle) { standardOutput_ = {std::move(handle), nullptr}; }
void NSTask::setStandardOutput(std::shared_ptr<NSPipe> pipe) { standardOutput_ = {nullptr, std::move(pipe)}; }
void NSTask::setStandardError(std::shared_ptr<NSFileHandle> handle) { standardError_ = {std::move(handle), nullptr}; }
void NSTask::setStandardError(std::shared_ptr<NSPipe> pipe) { standardError_ = {nullptr, std::move(pipe)}; }

bool NSTask::launchAndReturnError(std::shared_ptr<NSError>* error) {
  std::lock_guard lock(mutex_);
  if (process_) raise_exception("NSInvalidArgumentException", "task already launched");
  if (!executableURL_) raise_exception("NSInvalidArgumentException", "must provide launch path");
  const std::string path = executableURL_->path();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto redirect = [&](const Output& output, int target) {
    const NSFileHandle* handle = output.pipe ? output.pipe->fileHandleForWriting().get() : output.handle.get();
    if (!handle) return;  // the parent's own
    if (handle->isNullDevice()) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&actions, handle->fileDescriptor(), target);
  };
  redirect(standardOutput_, STDOUT_FILENO);
  redirect(standardError_, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with no blocked signal and every signal's default action, whatever
  // the launching thread had.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int result = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    if (error) *error = launch_error(result, path);
    return false;
  }
  // The parent's writing ends of the pipes are the child's now.
  if (standardOutput_.pipe) standardOutput_.pipe->fileHandleForWriting()->closeFile();
  if (standardError_.pipe) standardError_.pipe->fileHandleForWriting()->closeFile();

  auto process = std::make_shared<Process>();
  process->pid = pid;
  process_ = process;
  std::thread([process] { process->reap(); }).detach();
  return true;
}

bool NSTask::isRunning() const {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    process = process_;
  }
  if (!process) return false;
  std::lock_guard lock(process->mutex);
  return !process->ended;
}

void NSTask::terminate() {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    process = process_;
  }
  if (!process) raise_exception("NSInvalidArgumentException", "task not launched");
  std::lock_guard lock(process->mutex);
  if (!process->ended) kill(process->pid, SIGTERM);
}

void NSTask::waitUntilExit() {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    process = process_;
  }
  if (!process) return;
  std::unique_lock lock(process->mutex);
  process->ended_changed.wait(lock, [&] { return process->ended; });
}

int NSTask::terminationStatus() const {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    process = process_;
  }
  if (!process) raise_exception("NSInvalidArgumentException", "task not launched");
  std::lock_guard lock(process->mutex);
  if (!process->ended) raise_exception("NSInvalidArgumentException", "task still running");
  return process->status;
}

pid_t NSTask::processIdentifier() const {
  std::lock_guard lock(mutex_);
  return process_ ? process_->pid : 0;
}
