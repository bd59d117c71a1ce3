// The streamed copy of a change box into the stored frame writes exactly the box's pixels of
// the requested rows, at any alignment, and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/devdrv/frame_copy.h"
#include "jpeg_test_support.h"

namespace {

using Screen_Capture::ImageRect;

struct CopyRow {
  const char* name;
  ImageRect box;
  int32_t row_begin, row_end;
};

TEST(FrameCopy, WritesTheBoxPartOfTheRowsAndNothingElse) {
  const int w = 203, h = 37;  // odd width: rows start at every alignment
  const auto frame = jpeg_test::noise_picture(w, h, 1);
  const auto stored_before = jpeg_test::noise_picture(w, h, 2);
  const CopyRow rows[] = {
      {"whole frame", {0, 0, w, h}, 0, h},
      {"whole rows, part of the range", {0, 5, w, 30}, 10, 20},
      {"one pixel", {7, 9, 8, 10}, 0, h},
      {"odd columns", {3, 2, 150, 36}, 0, h},
      {"from a row inside the box to past it", {1, 4, 202, 20}, 11, 100},
      {"range before the box", {10, 20, 30, 30}, 0, 20},
      {"empty box", {30, 20, 30, 30}, 0, h},
  };
  for (const CopyRow& row : rows) {
    std::vector<uint8_t> stored = stored_before;
    devdrv::copy_box_rows_streamed(stored.data(), frame.data(), w, row.box, row.row_begin, row.row_end);
    devdrv::finish_streamed_copy();
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool inside = x >= row.box.left && x < row.box.right && y >= row.box.top && y < row.box.bottom &&
                            y >= row.row_begin && y < row.row_end;
        const size_t at = (static_cast<size_t>(y) * w + x) * 4;
        const auto& expected = inside ? frame : stored_before;
        wrong += std::memcmp(&stored[at], &expected[at], 4) != 0;
      }
    EXPECT_EQ(wrong, 0) << row.name;
  }
}

}  // namespace
