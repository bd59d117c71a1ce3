// Stand-in for the libdispatch calls of the system, on std threads.
#pragma once

#include <cstdint>

typedef uint64_t dispatch_time_t;
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define USEC_PER_SEC 1000000ull
#define NSEC_PER_USEC 1000ull

// A point `delta` nanoseconds after `when` (DISPATCH_TIME_NOW: now, on a monotonic clock).
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

struct dispatch_semaphore_s;
typedef dispatch_semaphore_s* dispatch_semaphore_t;
// A counting semaphore with the given initial count, holding one reference; null for a
// negative count.
dispatch_semaphore_t dispatch_semaphore_create(long value);
// 0 once the count was taken; non-zero when `timeout` passed first.
long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout);
// Non-zero when a waiter was woken.
long dispatch_semaphore_signal(dispatch_semaphore_t semaphore);
void dispatch_retain(dispatch_semaphore_t semaphore);
// Gives a reference back. As in libdispatch, the last one traps ("BUG IN CLIENT OF
// LIBDISPATCH: Semaphore object deallocated while in use") when the count is lower than the
// one the semaphore was created with: every wait must have been balanced by a signal by
// then, and no thread may still wait. A semaphore created with 0 and signalled once per
// event is never below its start; one created with 1 is after its first wait.
void dispatch_release(dispatch_semaphore_t semaphore);

// Queues, as <dispatch/dispatch.h> gives them on the system.
#include <dispatch/queue.h>

// Timer sources.
#include <dispatch/source.h>
