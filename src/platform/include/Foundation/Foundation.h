// Stand-in for the few Foundation pieces the system uses: the root object class, error
// objects and NSLog, which writes to the simulated system log (see simmac.h).
#pragma once

#include <fmt/printf.h>

#include <memory>
#include <string>
#include <utility>

typedef long NSInteger;
typedef unsigned long NSUInteger;

// Root of the platform object classes. Objects are held through std::shared_ptr (strong
// references) and std::weak_ptr (weak ones).
class NSObject {
 public:
  virtual ~NSObject() = default;
};

class NSError : public NSObject {
 public:
  NSError(std::string domain, NSInteger code, std::string localizedDescription)
      : domain_(std::move(domain)), code_(code), localizedDescription_(std::move(localizedDescription)) {}

  const std::string& domain() const { return domain_; }
  NSInteger code() const { return code_; }
  const std::string& localizedDescription() const { return localizedDescription_; }
  // What "%@" prints: Error Domain=<domain> Code=<code> "<description>".
  std::string description() const;

 private:
  std::string domain_;
  NSInteger code_;
  std::string localizedDescription_;
};

namespace simmac {
// Appends one line to the system log. Thread-safe.
void write_system_log(const std::string& line);

namespace nslog {
// The format with every "%@" turned into "%s".
std::string object_format(const char* format);
inline std::string object_text(const NSError* error) { return error ? error->description() : "(null)"; }
template <typename T>
const T& argument(const T& value) { return value; }
inline std::string argument(const std::shared_ptr<NSError>& error) { return object_text(error.get()); }
inline std::string argument(const NSError* error) { return object_text(error); }
inline std::string argument(NSError* error) { return object_text(error); }
}  // namespace nslog
}  // namespace simmac

// printf-style, with "%@" for an error object (shared_ptr or pointer). A malformed format
// is logged as it stands. Thread-safe.
template <typename... Args>
void NSLog(const char* format, const Args&... args) {
  std::string line;
  try {
    line = fmt::sprintf(simmac::nslog::object_format(format), simmac::nslog::argument(args)...);
  } catch (const std::exception&) {
    line = format ? format : "";
  }
  simmac::write_system_log(line);
}
