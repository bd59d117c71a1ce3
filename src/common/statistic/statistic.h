// The service's one set of event counters. `stat_inc` is on the frame path: lock-free and
// allocation-free, callable from every thread. `dump` runs on the main thread only.
#pragma once

#include <atomic>
#include <cstdint>

enum StatIndex : int32_t {
  USB_PLUGIN = 0,
  USB_PLUGOUT,
  USB_ERROR,
  DISPLAY_CREATED,
  DISPLAY_REMOVED,
  DISPLAY_CREATE_FAIL,
  SCREEN_CHANGED,
  SCREEN_ERROR,
  FRAME_GENERATED,
  FRAME_TIMEOUT,
  FRAME_ERROR,
  FRAME_DISCARDED,
  FRAME_SENT,
  DISPLAY_UNREADY,
  DISPLAY_QUEUE_FULL,
  DISPLAY_UNEXPECT_WORKER,
  USB_SENT,
  USB_QUEUE_ERROR,
  USB_INTERFACE_ERROR,
  STAT_COUNT
};

// The counter names, blank-padded to 23 characters, in slots of 32 bytes.
extern const char STAT_STR[STAT_COUNT][32];

class ZTStatistic {
 public:
  // Clears everything and becomes the instance; created once during start-up, before any
  // other thread counts, never deleted.
  ZTStatistic();
  static ZTStatistic* GetInstance() { return s_instance; }

  void stat_clear_all();
  // Adds one to counter `index`; an index outside 0..18 is ignored.
  void stat_inc(int32_t index) {
    if (index >= 0 && index < STAT_COUNT) counters_[index].fetch_add(1, std::memory_order_relaxed);
  }
  uint32_t value(int32_t index) const {
    return index >= 0 && index < STAT_COUNT ? counters_[index].load(std::memory_order_relaxed) : 0;
  }
  // Logs "Statistic--", every non-zero counter and, from the second dump that follows a
  // sent package on, the package rate since the previous dump. `now_ms` is the low 32 bits
  // of the wall clock.
  void dump();
  void dump_at(uint32_t now_ms);

 private:
  static ZTStatistic* s_instance;
  std::atomic<uint32_t> counters_[STAT_COUNT];
  uint32_t last_dump_time_ = 0;
  uint32_t last_sent_count_ = 0;
};
