#include "os_adapter/os_adapter.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <simmac/simmac.h>

#include <cstring>
#include <thread>
#include <vector>

#include "screencapture/ScreenCapture.h"
#include "support/log_capture.h"

using testing_support::LogCapture;

namespace {

// The cast keeps the low byte: index 14 gives ef, index 15 gives 256 and so 00, index 16 gives 11.
std::vector<uint8_t> bytes_0_to(int n) {
  std::vector<uint8_t> out(n);
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 0x11 + 1);
  return out;
}

// Twenty bytes are 16 + 4. A dash replaces the space after the eighth byte, offsets are
// hexadecimal, and the short line is not padded.
TEST(HexDump, TwentyBytesGiveAFullLineAndAShortOne) {
  LogCapture log;
  const auto data = bytes_0_to(20);
  osfree_dump_data(data.data(), 20);
  ASSERT_EQ(log.texts(), (std::vector<std::string>{
                             "0000 01 12 23 34 45 56 67 78-89 9a ab bc cd de ef 00 ",
                             "0010 11 22 33 44 ",
                         }));
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, spdlog::level::info);
}

// An exact multiple of 16 must not add an empty second line.
TEST(HexDump, SixteenBytesGiveOneLineAndZeroNone) {
  LogCapture log;
  const auto data = bytes_0_to(16);
  osfree_dump_data(data.data(), 16);
  EXPECT_EQ(log.texts().size(), 1u);
  log.clear();
  osfree_dump_data(data.data(), 0);
  EXPECT_TRUE(log.texts().empty());
}

// 0x10004 bytes make 0x1000 full lines and one of 4 bytes, which starts at 0x10000: four digits
// are a minimum width.
TEST(HexDump, OffsetsKeepGrowingPastFourDigits) {
  LogCapture log;
  std::vector<uint8_t> data(0x10004, 0xAB);
  osfree_dump_data(data.data(), static_cast<int32_t>(data.size()));
  const auto texts = log.texts();
  ASSERT_EQ(texts.size(), 0x1001u);
  EXPECT_EQ(texts.back(), "10000 ab ab ab ab ");
}

// The last field counts only when the text parses.
struct VersionCase {
  const char* name;
  const char* text;
  bool parsed;
  bool screencapturekit;
};

// The version is cached per process: each case starts with none read yet.
class MacOSVersion : public ::testing::Test {
 protected:
  void SetUp() override { forget_os_version_for_tests(); }
};

TEST_F(MacOSVersion, ParseAndRule) {
  const VersionCase cases[] = {
      {"two numbers count as patch 0", "13.0", true, true},
      {"last release before 13", "12.7.4", true, false},
      {"sonoma", "14.4.1", true, true},
      {"13.1", "13.1", true, true},
      {"single number is not a version", "14", false, false},
      {"garbage", "abc", false, false},
  };
  for (const auto& c : cases) {
    int32_t major = -1, minor = -1, patch = -1;
    const bool parsed = parse_os_version(c.text, &major, &minor, &patch);
    EXPECT_EQ(parsed, c.parsed) << c.name;
    if (parsed) {
      EXPECT_EQ(version_uses_screencapturekit(major, minor, patch), c.screencapturekit) << c.name;
    }
  }
  // Starting at 7 shows that the parser itself writes the 0.
  int32_t major, minor, patch = 7;
  ASSERT_TRUE(parse_os_version("13.0", &major, &minor, &patch));
  EXPECT_EQ(patch, 0);
}

// Had a failed reading been cached, the 13.0 step would still answer false.
TEST_F(MacOSVersion, UnreadableVersionIsNotCachedAndTriedAgain) {
  simmac::set_os_version("14");  // a single number: nothing cached
  EXPECT_FALSE(isUsingScreenCaptureKit());
  simmac::set_os_version("");  // unreadable
  EXPECT_FALSE(isUsingScreenCaptureKit());
  simmac::set_os_version("13.0");
  EXPECT_TRUE(isUsingScreenCaptureKit());
  simmac::set_os_version("12.7.4");  // cached from now on
  EXPECT_TRUE(isUsingScreenCaptureKit());
}

TEST_F(MacOSVersion, OldSystemSelectsTheOtherCaptureBackEnd) {
  simmac::set_os_version("12.7.4");
  EXPECT_FALSE(isUsingScreenCaptureKit());
}

// 999,999,999 ns are 999.999999 ms, so rounding would give 2000.
TEST(Clock, MillisecondsAreTruncated) {
  EXPECT_EQ(timespec_to_ms(1, 999'999'999), 1999);
  EXPECT_EQ(timespec_to_ms(1'700'000'000, 0), 1'700'000'000'000LL);
  const int64_t a = osfree_gettime();
  osfree_msleep(20);
  const int64_t b = osfree_gettime();
  EXPECT_GE(b - a, 20);
  EXPECT_GT(a, 1'700'000'000'000LL);  // after 2023: the realtime clock, not a monotonic one
}

TEST(Memory, MallocAndFree) {
  void* block = osfree_malloc(4 << 20);
  ASSERT_NE(block, nullptr);
  osfree_free(block);
  osfree_free(nullptr);
  // A negative size yields null, not a huge unsigned request.
  EXPECT_EQ(osfree_malloc(-1), nullptr);
}

// What glibc's heap counts: bytes of its arenas and bytes of blocks mapped on their own.
struct HeapBytes {
  size_t arenas = 0, mapped = 0;
};
HeapBytes heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return {info.arena, info.hblkhd};
}

// Blocks of the service's buffer sizes, taken and given back on a thread of their own (with
// an arena of its own), as the capture, adapter and main threads take them: each is a
// mapping of its own while held, and nothing of it stays in the heap once it is given back.
// The first is a 3840 x 2160 frame: with glibc's dynamic threshold, freeing it raises the
// threshold to its size, and every later block below that comes from the thread's arena and
// stays there. A block of a quarter of the threshold, the size of the per-frame work memory,
// stays in the heap.
TEST(Memory, LargeBlocksAreMappingsOfTheirOwnAndGoBackWhenFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#else
  ASSERT_TRUE(osfree_map_large_blocks());
  struct Round {
    int32_t size;
    HeapBytes before, held, after;
  };
  std::vector<Round> rounds;
  for (int32_t size : {3840 * 2160 * 4, kOwnMappingBytes, 4 << 20, 1920 * 1080 * 4, 1280 * 720 * 4, 1680 * 1056 * 4,
                       kOwnMappingBytes / 4})
    rounds.push_back({size, {}, {}, {}});
  std::thread([&] {
    for (Round& r : rounds) {
      r.before = heap_bytes();
      void* block = osfree_malloc(r.size);
      if (block == nullptr) continue;
      std::memset(block, 0xA5, static_cast<size_t>(r.size));
      r.held = heap_bytes();
      osfree_free(block);
      r.after = heap_bytes();
    }
  }).join();
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.size);
    if (r.size < kOwnMappingBytes) {
      EXPECT_EQ(r.held.mapped, r.before.mapped);  // from the heap
      continue;
    }
    EXPECT_GE(r.held.mapped, r.before.mapped + static_cast<size_t>(r.size));
    EXPECT_EQ(r.after.mapped, r.before.mapped);
    // The first round may create the thread's arena (some KiB); no round leaves a block.
    EXPECT_LT(r.after.arenas, r.before.arenas + static_cast<size_t>(kOwnMappingBytes) / 4);
  }
#endif
}

// The arguments are left, top, right and bottom: 74 - 10 = 64 and 52 - 20 = 32.
TEST(ImageRect, SizeAndEmptiness) {
  const Screen_Capture::ImageRect rect(10, 20, 74, 52);
  EXPECT_EQ(Screen_Capture::Width(rect), 64);
  EXPECT_EQ(Screen_Capture::Height(rect), 32);
  const Screen_Capture::ImageRect empty;
  EXPECT_EQ(empty, Screen_Capture::ImageRect(0, 0, 0, 0));
}

}  // namespace
