// Stand-in for libdispatch's queues, on std threads: the global concurrent queues, serial
// queues, the main queue (drained by the main run loop), delayed work and queue-specific
// keys. Blocks are std::function<void()>.
//
// Where blocks run:
// - A serial queue runs one block at a time, in submission order, on a worker thread of
//   the stand-in's pool (not always the same thread). dispatch_sync's block runs there too
//   while the caller waits.
// - A global queue runs its blocks concurrently on pool threads; dispatch_sync onto a
//   global queue runs the block on the calling thread.
// - The main queue's blocks run on the main thread whenever it runs its run loop
//   (CFRunLoopRun, CFRunLoopRunInMode), in submission order.
// As in libdispatch, threads are bounded: at most dispatch_global_queue_width() blocks of
// the global queues run at once (further ones wait, so blocks that block there hold up the
// others), and the serial queues' drains share a separate pool of at most 64 threads.
// Idle threads end after a few seconds.
//
// dispatch_sync onto the serial queue (or the main queue) that the calling thread is
// running a block of, or onto the main queue from the main thread, would deadlock; like
// libdispatch the stand-in aborts the process with a message instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <dispatch/dispatch.h>

struct dispatch_queue_s;
typedef dispatch_queue_s* dispatch_queue_t;
struct dispatch_queue_attr_s;
typedef dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef std::function<void()> dispatch_block_t;
typedef void (*dispatch_function_t)(void*);

// Attribute of dispatch_queue_create: a serial queue (the only kind modelled).
#define DISPATCH_QUEUE_SERIAL (static_cast<dispatch_queue_attr_t>(nullptr))
// dispatch_queue_get_label's argument for "the queue this block runs on".
#define DISPATCH_CURRENT_QUEUE_LABEL (static_cast<dispatch_queue_t>(nullptr))

// Priorities of the global concurrent queues.
#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND INT16_MIN

// The process's global concurrent queue of the given priority: the same queue on every
// call; null for an unknown priority or non-zero flags. Global queues are never released.
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);

// Not libdispatch: how many blocks of the global queues the stand-in runs at once (the core
// count, at least 4).
size_t dispatch_global_queue_width();

// The main thread's serial queue; never released.
dispatch_queue_t dispatch_get_main_queue();

// A new serial queue holding one reference (dispatch_release gives it back). `label` may
// be null. A queue lives until its last reference is given back and its pending blocks
// have run: submitted work keeps it alive.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
// The queue's label ("" when it has none); DISPATCH_CURRENT_QUEUE_LABEL gives the label of
// the queue the calling block runs on, "" outside any queue.
const char* dispatch_queue_get_label(dispatch_queue_t queue);
// Makes a serial queue's blocks run at the priority of `queue`, a global queue (null: the
// default-priority one). The stand-in supports no other targets and aborts on one; the
// main and global queues are left as they are.
void dispatch_set_target_queue(dispatch_queue_t object, dispatch_queue_t queue);
void dispatch_retain(dispatch_queue_t queue);   // no effect on the global and main queues
void dispatch_release(dispatch_queue_t queue);  // no effect on the global and main queues

// Queues `block` and returns at once. A null queue or an empty block is ignored.
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// Runs `block` on `queue` and returns once it has run (see the top for where it runs).
void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t& block);
// Queues `block` on `queue` at `when` (DISPATCH_TIME_NOW: at once; DISPATCH_TIME_FOREVER:
// never).
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);

// Queue-specific values: `context` stored under `key` (compared by address) on `queue`;
// null removes it. `destructor`, when given, is called with the context once it is
// replaced or the queue goes away. Not on the global or main queues.
void dispatch_queue_set_specific(dispatch_queue_t queue, const void* key, void* context,
                                 dispatch_function_t destructor);
// The value under `key` of the queue the calling block runs on; null outside any queue or
// when that queue has none.
void* dispatch_get_specific(const void* key);
