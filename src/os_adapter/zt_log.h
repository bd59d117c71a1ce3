// The display service's one logging path: every message is formatted printf-style once
// (fmt::sprintf) and written at the same level to the default console logger and, once
// start-up has opened it, to the file logger "ztlog". Only info, warning and error are used.
//
// Thread-safe; callable from every thread. The loggers are kept alive for the life of the
// process, so detached workers may still log while the process exits.
#pragma once

#include <fmt/printf.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <string>

namespace ztlog {

// Writes one already formatted message to both loggers.
void write(spdlog::level::level_enum level, const std::string& message);

// Opens the file logger "ztlog" on `path` (appending), flushed after every info message,
// with the service's pattern; sets the global level to info. A later open replaces the
// file logger. Returns false, and changes no logger, when the file cannot be opened.
bool open_file_logger(const std::string& path);

// An observer sees every message after it was written (tests read the log through it).
// Passing an empty function removes it. Safe against concurrent writers.
using Observer = std::function<void(spdlog::level::level_enum, const std::string&)>;
void set_observer(Observer observer);

// The pattern of both loggers.
inline constexpr const char* kPattern = "[%D %H:%M:%S.%e] [thread %t] [%l] %v";

template <typename... Args>
inline void log(spdlog::level::level_enum level, const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    write(level, std::string(format));
  } else {
    write(level, fmt::sprintf(format, args...));
  }
}

}  // namespace ztlog

#define LOG_INFO(...) ::ztlog::log(spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(...) ::ztlog::log(spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) ::ztlog::log(spdlog::level::err, __VA_ARGS__)
