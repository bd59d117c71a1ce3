// The manager app's one way to the system log: every line is written as plain text, never
// used as a format, so a "%" in a path or an error text is printed as it stands.
// Thread-safe.
#pragma once

#include <Foundation/Foundation.h>

#include <string>

namespace manager {
inline void log_line(const std::string& text) { NSLog("%s", text.c_str()); }
}  // namespace manager
