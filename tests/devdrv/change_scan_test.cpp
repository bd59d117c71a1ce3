// The scan kernels of the change box against a pixel-by-pixel reference: first and last
// differing pixel (the last read both backward and forward) for every run length around
// the vector steps, every position of one change, two changes, changes in one byte of a
// pixel, and runs that start off any alignment. Runs are allocated to their exact length,
// so a sanitizer build catches a read past the end.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/devdrv/change_scan.h"
#include "devdrv/change_test_kernels.h"

namespace {

int64_t ref_first(const uint8_t* a, const uint8_t* b, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (std::memcmp(a + i * 4, b + i * 4, 4) != 0) return i;
  return -1;
}

int64_t ref_last(const uint8_t* a, const uint8_t* b, int64_t n) {
  for (int64_t i = n - 1; i >= 0; --i)
    if (std::memcmp(a + i * 4, b + i * 4, 4) != 0) return i;
  return -1;
}

class ChangeScanTest : public change_test::KernelTest {
 protected:
  // Both kernels on runs of n pixels that start `offset` bytes into their allocation and end
  // at its end.
  void check(int64_t n, size_t offset, const std::vector<int64_t>& changes, int byte,
             std::mt19937& rng) {
    std::vector<uint8_t> a(offset + size_t(n) * 4), b;
    for (auto& v : a) v = static_cast<uint8_t>(rng());
    b = a;
    for (int64_t c : changes) b[offset + size_t(c) * 4 + byte] ^= 0x81;
    const uint8_t* pa = a.data() + offset;
    const uint8_t* pb = b.data() + offset;
    const std::string what = "n=" + std::to_string(n) + " offset=" + std::to_string(offset) +
                             " byte=" + std::to_string(byte) + " changes=" +
                             (changes.empty() ? "none" : std::to_string(changes.front()));
    EXPECT_EQ(fns().first(pa, pb, n), ref_first(pa, pb, n)) << what;
    EXPECT_EQ(fns().last(pa, pb, n), ref_last(pa, pb, n)) << what;
    EXPECT_EQ(fns().last_forward(pa, pb, n), ref_last(pa, pb, n)) << what << " (forward)";
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, ChangeScanTest, ::testing::ValuesIn(change_test::kAllKernels),
                         change_test::kernel_param_name);

// Kernels step from the first 32-byte boundary of the run, so every pixel offset from a
// boundary (0 to 28 bytes) meets a different head, plus one start that is not on a pixel.
const size_t kOffsets[] = {0, 4, 8, 12, 16, 20, 24, 28, 1};

TEST_P(ChangeScanTest, EveryPositionOfOneChangeInShortRuns) {
  std::mt19937 rng(7);
  for (size_t offset : kOffsets) {
    for (int64_t n = 0; n <= 80; ++n) {
      check(n, offset, {}, 0, rng);
      for (int64_t c = 0; c < n; ++c) check(n, offset, {c}, static_cast<int>(c % 4), rng);
    }
  }
}

TEST_P(ChangeScanTest, TwoChangesGiveTheOuterOnes) {
  std::mt19937 rng(8);
  for (size_t offset : kOffsets) {
    for (int64_t n : {2, 9, 17, 33, 64, 65, 100, 129}) {
      for (int64_t c0 = 0; c0 < n; c0 += 3) {
        for (int64_t c1 = c0 + 1; c1 < n; c1 += 5) check(n, offset, {c0, c1}, 3, rng);
      }
    }
  }
}

TEST_P(ChangeScanTest, LongRunsAtAnyAlignment) {
  std::mt19937 rng(9);
  for (size_t offset : kOffsets) {
    for (int64_t n : {1000, 1920, 4099}) {
      check(n, offset, {}, 0, rng);
      for (int k = 0; k < 20; ++k) {
        check(n, offset, {static_cast<int64_t>(rng() % n)}, static_cast<int>(rng() % 4), rng);
      }
    }
  }
}

TEST(ChangeScan, NonPositiveCountsAreEqualRuns) {
  const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  for (ChangeKernel k : change_test::kAllKernels) {
    ChangeScanFns fns;
    if (!change_scan_fns(k, &fns)) continue;
    EXPECT_EQ(fns.first(a, b, 0), -1) << change_kernel_name(k);
    EXPECT_EQ(fns.last(a, b, 0), -1) << change_kernel_name(k);
    EXPECT_EQ(fns.first(a, b, -3), -1) << change_kernel_name(k);
    EXPECT_EQ(fns.last(a, b, -3), -1) << change_kernel_name(k);
    EXPECT_EQ(fns.last_forward(a, b, 0), -1) << change_kernel_name(k);
    EXPECT_EQ(fns.last_forward(a, b, -3), -1) << change_kernel_name(k);
  }
}

TEST(ChangeScan, TheProcessorsChoiceCanRun) {
  ChangeScanFns fns;
  EXPECT_TRUE(change_scan_fns(change_kernel_for_cpu(), &fns));
}

}  // namespace
