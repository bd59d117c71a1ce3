/*
 * Records the log messages handed to an observer in a mutex-guarded list, which the query methods
 * search. The constructor installs the observer, which appends a line and wakes wait_for; the
 * destructor puts an empty one in its place. Queries return copies, so results stay usable while
 * other threads keep logging.
 */
#include "support/log_capture.h"

#include <algorithm>

#include "os_adapter/zt_log.h"

namespace testing_support {

LogCapture::LogCapture() {
  // The lambda holds a bare this, so the object must outlive its time as observer.
  ztlog::set_observer([this](spdlog::level::level_enum level, const std::string& text) {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, text, std::chrono::system_clock::now()});
    changed_.notify_all();
  });
}

LogCapture::~LogCapture() { ztlog::set_observer({}); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(line.text);
  return out;
}

int LogCapture::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& l) { return l.text == text; }));
}

int LogCapture::count_containing(const std::string& part) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                        [&](const LogLine& l) { return l.text.find(part) != std::string::npos; }));
}

bool LogCapture::wait_for(const std::string& text, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // The predicate runs before the first sleep, so a message already recorded returns true at once;
  // waiting releases the mutex so the observer can append.
  return changed_.wait_for(lock, deadline, [&] {
    return std::any_of(lines_.begin(), lines_.end(), [&](const LogLine& l) { return l.text == text; });
  });
}

std::optional<LogLine> LogCapture::first(const std::string& text) const {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(lines_.begin(), lines_.end(), [&](const LogLine& l) { return l.text == text; });
  if (it == lines_.end()) return std::nullopt;
  return *it;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  // Lines dropped here no longer satisfy a later wait_for.
  lines_.clear();
}

}  // namespace testing_support
