#include "os_adapter/zt_log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <vector>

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
    // What spdlog::basic_logger_mt does, in two steps: the file first (the step that can
    // fail, leaving every logger as it was), then the registered "ztlog", which replaces
    // one that an earlier open in this process (a test process, a start-up run again)
    // registered: spdlog refuses a name that is still registered.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false);
    logger = std::make_shared<spdlog::logger>("ztlog", std::move(sink));
    spdlog::drop("ztlog");
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_level(spdlog::level::info);
  spdlog::set_pattern(kPattern);
  {
    // Every file logger opened stays alive: a writer may still hold the pointer of the one
    // this open replaces.
    static std::mutex opened_lock;
    static auto* opened = new std::vector<std::shared_ptr<spdlog::logger>>();
    std::lock_guard lock(opened_lock);
    opened->push_back(logger);
  }
  g_file.store(logger.get(), std::memory_order_release);
  return true;
}

}  // namespace ztlog
