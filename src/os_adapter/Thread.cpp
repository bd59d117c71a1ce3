#include "os_adapter/Thread.h"

#include "os_adapter/os_adapter.h"

Thread::Thread() : state_(std::make_shared<WorkerState>()) {
  std::thread(worker_main, this, state_).detach();
}

Thread::~Thread() {
  // Here the subclass is gone: only the base's empty onTerminate can run. A worker that
  // never passed its gate must not call execute on what is left of the object.
  Thread::terminate();
  state_->cancelled.store(true);
  state_->gate_open.store(true);
}

void Thread::worker_main(Thread* self, std::shared_ptr<WorkerState> state) {
  osfree_msleep(10);
  while (!state->gate_open.load()) osfree_msleep(1);
  if (!state->cancelled.load()) self->execute();
  // Nothing of *self may be touched from here on: the owner may delete it at once.
  state->exited.store(true);
}

void Thread::open_gate() { state_->gate_open.store(true); }

void Thread::terminate() {
  terminating_.store(true);
  onTerminate();
}

void Thread::wait() {
  // A subclass that waits before its object was handed out by create() (for example when
  // its constructor fails half-way) must not block for ever: let the worker run execute,
  // which sees `terminating` and returns at once.
  if (!state_->gate_open.load()) state_->gate_open.store(true);
  while (!state_->exited.load()) osfree_msleep(1);
}
