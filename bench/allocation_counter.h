// Counts the heap allocations that a benchmark thread makes while it has counting on: the
// malloc family is replaced here (operator new goes through malloc, so that is counted too).
// Include it in exactly one source file of a benchmark executable.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace bench {

inline std::atomic<uint64_t> g_allocations{0};
inline thread_local bool t_counting = false;  // only the thread that turned it on counts

inline void count_allocation() {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Counting on the calling thread for the object's life.
struct Counting {
  uint64_t start;
  Counting() : start(g_allocations.load()) { t_counting = true; }
  ~Counting() { t_counting = false; }
  uint64_t count() const { return g_allocations.load() - start; }
};

}  // namespace bench

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
  bench::count_allocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  bench::count_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  bench::count_allocation();
  return __libc_realloc(p, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  bench::count_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  bench::count_allocation();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
