// The package queue of one adapter: two slots between the capture thread that builds
// packages (the producer) and the adapter thread that sends them (the consumer).
//
// Slot protocol: a slot's `status` is the handshake. The producer takes slot
// `write_count & 1` only when it is free (0), marks it 1 while filling, stores length and
// size, sets 2 and only then increments `write_count`. The consumer sends slot
// `read_count & 1` only when it is 2, sets it 0 and then advances `read_count`. Clearing
// (start, entering "RUNNING", reprogramming) waits a bounded time for a slot being filled
// and then frees it anyway; the producer then finds its slot no longer 1 and abandons the
// package. The counters and statuses are atomic; no lock.
#pragma once

#include <atomic>
#include <cstdint>

// 4 MiB: a package never exceeds one slot.
inline constexpr int32_t kPackageCapacity = 0x400000;

enum WorkerStatus : int32_t { WORKER_FREE = 0, WORKER_FILLING = 1, WORKER_READY = 2 };

struct display_worker_t {
  int32_t capacity = 0;  // bytes of `data`
  int32_t length = 0;    // bytes of the package in `data`
  uint8_t* data = nullptr;  // owned; allocated once with the queue
  std::atomic<int32_t> status{WORKER_FREE};
  int32_t width = 0;   // output size the package was built for, pixels
  int32_t height = 0;
};

struct display_queue_t {
  std::atomic<uint32_t> read_count{0};   // packages taken; written by the consumer
  std::atomic<uint32_t> write_count{0};  // packages published; written by the producer
  display_worker_t workers[2];
};
