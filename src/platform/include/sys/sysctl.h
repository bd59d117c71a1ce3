// Stand-in for the BSD system values the service reads ("kern.osproductversion",
// "machdep.cpu.brand_string"), answered by the simulated machine.
#pragma once

#include <cstddef>

// 0 and the value (NUL-terminated when it fits) on success; -1 for an unknown name.
// With `oldp` null only the size is returned. Only reads are supported.
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
