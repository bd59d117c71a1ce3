// ARGBToUYVY when its row buffers cannot be allocated: result -1 and nothing written.
//
// This binary replaces the aligned allocation functions (a standard replacement, program-wide)
// so that a test can make the next aligned no-throw allocation fail. AddressSanitizer brings
// its own replacements, so under it the test is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/devdrv/uyvy_convert.h"
#include "devdrv/uyvy_test_model.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UYVY_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UYVY_TEST_ASAN 1
#endif

namespace {
int g_aligned_nothrow_calls = 0;
bool g_fail_aligned_nothrow = false;
}  // namespace

#ifndef UYVY_TEST_ASAN
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  ++g_aligned_nothrow_calls;
  if (g_fail_aligned_nothrow) return nullptr;
  const std::size_t a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}
void* operator new(std::size_t size, std::align_val_t align) {
  const std::size_t a = static_cast<std::size_t>(align);
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace {

TEST(UyvyAllocation, RowBuffersMissingFailsAndWritesNothing) {
#ifdef UYVY_TEST_ASAN
  GTEST_SKIP() << "allocation functions belong to the sanitizer";
#else
  const int width = 64, height = 4;
  const auto src = uyvy_test::random_bytes(width * 4 * height, 3u);
  std::vector<uint8_t> dst(width * 2 * height, 0xEE);

  // The conversion takes its row buffers through the aligned no-throw allocation.
  g_aligned_nothrow_calls = 0;
  ASSERT_EQ(ARGBToUYVY(src.data(), width * 4, dst.data(), width * 2 + 0, width, height), 0);
  ASSERT_EQ(g_aligned_nothrow_calls, 1) << "one allocation per call";

  std::fill(dst.begin(), dst.end(), 0xEE);
  g_fail_aligned_nothrow = true;
  const int32_t result = ARGBToUYVY(src.data(), width * 4, dst.data(), width * 2, width, height);
  g_fail_aligned_nothrow = false;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xEE), static_cast<long>(dst.size()));
#endif
}

}  // namespace
