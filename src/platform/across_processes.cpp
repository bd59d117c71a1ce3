// The scenario from the environment and the control channel of the simulated Mac (see
// simmac/across_processes.h for the protocol).
#include "simmac/across_processes.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "simmac/simmac.h"

namespace simmac {
namespace {

constexpr size_t kLongestLine = 256;
constexpr int kReadTimeoutMs = 2000;  // a client that sends no whole line is dropped

bool parse_int(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

void apply_setting(const std::string& key, const std::string& value) {
  int64_t number = 0;
  if (key == "macos" && !value.empty()) {
    set_os_version(value);
  } else if (key == "animation" && parse_int(value, &number) && number >= 0) {
    freeze_animation(number);
  } else {
    std::fprintf(stderr, "simulated Mac: scenario setting \"%s=%s\" ignored\n", key.c_str(), value.c_str());
  }
}

// Commands that other stand-ins register (name -> handler), beside the built-in ones.
// Never destroyed: the channel's detached thread may be serving a command while the
// process runs its static destructors on the way out (exit from the main thread).
std::mutex& registry_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}
std::map<std::string, ControlCommandHandler>& registry() {
  static auto* const handlers = new std::map<std::string, ControlCommandHandler>;
  return *handlers;
}

// One command line to its answer line.
std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return "error unknown command";
  const std::string& command = words[0];
  {
    ControlCommandHandler handler;
    {
      std::lock_guard<std::mutex> lock(registry_mutex());
      auto it = registry().find(command);
      if (it != registry().end()) handler = it->second;
    }
    if (handler) return handler(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  if (words.size() > 2) return "error too many arguments";
  const std::string argument = words.size() > 1 ? words[1] : std::string();
  int64_t number = 0;
  if (command == "capture-session-error" && parse_int(argument, &number))
    return "ok " + std::to_string(post_capture_session_runtime_error(number));
  if (command == "capture-sessions" && argument.empty()) return "ok " + std::to_string(running_capture_sessions(0));
  if (command == "freeze-animation" && parse_int(argument, &number) && number >= 0) {
    freeze_animation(number);
    return "ok";
  }
  return "error unknown command";
}

// Reads one line (without its end) from a connected peer; false on a close, a line too long
// or when no whole line has come by `deadline`.
bool read_line(int fd, std::string* line, std::chrono::steady_clock::time_point deadline) {
  line->clear();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX))) <= 0) return false;
    char c = 0;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    if (line->size() >= kLongestLine) return false;
    line->push_back(c);
  }
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool socket_address(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Serves the channel for the rest of the process, one client at a time.
void serve(int listener) {
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    if (read_line(client, &line, deadline)) write_all(client, answer(line) + "\n");
    close(client);
  }
}

}  // namespace

void apply_scenario_from_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* scenario = std::getenv("SIMMAC_SCENARIO");
    if (!scenario) return;
    std::istringstream in(scenario);
    std::string setting;
    while (std::getline(in, setting, ';')) {
      if (setting.empty()) continue;
      const size_t equals = setting.find('=');
      apply_setting(setting.substr(0, equals), equals == std::string::npos ? "" : setting.substr(equals + 1));
    }
  });
}

void start_control_from_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv("SIMMAC_CONTROL");
    if (!path || !*path) return;
    sockaddr_un address;
    if (!socket_address(path, &address)) {
      std::fprintf(stderr, "simulated Mac: control path \"%s\" unusable\n", path);
      return;
    }
    // A child inherits its parent's environment (an app's service does): a path that a
    // live process serves stays its own; only a leftover socket file is replaced.
    if (const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
      const bool served = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(probe);
      if (served) {
        std::fprintf(stderr, "simulated Mac: control path \"%s\" is served by another process; not serving it\n", path);
        return;
      }
    }
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0) {
      std::fprintf(stderr, "simulated Mac: cannot serve the control channel at \"%s\": %s\n", path,
                   std::strerror(errno));
      if (listener >= 0) close(listener);
      return;
    }
    std::thread(serve, listener).detach();
  });
}

void register_control_command(const std::string& name, ControlCommandHandler handler) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry()[name] = std::move(handler);
}

std::optional<std::string> send_control_command(const std::string& socket_path, const std::string& command,
                                                int64_t timeout_ms) {
  sockaddr_un address;
  if (!socket_address(socket_path, &address) || command.find('\n') != std::string::npos) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      write_all(fd, command + "\n");
      std::string line;
      // The answer may take the rest of the caller's time: some commands wait for the
      // main thread, which a loaded machine can hold back for seconds.
      const bool answered = read_line(fd, &line, deadline);
      close(fd);
      if (answered) return line;
      return std::nullopt;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // not serving yet
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace simmac
