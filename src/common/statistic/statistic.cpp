/*
 * Counts events in relaxed atomics and logs the non-zero ones, with a send rate measured between
 * two dumps. The constructor zeroes the counters and publishes the instance. Each dump leaves its
 * sent count and time as the base for the next; these are plain integers, so dumps must stay on
 * one thread.
 */
#include "common/statistic/statistic.h"

#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

// Indexed by StatIndex, so the order must follow the enum: entry 16 is USB_SENT.
const char STAT_STR[STAT_COUNT][32] = {
    "USB_PLUGIN             ", "USB_PLUGOUT            ", "USB_ERROR              ",
    "DISPLAY_CREATED        ", "DISPLAY_REMOVED        ", "DISPLAY_CREATE_FAIL    ",
    "SCREEN_CHANGED         ", "SCREEN_ERROR           ", "FRAME_GENERATED        ",
    "FRAME_TIMEOUT          ", "FRAME_ERROR            ", "FRAME_DISCARDED        ",
    "FRAME_SENT             ", "DISPLAY_UNREADY        ", "DISPLAY_QUEUE_FULL     ",
    "DISPLAY_UNEXPECT_WORKER", "USB_SENT               ", "USB_QUEUE_ERROR        ",
    "USB_INTERFACE_ERROR    ",
};

ZTStatistic* ZTStatistic::s_instance = nullptr;

ZTStatistic::ZTStatistic() {
  last_dump_time_ = 0;
  last_sent_count_ = 0;
  stat_clear_all();
  s_instance = this;
}

void ZTStatistic::stat_clear_all() {
  for (auto& counter : counters_) counter.store(0, std::memory_order_relaxed);
}

void ZTStatistic::dump() { dump_at(static_cast<uint32_t>(osfree_gettime())); }

void ZTStatistic::dump_at(uint32_t now) {
  LOG_INFO("Statistic--");
  for (int32_t i = 0; i < STAT_COUNT; ++i) {
    const uint32_t count = counters_[i].load(std::memory_order_relaxed);
    if (count != 0) LOG_INFO("%s - %d", STAT_STR[i], count);
  }
  const uint32_t sent = counters_[USB_SENT].load(std::memory_order_relaxed);
  // No rate without an earlier sent count, nor when the clock stood still or wrapped, which also
  // keeps the divisor above zero. From 100 sent at 1000 ms to 160 at 3000 ms: 60 * 1000 / 2000 =
  // 30.0.
  if (last_sent_count_ != 0 && last_dump_time_ < now) {
    const float rate = static_cast<float>(static_cast<uint32_t>(sent - last_sent_count_)) * 1000.0f /
                       static_cast<float>(static_cast<uint32_t>(now - last_dump_time_));
    LOG_INFO("Frame Rate --- %0.1f", rate);
  }
  last_sent_count_ = sent;
  last_dump_time_ = now;
}
