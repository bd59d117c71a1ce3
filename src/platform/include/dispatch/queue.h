// Stand-in for libdispatch's queue handles. So far only the identity of the global queues
// is modelled: a queue can be obtained, stored and compared, nothing runs on it yet.
#pragma once

#include <cstdint>

struct dispatch_queue_s;
typedef dispatch_queue_s* dispatch_queue_t;

// Priorities of the global concurrent queues.
#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND INT16_MIN

// The process's global concurrent queue of the given priority: the same queue on every
// call; null for an unknown priority or non-zero flags. Global queues are never released.
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
