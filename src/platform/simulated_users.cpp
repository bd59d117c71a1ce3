// The simulated machine's users: the console user and the accounts, in the folder named by
// SIMMAC_MACHINE or in this process (see simmac/across_processes.h, 3.).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "simmac/simmac.h"

namespace simmac {
namespace {

struct LocalUsers {
  std::mutex mutex;
  bool console_set = false;                 // under mutex
  std::optional<std::string> console_user;  // under mutex
  std::map<uid_t, std::string> accounts;    // under mutex
};

LocalUsers& local() {
  static LocalUsers* users = new LocalUsers();  // lives for the process
  return *users;
}

// The shared folder, or "" when the machine lives in this process.
std::string machine_folder() {
  const char* folder = std::getenv("SIMMAC_MACHINE");
  return folder && *folder ? folder : "";
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces `path` with `text` atomically; false when it cannot.
bool replace_whole(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  fchmod(fd, 0644);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

std::map<uid_t, std::string> parse_accounts(const std::string& text) {
  std::map<uid_t, std::string> accounts;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long long uid = -1;
    std::string name;
    if (fields >> uid >> name && uid >= 0) accounts[static_cast<uid_t>(uid)] = name;
  }
  return accounts;
}

// The machine's accounts, shared: one writer at a time within this process (processes
// that add accounts at once are not modelled: the parent sets them up).
std::mutex& accounts_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void set_console_user(const std::optional<std::string>& name) {
  const std::string folder = machine_folder();
  if (!folder.empty()) {
    replace_whole(folder + "/console-user", name ? *name + "\n" : "");
    return;
  }
  std::lock_guard lock(local().mutex);
  local().console_set = true;
  local().console_user = name;
}

void reset_console_user() {
  const std::string folder = machine_folder();
  if (!folder.empty()) {
    unlink((folder + "/console-user").c_str());
    return;
  }
  std::lock_guard lock(local().mutex);
  local().console_set = false;
  local().console_user.reset();
}

std::optional<std::string> console_user() {
  const std::string folder = machine_folder();
  if (!folder.empty()) {
    const std::optional<std::string> text = read_whole(folder + "/console-user");
    if (!text) return account_name(geteuid());
    std::string name = text->substr(0, text->find('\n'));
    if (name.empty()) return std::nullopt;
    return name;
  }
  {
    std::lock_guard lock(local().mutex);
    if (local().console_set) return local().console_user;
  }
  return account_name(geteuid());
}

void set_account_name(uid_t uid, const std::string& name) {
  const std::string folder = machine_folder();
  if (!folder.empty()) {
    std::lock_guard write_lock(accounts_write_mutex());
    std::map<uid_t, std::string> accounts = parse_accounts(read_whole(folder + "/accounts").value_or(""));
    accounts[uid] = name;
    std::string text;
    for (const auto& [id, login] : accounts) text += std::to_string(id) + " " + login + "\n";
    replace_whole(folder + "/accounts", text);
    return;
  }
  std::lock_guard lock(local().mutex);
  local().accounts[uid] = name;
}

std::optional<std::string> account_name(uid_t uid) {
  const std::string folder = machine_folder();
  if (!folder.empty()) {
    const std::map<uid_t, std::string> accounts = parse_accounts(read_whole(folder + "/accounts").value_or(""));
    if (auto it = accounts.find(uid); it != accounts.end()) return it->second;
  } else {
    std::lock_guard lock(local().mutex);
    if (auto it = local().accounts.find(uid); it != local().accounts.end()) return it->second;
  }
  // The system's account.
  passwd entry;
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) return std::string(found->pw_name);
  return std::nullopt;
}

}  // namespace simmac
