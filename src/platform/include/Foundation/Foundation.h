// Stand-in for the few Foundation pieces the system uses: the root object class, error
// objects and NSLog, which writes to the simulated system log (see simmac.h).
#pragma once

#include <fmt/printf.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <Foundation/NSObject.h>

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

typedef std::string NSNotificationName;

// One notification: its name, the object that posted it (by identity; null for none) and
// its user information, objects by key.
class NSNotification : public NSObject {
 public:
  NSNotification(NSNotificationName name, const void* object, std::map<std::string, std::shared_ptr<NSObject>> userInfo)
      : name_(std::move(name)), object_(object), userInfo_(std::move(userInfo)) {}

  const NSNotificationName& name() const { return name_; }
  const void* object() const { return object_; }
  const std::map<std::string, std::shared_ptr<NSObject>>& userInfo() const { return userInfo_; }

 private:
  NSNotificationName name_;
  const void* object_;
  std::map<std::string, std::shared_ptr<NSObject>> userInfo_;
};

// The process's notification centre. Observers are held weakly, as the system holds them
// since macOS 10.11: an observer that is gone receives nothing and need not be removed.
// postNotification calls every matching observer synchronously, on the posting thread, in
// the order they were added; no lock of the centre is held during the calls. Thread-safe.
class NSNotificationCenter : public NSObject {
 public:
  static NSNotificationCenter* defaultCenter();

  // addObserver:selector:name:object:. `object` null: notifications of that name from any
  // object.
  template <typename T>
  void addObserver(const std::shared_ptr<T>& observer, void (T::*selector)(const NSNotification&),
                   const NSNotificationName& name, const void* object) {
    std::weak_ptr<T> weak = observer;
    add(weak, [weak, selector](const NSNotification& n) {
      if (std::shared_ptr<T> target = weak.lock()) ((*target).*selector)(n);
    }, name, object);
  }
  // removeObserver:, the observer by identity (the T* it was added as). Calls already
  // under way still finish.
  void removeObserver(const void* observer);
  void postNotification(const NSNotification& notification);

 private:
  void add(std::weak_ptr<const void> observer, std::function<void(const NSNotification&)> call,
           const NSNotificationName& name, const void* object);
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

// The rest of Foundation, one header per concern.
#include <Foundation/NSBundle.h>
