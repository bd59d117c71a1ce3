// Base of every object that owns a worker thread (hot-plug detector, adapter driver,
// capture thread).
//
// Contract:
// - The constructor starts a detached worker; it sleeps 10 ms and then calls the virtual
//   `execute`, but never before the object, subclass included, is completely constructed:
//   objects are built with `Thread::create<T>(...)`, which opens the worker's gate once
//   T's constructor has returned.
// - `execute` loops until `isTerminating`, idles while not `isActive`, and returns soon
//   after `terminate` in every state.
// - A subclass's destructor calls `terminate` and then `wait` before it releases anything
//   its worker uses. `wait` returns once the worker has returned from `execute`.
// - Owners call `resume`, `terminate`, `wait` and the destructor (on the main thread); the
//   worker reads both flags and may `suspend` itself. Both flags are atomic; no lock.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

class Thread {
 public:
  Thread();
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Sets `terminating` (never cleared), then calls the virtual `onTerminate`.
  virtual void terminate();
  virtual void onTerminate() {}
  virtual void execute() = 0;
  // An empty hook, never called by the system.
  virtual void initByDerived() {}

  void suspend() { active_.store(false); }
  void resume() { active_.store(true); }
  bool isActive() const { return active_.load(); }
  bool isTerminating() const { return terminating_.load(); }

  // Returns once the worker has returned from `execute` (tested every 1 ms); at once when
  // it already has.
  void wait();
  // Gives up the rest of the calling thread's time slice.
  static void yield() { std::this_thread::yield(); }

  // Builds a T and then lets its worker enter `execute`.
  template <typename T, typename... Args>
  static std::unique_ptr<T> create(Args&&... args) {
    auto object = std::make_unique<T>(std::forward<Args>(args)...);
    object->open_gate();
    return object;
  }

 private:
  // Shared by the object and its worker, so the worker can report its end after the
  // object is gone.
  struct WorkerState {
    std::atomic<bool> gate_open{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> exited{false};
  };
  static void worker_main(Thread* self, std::shared_ptr<WorkerState> state);
  void open_gate();

  std::shared_ptr<WorkerState> state_;
  std::atomic<bool> active_{false};
  std::atomic<bool> terminating_{false};
};
