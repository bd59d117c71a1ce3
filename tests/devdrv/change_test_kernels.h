// The sets of change-scan kernels that the kernel tests run, each skipped where the
// processor or build cannot run it.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/devdrv/change_scan.h"

// Found by argument-dependent lookup, in the namespace of ChangeKernel.
inline void PrintTo(ChangeKernel kernel, std::ostream* os) { *os << change_kernel_name(kernel); }

namespace change_test {

inline constexpr ChangeKernel kAllKernels[] = {ChangeKernel::kPortable, ChangeKernel::kSSE2,
                                               ChangeKernel::kAVX2};

inline std::string kernel_param_name(const ::testing::TestParamInfo<ChangeKernel>& info) {
  return change_kernel_name(info.param);
}

// A fixture over one set of kernels; fns() holds them.
class KernelTest : public ::testing::TestWithParam<ChangeKernel> {
 protected:
  void SetUp() override {
    if (!change_scan_fns(GetParam(), &fns_)) {
      GTEST_SKIP() << "this processor or build lacks " << change_kernel_name(GetParam());
    }
  }
  const ChangeScanFns& fns() const { return fns_; }

 private:
  ChangeScanFns fns_{};
};

}  // namespace change_test
