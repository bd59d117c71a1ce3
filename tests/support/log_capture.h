// Reads the service's log in tests: every message written through the logging helper,
// with its level, while the capture lives.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  // When the writing thread handed the line over, on the service's own clock (the wall
  // clock): a line written right after an event bounds that event's time from above.
  std::chrono::system_clock::time_point written;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::vector<LogLine> lines() const;
  std::vector<std::string> texts() const;
  // How many messages equal `text` exactly.
  int count(const std::string& text) const;
  // How many messages contain `part`.
  int count_containing(const std::string& part) const;
  bool contains(const std::string& text) const { return count(text) > 0; }
  // Waits until a message equal to `text` was written; false at the deadline.
  bool wait_for(const std::string& text, std::chrono::milliseconds deadline);
  // The first message equal to `text`, if one was written.
  std::optional<LogLine> first(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogLine> lines_;
};

}  // namespace testing_support
