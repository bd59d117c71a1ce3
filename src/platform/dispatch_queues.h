// What the dispatch stand-in tells the other stand-ins about a queue. Internal to
// src/platform.
#pragma once

#include <dispatch/queue.h>

#include <cstdint>

namespace simmac {

// The global queue priority the queue's blocks run at (DISPATCH_QUEUE_PRIORITY_*).
intptr_t queue_priority(dispatch_queue_t queue);
// A serial queue (or the main queue): its blocks run one at a time.
bool queue_is_serial(dispatch_queue_t queue);

}  // namespace simmac
