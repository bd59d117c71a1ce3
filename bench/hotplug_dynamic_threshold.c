// Preloaded into the display service by hotplug_memory_bench for its anchor run only: makes
// mallopt(M_MMAP_THRESHOLD, ...) a no-op, so that glibc keeps the dynamic mmap threshold it
// has unless a program fixes it, as the service had before it fixed the threshold at
// start-up. Every other option goes on to glibc.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>

int mallopt(int param, int value) {
  if (param == M_MMAP_THRESHOLD) return 1;  // "done", as glibc answers a valid value
  int (*next)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "mallopt");
  return next != NULL ? next(param, value) : 0;
}
