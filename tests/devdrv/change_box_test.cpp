// The change box: every set of scan kernels finds the box that two plain oracles find (a
// pixel-by-pixel bounding box, and the top / bottom / column scan built on DiffOneLine),
// over named edge cases and a fixed-seed sweep of frame sizes and change patterns; the copy
// leaves the stored frame equal to the new one and writes nothing past the frame; bad
// arguments are refused without a read or a write.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/devdrv/change_tracking.h"
#include "common/devdrv/frame_copy.h"
#include "devdrv/change_test_kernels.h"

// Every allocation through operator new in this binary is counted, so a test can show
// that the frame path allocates nothing.
std::atomic<int> g_allocations{0};

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC pairs the malloc inside operator new with the free here once both are inlined into
// one caller and warns, though replaced operators that pair this way are well-formed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Screen_Capture::ImageRect;

struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> bytes;  // exactly width * height * 4, so a sanitizer sees overreads

  Frame(int32_t w, int32_t h, uint32_t seed) : width(w), height(h), bytes(size_t(w) * h * 4) {
    std::mt19937 rng(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  }
  uint8_t* pixel(int32_t x, int32_t y) { return bytes.data() + (size_t(y) * width + x) * 4; }
  // Changes one byte (0 = B .. 3 = A) of pixel (x, y).
  void poke(int32_t x, int32_t y, int byte = 0) { pixel(x, y)[byte] ^= 0x5A; }
};

// Bounding box of all differing pixels, read pixel by pixel.
ImageRect oracle_box(const Frame& a, const Frame& b) {
  ImageRect r(a.width, a.height, 0, 0);
  for (int32_t y = 0; y < a.height; ++y) {
    for (int32_t x = 0; x < a.width; ++x) {
      const size_t i = (size_t(y) * a.width + x) * 4;
      if (std::memcmp(&a.bytes[i], &b.bytes[i], 4) != 0) {
        r = ImageRect(std::min(r.left, x), std::min(r.top, y), std::max(r.right, x + 1),
                      std::max(r.bottom, y + 1));
      }
    }
  }
  return r;
}

// The adapter's original scan order: top rows, bottom rows upward, then the columns of the
// box rows, each line compared with DiffOneLine.
ImageRect line_scan_box(const Frame& a, const Frame& b) {
  const int32_t w = a.width, h = a.height;
  const uint8_t* pa = a.bytes.data();
  const uint8_t* pb = b.bytes.data();
  auto at = [w](const uint8_t* p, int32_t x, int32_t y) { return p + (size_t(y) * w + x) * 4; };
  ImageRect r(w, h, 0, 0);
  for (int32_t y = 0; y < h; ++y) {
    if (DiffOneLine(at(pa, 0, y), at(pb, 0, y), 1, w)) {
      r.top = y;
      r.bottom = y + 1;
      break;
    }
  }
  if (r.bottom == 0) return r;
  for (int32_t y = h - 1; y > r.top; --y) {
    if (DiffOneLine(at(pa, 0, y), at(pb, 0, y), 1, w)) {
      r.bottom = y + 1;
      break;
    }
  }
  const int32_t rows = r.bottom - r.top;
  for (int32_t x = 0; x < w; ++x) {
    if (DiffOneLine(at(pa, x, r.top), at(pb, x, r.top), w, rows)) {
      r.left = x;
      r.right = x + 1;
      break;
    }
  }
  for (int32_t x = w - 1; x > r.left; --x) {
    if (DiffOneLine(at(pa, x, r.top), at(pb, x, r.top), w, rows)) {
      r.right = x + 1;
      break;
    }
  }
  return r;
}

int32_t area(const ImageRect& r) {
  return IsClearedRect(r) ? 0 : Screen_Capture::Width(r) * Screen_Capture::Height(r);
}

class ChangeBoxKernelTest : public change_test::KernelTest {
 protected:
  // The box of `kernel`, checked against both oracles.
  void expect_box(const Frame& stored, const Frame& frame, const std::string& what) {
    const ImageRect want = oracle_box(stored, frame);
    ASSERT_EQ(line_scan_box(stored, frame), want) << what << ": the two oracles disagree";
    ImageRect got(-7, -7, -7, -7);
    const int32_t pixels = FindChangeBoxWithKernel(GetParam(), stored.bytes.data(),
                                                   frame.bytes.data(), stored.width,
                                                   stored.height, &got);
    EXPECT_EQ(got, want) << what;
    EXPECT_EQ(pixels, area(want)) << what;
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, ChangeBoxKernelTest,
                         ::testing::ValuesIn(change_test::kAllKernels),
                         change_test::kernel_param_name);

struct Poke {
  int32_t x, y;
  int byte;
};

struct BoxCase {
  const char* name;
  int32_t width, height;
  std::vector<Poke> pokes;
  ImageRect box;  // as worked out by hand
};

const BoxCase kBoxCases[] = {
    {"nothing_changed", 100, 70, {}, ImageRect(100, 70, 0, 0)},
    {"one_pixel_inside", 100, 70, {{37, 21, 0}}, ImageRect(37, 21, 38, 22)},
    {"one_pixel_top_left", 100, 70, {{0, 0, 1}}, ImageRect(0, 0, 1, 1)},
    {"one_pixel_bottom_right", 100, 70, {{99, 69, 2}}, ImageRect(99, 69, 100, 70)},
    {"alpha_byte_only", 100, 70, {{50, 35, 3}}, ImageRect(50, 35, 51, 36)},
    {"two_corners_main_diagonal", 100, 70, {{0, 0, 0}, {99, 69, 0}}, ImageRect(0, 0, 100, 70)},
    {"two_corners_anti_diagonal", 100, 70, {{99, 0, 0}, {0, 69, 0}}, ImageRect(0, 0, 100, 70)},
    {"wide_middle_row_narrow_ends", 100, 70, {{40, 10, 0}, {3, 30, 0}, {96, 31, 0}, {41, 50, 0}},
     ImageRect(3, 10, 97, 51)},
    {"one_column", 100, 70, {{64, 5, 0}, {64, 6, 0}, {64, 60, 0}}, ImageRect(64, 5, 65, 61)},
    {"last_pixel_of_a_row_first_of_the_next", 100, 70, {{99, 8, 0}, {0, 9, 0}},
     ImageRect(0, 8, 100, 10)},
    {"one_by_one_frame", 1, 1, {{0, 0, 0}}, ImageRect(0, 0, 1, 1)},
    {"single_row_frame", 45, 1, {{9, 0, 0}, {40, 0, 0}}, ImageRect(9, 0, 41, 1)},
    {"single_column_frame", 1, 45, {{0, 9, 0}, {0, 40, 0}}, ImageRect(0, 9, 1, 41)},
    {"hd_column_scan_worst_case", 1920, 1080, {{960, 0, 0}, {960, 1079, 0}},
     ImageRect(960, 0, 961, 1080)},
};

TEST_P(ChangeBoxKernelTest, NamedCasesGiveTheHandWorkedBox) {
  for (const BoxCase& c : kBoxCases) {
    const Frame stored(c.width, c.height, 11);
    Frame frame = stored;
    for (const Poke& p : c.pokes) frame.poke(p.x, p.y, p.byte);
    ASSERT_EQ(oracle_box(stored, frame), c.box) << c.name << ": case table is wrong";
    expect_box(stored, frame, c.name);
  }
}

// Sizes around every vector width (4, 8, 16, 32 pixels) and their multiples, plus frames
// whose rows are not a whole number of steps.
const int32_t kWidths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 257};
const int32_t kHeights[] = {1, 2, 3, 8, 13};

TEST_P(ChangeBoxKernelTest, RandomChangesMatchTheOracles) {
  std::mt19937 rng(20240611);
  for (int32_t w : kWidths) {
    for (int32_t h : kHeights) {
      const Frame stored(w, h, static_cast<uint32_t>(w * 1000 + h));
      for (int pattern = 0; pattern < 12; ++pattern) {
        Frame frame = stored;
        auto rx = [&] { return static_cast<int32_t>(rng() % w); };
        auto ry = [&] { return static_cast<int32_t>(rng() % h); };
        switch (pattern % 4) {
          case 0:  // a few scattered pixels, any byte of each
            for (int n = 1 + rng() % 3; n > 0; --n) frame.poke(rx(), ry(), rng() % 4);
            break;
          case 1: {  // a filled block
            int32_t x0 = rx(), x1 = rx(), y0 = ry(), y1 = ry();
            if (x0 > x1) std::swap(x0, x1);
            if (y0 > y1) std::swap(y0, y1);
            for (int32_t y = y0; y <= y1; ++y)
              for (int32_t x = x0; x <= x1; ++x) frame.poke(x, y, 1);
            break;
          }
          case 2:  // one pixel
            frame.poke(rx(), ry(), rng() % 4);
            break;
          case 3:  // a pixel on each edge of the frame
            frame.poke(0, ry());
            frame.poke(w - 1, ry());
            frame.poke(rx(), 0);
            frame.poke(rx(), h - 1);
            break;
        }
        expect_box(stored, frame,
                   std::to_string(w) + "x" + std::to_string(h) + " pattern " +
                       std::to_string(pattern));
      }
      expect_box(stored, stored, std::to_string(w) + "x" + std::to_string(h) + " unchanged");
    }
  }
}

TEST(ChangeBox, FramePathKernelAgreesWithThePortableOne) {
  // FindChangeBox takes the processor's kernels; a 1920 x 1080 frame runs their long loops.
  const Frame stored(1920, 1080, 3);
  Frame frame = stored;
  frame.poke(1917, 2);
  frame.poke(5, 1000);
  ImageRect fast, plain;
  ASSERT_EQ(FindChangeBox(stored.bytes.data(), frame.bytes.data(), 1920, 1080, &fast),
            FindChangeBoxWithKernel(ChangeKernel::kPortable, stored.bytes.data(),
                                    frame.bytes.data(), 1920, 1080, &plain));
  EXPECT_EQ(fast, ImageRect(5, 2, 1918, 1001));
  EXPECT_EQ(fast, plain);
}

// ---- The copy -----------------------------------------------------------------------------

// The stored frame as the adapter keeps it: rows rounded up to a multiple of 8, the rows
// past the frame filled with a marker that must survive every update.
struct StoredFrame {
  static constexpr uint8_t kMarker = 0xC3;
  int32_t width, height;
  std::vector<uint8_t> bytes;

  StoredFrame(const Frame& f)
      : width(f.width), height(f.height), bytes(size_t(f.width) * ((f.height + 7) / 8 * 8) * 4,
                                                  kMarker) {
    std::memcpy(bytes.data(), f.bytes.data(), f.bytes.size());
  }
  size_t frame_bytes() const { return size_t(width) * height * 4; }
  bool padding_intact() const {
    for (size_t i = frame_bytes(); i < bytes.size(); ++i)
      if (bytes[i] != kMarker) return false;
    return true;
  }
};

struct CopyCase {
  const char* name;
  std::vector<Poke> pokes;
  ImageRect box;
};

// Outside the box the two frames are equal by definition, so what a copy can get wrong shows
// as a stored frame that differs from the new one (a box copied to the wrong place or with
// the wrong length) or as written rows past the frame.
TEST(ChangeBoxCopy, StoredFrameBecomesTheNewFrameAndNothingPastIt) {
  const CopyCase cases[] = {
      {"inner_box_row_by_row", {{10, 20, 0}, {30, 22, 0}}, ImageRect(10, 20, 31, 23)},
      {"whole_rows_in_one_block", {{0, 3, 0}, {99, 5, 0}}, ImageRect(0, 3, 100, 6)},
      {"last_row", {{7, 69, 0}}, ImageRect(7, 69, 8, 70)},
      {"whole_frame", {{0, 0, 0}, {99, 69, 0}}, ImageRect(0, 0, 100, 70)},
  };
  for (const CopyCase& c : cases) {
    const Frame old_frame(100, 70, 5);
    Frame frame = old_frame;
    for (const Poke& p : c.pokes) frame.poke(p.x, p.y, p.byte);
    StoredFrame stored(old_frame);

    ImageRect box;
    EXPECT_EQ(UpdateChangeBox(stored.bytes.data(), int64_t(stored.bytes.size()),
                              frame.bytes.data(), 100, 70, &box),
              area(c.box))
        << c.name;
    EXPECT_EQ(box, c.box) << c.name;
    EXPECT_EQ(std::memcmp(stored.bytes.data(), frame.bytes.data(), stored.frame_bytes()), 0)
        << c.name << ": stored frame differs from the new frame after the copy";
    EXPECT_TRUE(stored.padding_intact()) << c.name << ": rows past the frame were written";
  }
}

TEST(ChangeBoxCopy, NothingChangedCopiesNothingAndGivesTheClearedForm) {
  const Frame frame(64, 9, 4);
  StoredFrame stored(frame);
  const std::vector<uint8_t> before = stored.bytes;
  ImageRect box(1, 2, 3, 4);
  EXPECT_EQ(UpdateChangeBox(stored.bytes.data(), int64_t(stored.bytes.size()), frame.bytes.data(),
                            64, 9, &box),
            0);
  EXPECT_EQ(box, ImageRect(64, 9, 0, 0));
  EXPECT_EQ(stored.bytes, before);
}

TEST(ChangeRects, TheBoxJoinsBothRectanglesAndNothingChangedLeavesThem) {
  const Frame old_frame(100, 70, 6);
  Frame frame = old_frame;
  frame.poke(37, 21);
  StoredFrame stored(old_frame);
  // One rectangle cleared, the other still holding an earlier change that the slot has not
  // sent yet.
  ImageRect rects[2] = {ImageRect(100, 70, 0, 0), ImageRect(60, 50, 70, 60)};
  EXPECT_EQ(UpdateChangeRects(stored.bytes.data(), int64_t(stored.bytes.size()),
                              frame.bytes.data(), 100, 70, rects),
            1);
  EXPECT_EQ(rects[0], ImageRect(37, 21, 38, 22));
  EXPECT_EQ(rects[1], ImageRect(37, 21, 70, 60));

  // The same frame again: nothing changed, nothing joins.
  EXPECT_EQ(UpdateChangeRects(stored.bytes.data(), int64_t(stored.bytes.size()),
                              frame.bytes.data(), 100, 70, rects),
            0);
  EXPECT_EQ(rects[0], ImageRect(37, 21, 38, 22));
  EXPECT_EQ(rects[1], ImageRect(37, 21, 70, 60));
}

TEST(ChangeRects, TheFramePathAllocatesNothing) {
  const Frame old_frame(1920, 1080, 12);
  Frame frame = old_frame;
  frame.poke(960, 0);
  frame.poke(960, 1079);
  StoredFrame stored(old_frame);
  ImageRect rects[2] = {ImageRect(1920, 1080, 0, 0), ImageRect(1920, 1080, 0, 0)};
  ImageRect box;
  const int before = g_allocations.load();
  EXPECT_EQ(UpdateChangeRects(stored.bytes.data(), int64_t(stored.bytes.size()),
                              frame.bytes.data(), 1920, 1080, rects),
            1080);
  EXPECT_EQ(FindChangeBox(stored.bytes.data(), frame.bytes.data(), 1920, 1080, &box), 0);
  EXPECT_EQ(g_allocations.load(), before);
}

// ---- The box found while it is copied, a band of rows at a time ----------------------------

// The reference is UpdateChangeBox (find the whole box, then copy it). The scan in bands must
// end with the same box and the same stored frame whatever the bands, though it copies each
// row while the box may still widen in the rows below.
class ChangeBoxScanTest : public change_test::KernelTest {
 protected:
  void expect_same_as_reference(const Frame& old_frame, const Frame& frame, std::mt19937& rng,
                                const std::string& what) {
    const int32_t w = old_frame.width, h = old_frame.height;
    StoredFrame reference(old_frame);
    ImageRect want;
    const int32_t want_pixels = UpdateChangeBox(reference.bytes.data(), int64_t(reference.bytes.size()),
                                                frame.bytes.data(), w, h, &want);
    // Bands: one row at a time, random bands, all at once (a band may end past the frame).
    for (int split = 0; split < 3; ++split) {
      StoredFrame stored(old_frame);
      ChangeBoxScan scan;
      const int32_t begun = BeginChangeBoxScanWithKernel(GetParam(), stored.bytes.data(),
                                                         frame.bytes.data(), w, h, &scan);
      ASSERT_GE(begun, 0) << what;
      EXPECT_LE(begun, want_pixels) << what << ": the count as begun is a lower bound";
      EXPECT_EQ(begun == 0, want_pixels == 0) << what;
      if (want_pixels > 0) {
        EXPECT_EQ(scan.box.top, want.top) << what;
        EXPECT_EQ(scan.box.bottom, want.bottom) << what;
      }
      int32_t row = 0;
      for (int bands = 0; !scan.done(); ++bands) {
        ASSERT_LT(bands, h + 2) << what << ": the scan does not advance";
        row += split == 0 ? 1 : split == 1 ? 1 + static_cast<int32_t>(rng() % 9) : h + 5;
        ContinueChangeBoxScan(stored.bytes.data(), frame.bytes.data(), &scan, row);
      }
      devdrv::finish_streamed_copy();
      const std::string band = what + " split " + std::to_string(split);
      EXPECT_EQ(scan.box, want) << band;
      EXPECT_EQ(scan.pixels(), want_pixels) << band;
      EXPECT_EQ(stored.bytes, reference.bytes) << band << ": the stored frames differ";
      EXPECT_TRUE(stored.padding_intact()) << band;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, ChangeBoxScanTest, ::testing::ValuesIn(change_test::kAllKernels),
                         change_test::kernel_param_name);

TEST_P(ChangeBoxScanTest, NamedCasesEndAsTheReferenceDoes) {
  std::mt19937 rng(7);
  for (const BoxCase& c : kBoxCases) {
    const Frame old_frame(c.width, c.height, 11);
    Frame frame = old_frame;
    for (const Poke& p : c.pokes) frame.poke(p.x, p.y, p.byte);
    expect_same_as_reference(old_frame, frame, rng, c.name);
  }
}

TEST_P(ChangeBoxScanTest, RandomChangesEndAsTheReferenceDoes) {
  std::mt19937 rng(20261219);
  for (int32_t w : kWidths) {
    for (int32_t h : kHeights) {
      const Frame old_frame(w, h, static_cast<uint32_t>(w * 1000 + h));
      for (int pattern = 0; pattern < 8; ++pattern) {
        Frame frame = old_frame;
        // A few scattered pixels and, in every other frame, a block: boxes that widen below
        // their first rows.
        for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n)
          frame.poke(static_cast<int32_t>(rng() % w), static_cast<int32_t>(rng() % h), rng() % 4);
        if (pattern % 2 == 1) {
          const int32_t x0 = static_cast<int32_t>(rng() % w), y0 = static_cast<int32_t>(rng() % h);
          for (int32_t y = y0; y < std::min(h, y0 + 3); ++y)
            for (int32_t x = x0; x < std::min(w, x0 + 5); ++x) frame.poke(x, y, 2);
        }
        expect_same_as_reference(old_frame, frame, rng,
                                 std::to_string(w) + "x" + std::to_string(h) + " pattern " +
                                     std::to_string(pattern));
      }
      expect_same_as_reference(old_frame, old_frame, rng,
                               std::to_string(w) + "x" + std::to_string(h) + " unchanged");
    }
  }
}

TEST(ChangeBoxScan, BadArgumentsAreRefusedWithoutARead) {
  const Frame frame(16, 4, 1);
  ChangeBoxScan scan;
  scan.next_row = 77;
  EXPECT_EQ(BeginChangeBoxScan(nullptr, frame.bytes.data(), 16, 4, &scan), -1);
  EXPECT_EQ(BeginChangeBoxScan(frame.bytes.data(), nullptr, 16, 4, &scan), -1);
  EXPECT_EQ(BeginChangeBoxScan(frame.bytes.data(), frame.bytes.data(), 0, 4, &scan), -1);
  EXPECT_EQ(BeginChangeBoxScan(frame.bytes.data(), frame.bytes.data(), 16, 4, nullptr), -1);
  EXPECT_EQ(scan.next_row, 77);
}

// ---- Bad arguments --------------------------------------------------------------------------

TEST(ChangeBoxArguments, AreRefusedWithoutReadOrWrite) {
  const Frame frame(16, 4, 1);
  Frame other(16, 4, 2);
  std::vector<uint8_t> stored = other.bytes;
  const int64_t size = int64_t(stored.size());
  struct Row {
    const char* name;
    uint8_t* stored;
    int64_t stored_size;
    const uint8_t* frame;
    int32_t width, height;
  };
  const Row rows[] = {
      {"null_stored", nullptr, size, frame.bytes.data(), 16, 4},
      {"null_frame", stored.data(), size, nullptr, 16, 4},
      {"zero_width", stored.data(), size, frame.bytes.data(), 0, 4},
      {"negative_height", stored.data(), size, frame.bytes.data(), 16, -4},
      {"stored_one_byte_short", stored.data(), size - 1, frame.bytes.data(), 16, 4},
      {"more_than_int32_pixels", stored.data(), INT64_MAX, frame.bytes.data(), 65536, 32768},
  };
  for (const Row& r : rows) {
    ImageRect box(1, 2, 3, 4);
    ImageRect rects[2] = {ImageRect(5, 6, 7, 8), ImageRect(5, 6, 7, 8)};
    EXPECT_EQ(UpdateChangeBox(r.stored, r.stored_size, r.frame, r.width, r.height, &box), -1)
        << r.name;
    EXPECT_EQ(UpdateChangeRects(r.stored, r.stored_size, r.frame, r.width, r.height, rects), -1)
        << r.name;
    EXPECT_EQ(box, ImageRect(1, 2, 3, 4)) << r.name;
    EXPECT_EQ(rects[0], ImageRect(5, 6, 7, 8)) << r.name;
    EXPECT_EQ(stored, other.bytes) << r.name;
  }
  ImageRect box;
  EXPECT_EQ(FindChangeBox(stored.data(), frame.bytes.data(), 16, 4, nullptr), -1);
  EXPECT_EQ(UpdateChangeBox(stored.data(), size, frame.bytes.data(), 16, 4, nullptr), -1);
  EXPECT_EQ(FindChangeBox(stored.data(), frame.bytes.data(), 65536, 32768, &box), -1);
}

// ---- DiffOneLine --------------------------------------------------------------------------

TEST(DiffOneLine, ComparesCountPixelsEveryStepPixels) {
  // A 10 x 4 frame pair; b differs from a at pixel (3, 2) only, in its alpha byte.
  Frame a(10, 4, 9);
  Frame b = a;
  b.poke(3, 2, 3);
  struct Row {
    const char* name;
    int32_t x, y, step, count;
    bool differs;
  };
  const Row rows[] = {
      {"row_with_the_change", 0, 2, 1, 10, true},
      {"row_without", 0, 1, 1, 10, false},
      {"row_stops_before_the_change", 0, 2, 1, 3, false},
      {"row_ends_at_the_change", 0, 2, 1, 4, true},
      {"column_with_the_change", 3, 0, 10, 4, true},
      {"column_stops_above_it", 3, 0, 10, 2, false},
      {"neighbouring_column", 4, 0, 10, 4, false},
      {"step_skips_over_it", 1, 2, 3, 3, false},  // pixels 1, 4, 7 of the row
      {"step_lands_on_it", 0, 2, 3, 3, true},     // pixels 0, 3, 6
      {"count_zero", 3, 2, 1, 0, false},
      {"count_negative", 3, 2, 1, -1, false},
      {"step_zero", 3, 2, 0, 4, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(DiffOneLine(a.pixel(r.x, r.y), b.pixel(r.x, r.y), r.step, r.count), r.differs)
        << r.name;
  }
  EXPECT_FALSE(DiffOneLine(nullptr, b.pixel(0, 0), 1, 4));
}

}  // namespace
