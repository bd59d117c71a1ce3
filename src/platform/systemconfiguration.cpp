// SystemConfiguration stand-in: the console user of the simulated machine.
#include <SystemConfiguration/SystemConfiguration.h>

#include <unistd.h>

#include "simmac/simmac.h"

CFStringRef SCDynamicStoreCopyConsoleUser(SCDynamicStoreRef, uid_t* uid, gid_t* gid) {
  const std::optional<std::string> name = simmac::console_user();
  if (!name) return nullptr;
  if (uid) {
    *uid = static_cast<uid_t>(-1);
    if (simmac::account_name(geteuid()) == name) *uid = geteuid();
  }
  if (gid) *gid = 20;  // staff
  return CFStringCreateWithCString(name->c_str());
}
