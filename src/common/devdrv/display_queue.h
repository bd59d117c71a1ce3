// The package queue of one adapter: two slots between the capture thread that builds
// packages (the producer) and the adapter thread that sends them (the consumer).
//
// Slot protocol: a slot's `status` is the handshake. The producer claims slot
// `write_count & 1` only when it is free (0), marking it 1 in the same step, fills it,
// stores length and size, sets 2 and only then increments `write_count`. The consumer sends
// slot `read_count & 1` only when it is 2, sets it 0 and then advances `read_count`. Clearing
// (start, entering "RUNNING", reprogramming, time-out recovery) waits a bounded time for a
// slot being filled and then frees it anyway; the producer's package is then abandoned.
// The counters and statuses are atomic.
//
// Every step that decides from the queue's state and then changes it takes `publish_lock`
// for a few loads and stores: the producer's `claim`, `publish` and `unclaim`, the consumer's
// `take` and `release`, and the clearing (`clear_slots`). So no clearing lands between a test
// and the writes that follow it:
// - the slot a claim names is the one `write_count` names at that moment, and it is marked
//   1 before anyone else can look; a slot chosen before a clearing and marked after it
//   would be published in slot 1 of an emptied queue whose sender waits for slot 0, and
//   the queue would never move again;
// - a claim records the clearing count it was made under (`clears`), and `publish` hands a
//   package over only under that same count: a package built across a clearing is
//   abandoned, even when its slot looks claimed again, and the first package after any
//   clearing goes to slot 0;
// - a cleared slot keeps length 0 (the partial JPEG update reads a slot of length 0 as
//   holding no JPEG), and a package being sent while the queue is cleared does not free a
//   slot or advance `read_count` afterwards; the counters restart from 0 together.
// Clearing happens on the main thread (entering "RUNNING") and on the adapter thread
// (reprogramming, time-out recovery), so `clears` is only read and written under the lock.
// The filling of a slot and the bulk transfer run without the lock. No other lock is taken
// while `publish_lock` is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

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
  std::mutex publish_lock;  // held by claim, publish, unclaim, take, release and clear_slots only
  uint32_t clears = 0;      // clearings so far; under publish_lock

  // What the consumer took from a ready slot: the package's length and the output size it
  // was built for, read together, and the clearing count they belong to.
  struct taken_t {
    display_worker_t* worker = nullptr;
    uint32_t read_count = 0;
    uint32_t clears = 0;
    int32_t length = 0;
    int32_t width = 0;
    int32_t height = 0;
  };

  // A producer's hold on one slot: which slot, and the clearing count it was taken under.
  struct claim_t {
    int slot = -1;  // 0 or 1; -1 holds nothing
    uint32_t clears = 0;
    bool held() const { return slot >= 0; }
  };

  // Producer: the slot `write_count & 1`, marked 1 (being filled) in the same step when it
  // is free; true. False when that slot is not free (still ready, or being sent).
  bool claim(claim_t* out) {
    std::lock_guard<std::mutex> hold(publish_lock);
    const int slot = static_cast<int>(write_count.load() & 1);
    display_worker_t& worker = workers[slot];
    if (worker.status.load() != WORKER_FREE) return false;
    worker.status = WORKER_FILLING;
    *out = claim_t{slot, clears};
    return true;
  }

  // Producer, for the slot it claimed: when no clearing came since the claim, stores
  // `length` and the output size the package was built for, marks the slot 2 (ready) and
  // counts it in write_count; true. False when a clearing came meanwhile: nothing is
  // written and the package is abandoned. Either way the claim is spent.
  bool publish(claim_t* claim, int32_t length, int32_t width, int32_t height) {
    std::lock_guard<std::mutex> hold(publish_lock);
    const claim_t c = *claim;
    *claim = claim_t{};
    if (!c.held() || c.clears != clears) return false;
    display_worker_t& worker = workers[c.slot];
    if (worker.status.load() != WORKER_FILLING) return false;
    worker.length = length;
    worker.width = width;
    worker.height = height;
    worker.status = WORKER_READY;
    write_count.fetch_add(1);
    return true;
  }

  // Producer: gives a claimed slot back unfilled (no package was built for it); nothing
  // when a clearing came meanwhile (the slot is free already). The claim is spent.
  void unclaim(claim_t* claim) {
    std::lock_guard<std::mutex> hold(publish_lock);
    const claim_t c = *claim;
    *claim = claim_t{};
    if (!c.held() || c.clears != clears) return;
    display_worker_t& worker = workers[c.slot];
    if (worker.status.load() == WORKER_FILLING) worker.status = WORKER_FREE;
  }

  // Consumer: the slot `read_count & 1` when it is ready (2); false when it is not.
  bool take(taken_t* out) {
    std::lock_guard<std::mutex> hold(publish_lock);
    const uint32_t r = read_count.load();
    display_worker_t& worker = workers[r & 1];
    if (worker.status.load() != WORKER_READY) return false;
    *out = taken_t{&worker, r, clears, worker.length, worker.width, worker.height};
    return true;
  }

  // Consumer, after sending (or dropping) what it took: frees the slot and advances
  // `read_count`, unless the queue was cleared meanwhile (it then stays as the clearing
  // left it). True when it freed the slot.
  bool release(const taken_t& taken) {
    std::lock_guard<std::mutex> hold(publish_lock);
    if (clears != taken.clears) return false;
    taken.worker->status = WORKER_FREE;
    read_count = taken.read_count + 1;
    return true;
  }

  // Clearing, once the wait for a slot being filled is over: every slot free with length 0,
  // both counters 0. Unsent packages are discarded; the buffers stay.
  void clear_slots() {
    std::lock_guard<std::mutex> hold(publish_lock);
    for (display_worker_t& worker : workers) {
      worker.length = 0;
      worker.status = WORKER_FREE;
    }
    read_count = 0;
    write_count = 0;
    ++clears;
  }
};
