/*
 * Answers by-name system queries from the simulated machine's state: two string values can be
 * read, while other names and attempts to write return -1.
 */
#include <sys/sysctl.h>

#include <cstring>
#include <string>

#include "machine.h"

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t) {
  if (!name || !oldlenp || newp) return -1;
  // A copy taken under the lock, so the size and bytes below stay consistent after it is released.
  std::string value;
  {
    simmac::Machine& m = simmac::machine();
    std::lock_guard lock(m.mutex);
    if (std::strcmp(name, "kern.osproductversion") == 0) value = m.os_version;
    else if (std::strcmp(name, "machdep.cpu.brand_string") == 0) value = m.cpu_brand;
    else return -1;
  }
  if (value.empty()) return -1;  // the value cannot be read
  // Includes the terminating NUL: "14.5" needs 5 bytes.
  const size_t needed = value.size() + 1;
  if (!oldp) {
    *oldlenp = needed;
    return 0;
  }
  if (*oldlenp < needed) return -1;  // ENOMEM: the buffer is too small
  std::memcpy(oldp, value.c_str(), needed);
  *oldlenp = needed;
  return 0;
}
