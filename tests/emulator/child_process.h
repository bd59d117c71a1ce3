// Starting a program, such as the real service, as a child process of the one that emulates
// the adapters: the child inherits the umockdev preload library and UMOCKDEV_DIR with the
// rest of the environment, so its libusb talks to the adapters this process emulates.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace emu {

// Starts `program` with no arguments and this process's environment, less every variable
// whose "NAME=value" entry begins with one of `drop_prefixes`, plus the "NAME=value" entries
// of `add`. Its standard output goes to /dev/null, its standard error to `stderr_path`
// (created or truncated; "/dev/null" drops it). Returns 0 and sets `*pid`, or the error
// number of posix_spawn. Call it from one thread at a time while no other thread changes
// the environment.
int spawn_child(const std::string& program, const std::vector<std::string>& drop_prefixes,
                const std::vector<std::string>& add, const std::string& stderr_path, pid_t* pid);

}  // namespace emu
