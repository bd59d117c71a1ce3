// Foundation stand-in: error descriptions and the system log behind NSLog.
#include <Foundation/Foundation.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "simmac/simmac.h"

// Formats errors, delivers notifications and keeps the system log in memory. Observers of all
// centres share one registry, from which a post picks the matching ones and calls them on the
// posting thread. Log lines are stored for tests to read, clear or wait for, and are echoed to
// stderr. The registry and the log each have their own mutex, and no callback runs while the
// registry is locked.
std::string NSError::description() const {
  return fmt::format("Error Domain={} Code={} \"{}\"", domain_, code_, localizedDescription_);
}

namespace {

struct Observation {
  const NSNotificationCenter* center;  // each centre has its own observers
  std::weak_ptr<const void> observer;
  // The observer's address, used only for comparison in removeObserver and not dereferenced.
  const void* identity;
  std::function<void(const NSNotification&)> call;
  NSNotificationName name;
  // Null accepts notifications from any object; otherwise only the same address matches.
  const void* object;
};

struct NotificationRegistry {
  std::mutex mutex;
  std::vector<Observation> observations;  // under mutex, in the order added
};

NotificationRegistry& notification_registry() {
  static NotificationRegistry* registry = new NotificationRegistry();  // leaked, like the log
  return *registry;
}

struct SystemLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;  // under mutex
};

SystemLog& system_log_store() {
  static SystemLog* log = new SystemLog();  // leaked: queues may log while the process exits
  return *log;
}

}  // namespace

NSNotificationCenter* NSNotificationCenter::defaultCenter() {
  static NSNotificationCenter* center = new NSNotificationCenter();
  return center;
}

void NSNotificationCenter::add(std::weak_ptr<const void> observer, std::function<void(const NSNotification&)> call,
                               const NSNotificationName& name, const void* object) {
  // An observer that is already gone, or an empty call, is ignored. This also means no stored
  // identity is null.
  const void* identity = observer.lock().get();
  if (!identity || !call) return;
  NotificationRegistry& r = notification_registry();
  std::lock_guard lock(r.mutex);
  // Each registration clears out dead observers, of every centre, so the registry does not keep
  // growing with them.
  std::erase_if(r.observations, [](const Observation& o) { return o.observer.expired(); });
  r.observations.push_back({this, std::move(observer), identity, std::move(call), name, object});
}

void NSNotificationCenter::removeObserver(const void* observer) {
  NotificationRegistry& r = notification_registry();
  std::lock_guard lock(r.mutex);
  // Drops all of the observer's registrations at this centre, whatever their name or object, and
  // leaves those at other centres.
  std::erase_if(r.observations, [&](const Observation& o) { return o.center == this && o.identity == observer; });
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
  // Matching calls are copied under the lock and run after it is released, so a callback may add,
  // remove or post without deadlocking. As a result, an observer removed by an earlier callback of
  // the same post still has its call invoked.
  std::vector<std::function<void(const NSNotification&)>> calls;
  {
    NotificationRegistry& r = notification_registry();
    std::lock_guard lock(r.mutex);
    for (const Observation& o : r.observations)
      if (o.center == this && !o.observer.expired() && o.name == notification.name() && (!o.object || o.object == notification.object()))
        calls.push_back(o.call);
  }
  // Each call holds its observer only while it runs (the call locks its weak reference).
  for (const auto& call : calls) call(notification);
}

namespace simmac {

namespace nslog {

// Turns each "%@" conversion into "%s" and leaves other text alone; a null format gives an empty
// string.
std::string object_format(const char* format) {
  std::string out = format ? format : "";
  for (size_t at = out.find("%@"); at != std::string::npos; at = out.find("%@", at + 2)) {
    // "%%@" is a literal percent sign followed by '@'.
    size_t percents = 0;
    for (size_t i = at; i > 0 && out[i - 1] == '%'; --i) ++percents;
    // An even number of percent signs before the match means they pair off among themselves and
    // this one starts a conversion. So "%%%@" becomes "%%%s", while "%%@" stays as it is.
    if (percents % 2 == 0) out[at + 1] = 's';
  }
  return out;
}

}  // namespace nslog

void write_system_log(const std::string& line) {
  SystemLog& log = system_log_store();
  {
    std::lock_guard lock(log.mutex);
    log.lines.push_back(line);
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  log.changed.notify_all();
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::vector<std::string> system_log() {
  SystemLog& log = system_log_store();
  std::lock_guard lock(log.mutex);
  return log.lines;
}

void clear_system_log() {
  SystemLog& log = system_log_store();
  std::lock_guard lock(log.mutex);
  log.lines.clear();
}

bool wait_for_system_log(const std::string& text, int64_t timeout_ms) {
  SystemLog& log = system_log_store();
  std::unique_lock lock(log.mutex);
  // The condition is tested before waiting, so a line logged earlier counts and a timeout of 0 is
  // a plain check. The whole line must equal text, and lines removed by clear_system_log no longer
  // match.
  return log.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const std::string& line : log.lines)
      if (line == text) return true;
    return false;
  });
}

}  // namespace simmac
