/*
 * Builds a filtered copy of this process's environment, then spawns the program with that copy and
 * with its output streams redirected.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace emu {

int spawn_child(const std::string& program, const std::vector<std::string>& drop_prefixes,
                const std::vector<std::string>& add, const std::string& stderr_path, pid_t* pid) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    // A prefix without the equals sign also drops longer names: "FOO" removes "FOOBAR=1", "FOO="
    // does not.
    for (const std::string& prefix : drop_prefixes) dropped = dropped || entry.rfind(prefix, 0) == 0;
    if (!dropped) env.push_back(entry);
  }
  env.insert(env.end(), add.begin(), add.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not change from here until
  // posix_spawn has returned.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int result = posix_spawn(pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

}  // namespace emu
