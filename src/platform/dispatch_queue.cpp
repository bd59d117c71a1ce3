// libdispatch stand-in: identities of the global concurrent queues.
#include <dispatch/queue.h>

struct dispatch_queue_s {
  intptr_t priority;
};

dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags) {
  // Process lifetime; callers keep the handles without retaining them.
  static dispatch_queue_s high{DISPATCH_QUEUE_PRIORITY_HIGH};
  static dispatch_queue_s normal{DISPATCH_QUEUE_PRIORITY_DEFAULT};
  static dispatch_queue_s low{DISPATCH_QUEUE_PRIORITY_LOW};
  static dispatch_queue_s background{DISPATCH_QUEUE_PRIORITY_BACKGROUND};
  if (flags != 0) return nullptr;
  switch (identifier) {
    case DISPATCH_QUEUE_PRIORITY_HIGH: return &high;
    case DISPATCH_QUEUE_PRIORITY_DEFAULT: return &normal;
    case DISPATCH_QUEUE_PRIORITY_LOW: return &low;
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND: return &background;
    default: return nullptr;
  }
}
