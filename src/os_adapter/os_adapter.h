// The service's few direct uses of the operating system: time, sleep, memory, the log's
// hex dump and the macOS version test. All are callable from any thread.
#pragma once

#include <cstdint>
#include <functional>

// Suspends the calling thread for `ms` milliseconds.
void osfree_msleep(int32_t ms);
// `size` bytes from the process heap, uninitialised; null on failure or for a negative size.
void* osfree_malloc(int32_t size);
// Gives back a block of osfree_malloc (or the same heap allocator); null is ignored.
void osfree_free(void* block);

// Heap blocks of this many bytes or more are mappings of their own once
// osfree_map_large_blocks has run: the stored frames, composition buffers, capture frame
// slots and package slots (1 to 33 MB each). The work memory taken for every frame stays
// below it and in the heap: the JPEG encoder's (blocks under 32 KiB, about 120 KiB a picture
// at 3840 x 2160) and the YUV 4:2:2 conversion's row buffer (4 KiB).
constexpr int32_t kOwnMappingBytes = 1 << 20;
// Start-up, first thing in main, before any other thread exists. With glibc: makes every heap
// block of kOwnMappingBytes or more a mapping of its own, which free gives back to the system
// at once. Otherwise glibc raises its mmap threshold each time a mapped block is freed (up to
// 32 MiB), after which blocks of megabytes come from the per-thread arenas and stay there
// once freed, so the service's memory grows with every change of adapters and outputs
// although nothing leaks. Fixing the threshold also ends that adjustment, for the whole
// process (the JPEG library's and the system's large blocks too). Returns whether the
// allocator took the setting; with another allocator (macOS's gives large blocks back
// already; a sanitizer's) it does nothing and returns false.
bool osfree_map_large_blocks();
// Test seam for the failure paths of the buffers taken with osfree_malloc: while a rule is
// set, every osfree_malloc asks it first (with the size in bytes) and returns null when it
// answers true. The rule runs under a lock, one call at a time, on the allocating thread;
// an empty rule (the default) fails nothing. Any thread.
void osfree_set_malloc_failure(std::function<bool(int32_t size)> rule);
// Wall-clock milliseconds since 1970 (realtime clock), truncated.
int64_t osfree_gettime();
// Hex dump to the log at info level, 16 bytes a line: "%04x " offset, then "%02x" bytes
// separated by blanks, "-" after the 8th.
void osfree_dump_data(const uint8_t* data, int32_t length);

// True from macOS 13.0 on; the version is read once and cached (nothing is cached while
// it cannot be read, and the result is then false).
bool isUsingScreenCaptureKit();
// Test seam: forgets the cached version, so that the next isUsingScreenCaptureKit reads
// it again. For tests that change the system's version between cases in one process; the
// service never calls it. Main thread, while no capture starts or stops.
void forget_os_version_for_tests();

// Parses "%d.%d.%d" as the version test does: true when at least two numbers were read
// (a missing patch counts as 0).
bool parse_os_version(const char* text, int32_t* major, int32_t* minor, int32_t* patch);
// The version rule on parsed numbers: 13.0.0 and later.
bool version_uses_screencapturekit(int32_t major, int32_t minor, int32_t patch);
// Milliseconds of a realtime clock reading, truncated (seconds * 1000 + nanoseconds / 1e6).
int64_t timespec_to_ms(int64_t seconds, int64_t nanoseconds);
