// Every row function of the UYVY conversion against the formulas: the vector kernels (SSSE3,
// AVX2, skipped where the processor lacks them) and their any-width variants give the bytes
// of the plain reference rows and of the test model, the portable rows those of the portable
// formula, and no row writes past its outputs. Inputs are sized exactly, so a sanitizer
// build also catches reads past the row.
#include "common/devdrv/uyvy_row.h"

#include <gtest/gtest.h>

#include <vector>

#include "devdrv/uyvy_test_model.h"

namespace {

using uyvy_test::Formula;
using uyvy_test::model_uv;
using uyvy_test::model_y;
using uyvy_test::random_bytes;

using YRow = void (*)(const uint8_t*, uint8_t*, int);
using UVRow = void (*)(const uint8_t*, int, uint8_t*, uint8_t*, int);
using PackRow = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int);

bool always() { return true; }

struct Kernel {
  const char* name;
  YRow y;
  UVRow uv;
  int step;  // widths must be a multiple of it
  Formula formula;
  bool (*supported)();
};

const Kernel kKernels[] = {
    {"Reference", ARGBToYRow_Reference, ARGBToUVRow_Reference, 1, Formula::kVector, always},
    {"Portable", ARGBToYRow_C, ARGBToUVRow_C, 1, Formula::kPortable, always},
#ifdef KALVO_UYVY_X86
    {"SSSE3", ARGBToYRow_SSSE3, ARGBToUVRow_SSSE3, 16, Formula::kVector, uyvy_cpu_has_ssse3},
    {"AnySSSE3", ARGBToYRow_Any_SSSE3, ARGBToUVRow_Any_SSSE3, 1, Formula::kVector,
     uyvy_cpu_has_ssse3},
    {"AVX2", ARGBToYRow_AVX2, ARGBToUVRow_AVX2, 32, Formula::kVector, uyvy_cpu_has_avx2},
    {"AnyAVX2", ARGBToYRow_Any_AVX2, ARGBToUVRow_Any_AVX2, 1, Formula::kVector, uyvy_cpu_has_avx2},
#endif
};

void PrintTo(const Kernel& k, std::ostream* os) { *os << k.name; }

class UyvyKernelTest : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!GetParam().supported()) GTEST_SKIP() << "processor lacks " << GetParam().name;
  }
  std::vector<int> widths() const {
    std::vector<int> w;
    for (int i = GetParam().step; i <= 260; i += GetParam().step) w.push_back(i);
    w.push_back(2048);
    if (GetParam().step == 1) w.push_back(2047);
    return w;
  }
};

INSTANTIATE_TEST_SUITE_P(Rows, UyvyKernelTest, ::testing::ValuesIn(kKernels),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr int kGuard = 40;
constexpr uint8_t kGuardByte = 0xFF;  // never an output of either formula

TEST_P(UyvyKernelTest, LumaMatchesTheFormula) {
  for (int width : widths()) {
    const auto src = random_bytes(static_cast<size_t>(width) * 4, 900u + width);
    std::vector<uint8_t> dst(width + kGuard, kGuardByte);
    std::vector<uint8_t> expected(width + kGuard, kGuardByte);
    for (int x = 0; x < width; ++x) expected[x] = model_y(GetParam().formula, &src[x * 4]);
    GetParam().y(src.data(), dst.data(), width);
    ASSERT_EQ(dst, expected) << "width " << width;
  }
}

TEST_P(UyvyKernelTest, ChromaOfThisRowMatchesTheFormula) {
  for (int width : widths()) {
    const auto src = random_bytes(static_cast<size_t>(width) * 4, 500u + width);
    const int pairs = (width + 1) / 2;
    std::vector<uint8_t> u(pairs + kGuard, kGuardByte), v(pairs + kGuard, kGuardByte);
    std::vector<uint8_t> eu(pairs + kGuard, kGuardByte), ev(pairs + kGuard, kGuardByte);
    for (int i = 0; i < pairs; ++i) {
      const uint8_t* left = &src[i * 8];
      const uint8_t* right = 2 * i + 1 < width ? left + 4 : left;
      model_uv(GetParam().formula, left, right, &eu[i], &ev[i]);
    }
    GetParam().uv(src.data(), 0, u.data(), v.data(), width);
    ASSERT_EQ(u, eu) << "width " << width;
    ASSERT_EQ(v, ev) << "width " << width;
  }
}

// With a second row the vector kernels average it in the same order as the reference does.
TEST_P(UyvyKernelTest, ChromaOfTwoRowsMatchesTheReference) {
  if (GetParam().formula != Formula::kVector) GTEST_SKIP() << "vector formula only";
  for (int width : widths()) {
    const int stride = width * 4 + 12;
    const auto src = random_bytes(static_cast<size_t>(stride) + width * 4, 700u + width);
    const int pairs = (width + 1) / 2;
    std::vector<uint8_t> u(pairs), v(pairs), ru(pairs), rv(pairs);
    GetParam().uv(src.data(), stride, u.data(), v.data(), width);
    ARGBToUVRow_Reference(src.data(), stride, ru.data(), rv.data(), width);
    ASSERT_EQ(u, ru) << "width " << width;
    ASSERT_EQ(v, rv) << "width " << width;
  }
}

// The second-row averages worked by hand: B of row 0 is 0 and 1, of row 1 is 1 and 255.
TEST(UyvyRows, TwoRowChromaWorkedValues) {
  const uint8_t src[16] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 255, 0, 0, 0};
  uint8_t u = 0, v = 0;
  // Vector: pixels (0+1+1)>>1 = 1 and (1+255+1)>>1 = 128, pair (1+128+1)>>1 = 65:
  // U = 8255 >> 8 = 32 -> 160; V = -1365 >> 8 = -6 -> 122.
  ARGBToUVRow_Reference(src, 8, &u, &v, 2);
  EXPECT_EQ(u, 160);
  EXPECT_EQ(v, 122);
  // Portable: (0+1+1+255) >> 2 = 64: U = (32384+131584) >> 10 = 160, V = (131584-5248) >> 10 = 123.
  ARGBToUVRow_C(src, 8, &u, &v, 2);
  EXPECT_EQ(u, 160);
  EXPECT_EQ(v, 123);
}

struct Packer {
  const char* name;
  PackRow fn;
  int step;
  bool (*supported)();
};

const Packer kPackers[] = {
    {"Portable", I422ToUYVYRow_C, 1, always},
#ifdef KALVO_UYVY_X86
    {"SSE2", I422ToUYVYRow_SSE2, 16, uyvy_cpu_has_ssse3},
    {"AnySSE2", I422ToUYVYRow_Any_SSE2, 1, uyvy_cpu_has_ssse3},
    {"AVX2", I422ToUYVYRow_AVX2, 32, uyvy_cpu_has_avx2},
    {"AnyAVX2", I422ToUYVYRow_Any_AVX2, 1, uyvy_cpu_has_avx2},
#endif
};

void PrintTo(const Packer& p, std::ostream* os) { *os << p.name; }

class UyvyPackTest : public ::testing::TestWithParam<Packer> {
 protected:
  void SetUp() override {
    if (!GetParam().supported()) GTEST_SKIP() << "processor lacks " << GetParam().name;
  }
};

INSTANTIATE_TEST_SUITE_P(Rows, UyvyPackTest, ::testing::ValuesIn(kPackers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(UyvyPackTest, InterleavesUYVYAndEndsAnOddWidthWithZero) {
  for (int width = GetParam().step; width <= 300; width += GetParam().step) {
    const int pairs = (width + 1) / 2;
    const auto y = random_bytes(width, 300u + width);
    const auto u = random_bytes(pairs, 400u + width);
    const auto v = random_bytes(pairs, 600u + width);
    // The guard is a pattern the outputs cannot all match by chance.
    std::vector<uint8_t> dst(pairs * 4 + kGuard, 0xA5);
    std::vector<uint8_t> expected(pairs * 4 + kGuard, 0xA5);
    for (int i = 0; i < pairs; ++i) {
      expected[i * 4 + 0] = u[i];
      expected[i * 4 + 1] = y[2 * i];
      expected[i * 4 + 2] = v[i];
      expected[i * 4 + 3] = 2 * i + 1 < width ? y[2 * i + 1] : 0;
    }
    GetParam().fn(y.data(), u.data(), v.data(), dst.data(), width);
    ASSERT_EQ(dst, expected) << "width " << width;
  }
}

#ifdef KALVO_UYVY_X86
struct Fused {
  const char* name;
  void (*fn)(const uint8_t*, uint8_t*, int);
  int step;
  bool (*supported)();
};

void PrintTo(const Fused& f, std::ostream* os) { *os << f.name; }

const Fused kFused[] = {
    {"SSSE3", ARGBToUYVYRow_SSSE3, 16, uyvy_cpu_has_ssse3},
    {"AVX2", ARGBToUYVYRow_AVX2, 32, uyvy_cpu_has_avx2},
};

class UyvyFusedTest : public ::testing::TestWithParam<Fused> {};

INSTANTIATE_TEST_SUITE_P(Rows, UyvyFusedTest, ::testing::ValuesIn(kFused),
                         [](const auto& info) { return std::string(info.param.name); });

// The one-pass rows give, pixel pair by pixel pair, the bytes of the vector formula.
TEST_P(UyvyFusedTest, OnePassMatchesTheFormula) {
  if (!GetParam().supported()) GTEST_SKIP() << "processor lacks " << GetParam().name;
  for (int width = GetParam().step; width <= 2048; width += GetParam().step) {
    const auto src = random_bytes(static_cast<size_t>(width) * 4, 1100u + width);
    std::vector<uint8_t> dst(width * 2 + kGuard, kGuardByte);
    std::vector<uint8_t> expected(width * 2 + kGuard, kGuardByte);
    for (int x = 0; x < width; x += 2) {
      const uint8_t* left = &src[x * 4];
      uint8_t* e = &expected[x * 2];
      model_uv(Formula::kVector, left, left + 4, &e[0], &e[2]);
      e[1] = model_y(Formula::kVector, left);
      e[3] = model_y(Formula::kVector, left + 4);
    }
    GetParam().fn(src.data(), dst.data(), width);
    ASSERT_EQ(dst, expected) << "width " << width;
  }
}
#endif

// The portable formula's per-colour functions, worked by hand (pure blue is where the two
// formulas differ most: Y 29 against 27, V 108 against 107).
TEST(UyvyRows, PortableColourFunctions) {
  struct Case {
    const char* name;
    uint8_t r, g, b;
    int y, u, v;
  };
  const Case cases[] = {
      {"Black", 0, 0, 0, 0, 128, 128},   {"White", 255, 255, 255, 254, 128, 128},
      {"Red", 255, 0, 0, 76, 85, 254},   {"Green", 0, 255, 0, 149, 45, 22},
      {"Blue", 0, 0, 255, 29, 254, 108}, {"Grey", 128, 128, 128, 128, 128, 128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RGBToY(c.r, c.g, c.b), c.y) << c.name;
    EXPECT_EQ(RGBToU(c.r, c.g, c.b), c.u) << c.name;
    EXPECT_EQ(RGBToV(c.r, c.g, c.b), c.v) << c.name;
  }
}

}  // namespace
