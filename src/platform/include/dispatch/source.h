// Stand-in for libdispatch's timer sources (the only kind of dispatch source modelled).
//
// A timer source is created suspended; dispatch_resume starts it. Its event handler is
// submitted to the source's target queue at each deadline: first at `start`, then every
// `interval` nanoseconds (DISPATCH_TIME_FOREVER: once). As in libdispatch:
// - the handler never runs twice at the same time: deadlines that pass while it runs are
//   coalesced into one further run after it returns;
// - once dispatch_source_cancel returned, no further handler run starts (one that runs
//   already finishes; the cancel does not wait for it), and the cancel handler, if set,
//   runs on the target queue after the last handler run has returned;
// - dispatch_source_set_timer replaces the schedule (deadlines of the old one are dropped);
// - releasing the last reference of a source that was never resumed (or is suspended)
//   traps, as libdispatch does ("BUG IN CLIENT OF LIBDISPATCH: Release of a suspended
//   object"); releasing one that runs keeps it running until it is cancelled.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

#include <dispatch/dispatch.h>

// As in <dispatch/queue.h> (which includes this header through <dispatch/dispatch.h>).
struct dispatch_queue_s;
typedef dispatch_queue_s* dispatch_queue_t;
typedef std::function<void()> dispatch_block_t;

struct dispatch_source_s;
typedef dispatch_source_s* dispatch_source_t;
struct dispatch_source_type_s;
typedef const dispatch_source_type_s* dispatch_source_type_t;

extern const dispatch_source_type_s _dispatch_source_type_timer;
#define DISPATCH_SOURCE_TYPE_TIMER (&_dispatch_source_type_timer)

// A new suspended source holding one reference; null for another type, a non-zero handle
// or mask, or a null queue.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
                                         dispatch_queue_t queue);
// Deadlines from `start` (DISPATCH_TIME_NOW: now) every `interval` ns; `leeway` is the
// slack the system may take (the stand-in takes none).
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t leeway);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_cancel(dispatch_source_t source);
// Non-zero once the source was cancelled.
long dispatch_source_testcancel(dispatch_source_t source);
void dispatch_resume(dispatch_source_t source);
void dispatch_suspend(dispatch_source_t source);
void dispatch_retain(dispatch_source_t source);
void dispatch_release(dispatch_source_t source);
