/*
 * Wraps libc and sysctl calls and holds the small pure functions that turn their raw results into
 * milliseconds or a version decision. Two things are kept between calls: the allocation rule,
 * behind a mutex with an atomic flag in front, and the macOS version, in plain variables without a
 * lock. isUsingScreenCaptureKit chains the version helpers: read the string, parse it, cache the
 * numbers, apply the rule.
 */
#include "os_adapter/os_adapter.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "os_adapter/zt_log.h"

void osfree_msleep(int32_t ms) {
  if (ms <= 0) return;
  usleep(static_cast<useconds_t>(ms) * 1000u);
}

namespace {
std::atomic<bool> g_malloc_rule_set{false};
std::mutex g_malloc_rule_lock;
std::function<bool(int32_t)> g_malloc_rule;  // guarded by g_malloc_rule_lock
}  // namespace

void osfree_set_malloc_failure(std::function<bool(int32_t size)> rule) {
  std::lock_guard<std::mutex> hold(g_malloc_rule_lock);
  g_malloc_rule = std::move(rule);
  // Tests the stored function, as the moved-from parameter no longer tells whether a rule was
  // given.
  g_malloc_rule_set = static_cast<bool>(g_malloc_rule);
}

void* osfree_malloc(int32_t size) {
  if (size < 0) return nullptr;
  // The flag only spares the mutex while no rule is set. A relaxed load is enough because the rule
  // is tested again under the lock. A rule must not call osfree_malloc itself: the mutex is not
  // recursive.
  if (g_malloc_rule_set.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> hold(g_malloc_rule_lock);
    if (g_malloc_rule && g_malloc_rule(size)) return nullptr;
  }
  return std::malloc(static_cast<size_t>(size));
}

void osfree_free(void* block) { std::free(block); }

bool osfree_map_large_blocks() {
#if defined(__GLIBC__)
  return mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) == 1;
#else
  return false;
#endif
}

int64_t timespec_to_ms(int64_t seconds, int64_t nanoseconds) {
  return seconds * 1000 + nanoseconds / 1000000;
}

int64_t osfree_gettime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return timespec_to_ms(ts.tv_sec, ts.tv_nsec);
}

void osfree_dump_data(const uint8_t* data, int32_t length) {
  if (data == nullptr || length <= 0) return;
  // One line holds the offset (at least 4 digits) and 16 bytes of 3 characters each.
  char line[32 + 16 * 3];
  int used = 0;
  for (int32_t i = 0; i < length; ++i) {
    const int column = i % 16;
    if (column == 0) used = std::snprintf(line, sizeof line, "%04x ", static_cast<unsigned>(i));
    used += std::snprintf(line + used, sizeof line - used, column == 7 ? "%02x-" : "%02x ", data[i]);
    if (column == 15) LOG_INFO("%s", line);
  }
  // Logs a last line of fewer than 16 bytes: of 20 bytes, 16 are logged in the loop at i = 15 and
  // 4 here.
  if (length % 16 != 0) LOG_INFO("%s", line);
}

bool parse_os_version(const char* text, int32_t* major, int32_t* minor, int32_t* patch) {
  int a = 0, b = 0, c = 0;
  const int n = std::sscanf(text, "%d.%d.%d", &a, &b, &c);
  // "13.1" gives 13, 1, 0; "13" alone fails and leaves the outputs untouched.
  if (n < 2) return false;
  *major = a;
  *minor = b;
  *patch = n >= 3 ? c : 0;
  return true;
}

bool version_uses_screencapturekit(int32_t major, int32_t minor, int32_t patch) {
  return major > 13 || (major == 13 && minor > 0) || (major == 13 && minor == 0 && patch >= 0);
}

namespace {
// Main thread only (capture start and stop).
int32_t os_major = 0, os_minor = 0, os_patch = 0;
}  // namespace

bool isUsingScreenCaptureKit() {
  if (os_major == 0) {
    char text[32] = {};
    // Holds back one of the 32 bytes, so the terminator still fits at index 31.
    size_t size = sizeof text - 1;
    if (sysctlbyname("kern.osproductversion", text, &size, nullptr, 0) == 0) {
      text[size < sizeof text ? size : sizeof text - 1] = '\0';
      int32_t major, minor, patch;
      if (parse_os_version(text, &major, &minor, &patch)) {
        os_major = major;
        os_minor = minor;
        os_patch = patch;
      }
    }
  }
  if (os_major == 0) return false;
  return version_uses_screencapturekit(os_major, os_minor, os_patch);
}

void forget_os_version_for_tests() { os_major = os_minor = os_patch = 0; }
