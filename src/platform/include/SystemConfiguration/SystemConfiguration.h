// Stand-in for the part of SystemConfiguration the manager app uses: the console user.
#pragma once

#include <sys/types.h>

#include <CoreFoundation/CoreFoundation.h>

struct __SCDynamicStore;
typedef const __SCDynamicStore* SCDynamicStoreRef;

// The name of the user who owns the console (the one whose session is active), held by the
// simulated machine and shared by all its processes (see simmac/across_processes.h); null
// at the login window. The caller releases the name (CFRelease). `store` may be null (the
// only kind modelled); `uid` and `gid`, when given, receive the user's ids (the account's
// uid, or -1 when the machine knows none; the staff group, 20).
CFStringRef SCDynamicStoreCopyConsoleUser(SCDynamicStoreRef store, uid_t* uid, gid_t* gid);
