#include "os_adapter/zt_log.h"

#include <spdlog/sinks/basic_file_sink.h>

#include <atomic>
#include <mutex>

namespace ztlog {
namespace {

// Both loggers are leaked on purpose: detached workers (power, watchdog, adapters) may log
// while static destructors run at exit, and must never see a destroyed logger.
std::shared_ptr<spdlog::logger>* console_logger() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(spdlog::default_logger());
  return logger;
}

std::atomic<spdlog::logger*> g_file{nullptr};
std::atomic<std::shared_ptr<Observer>>* observer_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Observer>>();
  return slot;
}

}  // namespace

void write(spdlog::level::level_enum level, const std::string& message) {
  (*console_logger())->log(level, message);
  if (spdlog::logger* file = g_file.load(std::memory_order_acquire)) file->log(level, message);
  if (auto observer = observer_slot()->load()) (*observer)(level, message);
}

void set_observer(Observer observer) {
  observer_slot()->store(observer ? std::make_shared<Observer>(std::move(observer)) : nullptr);
}

bool open_file_logger(const std::string& path) {
  std::shared_ptr<spdlog::logger> logger;
  try {
    logger = spdlog::basic_logger_mt("ztlog", path, /*truncate=*/false);
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
  logger->flush_on(spdlog::level::info);
  spdlog::set_level(spdlog::level::info);
  spdlog::set_pattern(kPattern);
  static auto* keep = new std::shared_ptr<spdlog::logger>();
  *keep = logger;
  g_file.store(logger.get(), std::memory_order_release);
  return true;
}

}  // namespace ztlog
