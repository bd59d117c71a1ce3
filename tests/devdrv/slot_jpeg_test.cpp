// Whether a slot's previous package may be spliced into: the record of what it holds against
// the quality and size of the next package. The index alone cannot tell a JPEG of another
// size when both sizes have as many MCUs, which the second case shows.
#include <gtest/gtest.h>

#include <vector>

#include "common/devdrv/JpegMacroTable.h"
#include "common/devdrv/slot_jpeg.h"
#include "jpeg_test_support.h"

namespace {

using devdrv::SlotJpeg;

struct MayMergeRow {
  const char* name;
  SlotJpeg record;
  int32_t slot_length;
  bool may_merge;
};

// The next package: quality 80, 1920 x 1080 (1080 rows).
TEST(SlotJpeg, MayBeMergedOnlyAtTheSameQualityAndSize) {
  const MayMergeRow rows[] = {
      {"same quality and size", {80, 1920, 1080, 5000}, 5000, true},
      {"another quality", {40, 1920, 1080, 5000}, 5000, false},
      {"another width", {80, 1280, 1080, 5000}, 5000, false},
      {"another row count", {80, 1920, 1056, 5000}, 5000, false},
      // Stale records: the slot took a block package or was cleared since; the index judges.
      {"slot length changed since", {40, 1280, 720, 5000}, 4000, true},
      {"slot cleared", {40, 1280, 720, 5000}, 0, true},
      {"nothing recorded", {}, 5000, true},
  };
  for (const MayMergeRow& row : rows) {
    EXPECT_EQ(devdrv::slot_jpeg_may_be_merged(row.record, row.slot_length, 80, 1920, 1080), row.may_merge)
        << row.name;
  }
}

// A 128 x 16 JPEG (8 x 2 MCUs) indexes as a 64 x 32 one (4 x 4 MCUs): the marker count is
// the same, so only the recorded size keeps its MCUs from being spliced on the wrong grid.
// A JPEG with fewer or more MCUs than the size asks for is refused.
TEST(SlotJpeg, TheIndexCannotTellSizesWithTheSameMcuCount) {
  auto picture = jpeg_test::noise_picture(128, 16, 3);
  auto jpeg = jpeg_test::reference_encode(picture.data(), 128, 0, 16, 80, true);
  ASSERT_FALSE(jpeg.empty());
  std::vector<uint8_t> buffer(devdrv::JpegMacroTable::kCapacity);
  auto index_as = [&](int width, int height) {
    std::copy(jpeg.begin(), jpeg.end(), buffer.begin());
    auto table = std::make_unique<devdrv::JpegMacroTable>(buffer.data(), static_cast<int32_t>(jpeg.size()),
                                                          width, height);
    return table->Init();
  };
  EXPECT_EQ(index_as(128, 16), devdrv::JpegMacroTable::kOk);
  EXPECT_EQ(index_as(64, 32), devdrv::JpegMacroTable::kOk);
  EXPECT_EQ(index_as(128, 32), devdrv::JpegMacroTable::kInitMarkerCount);
  EXPECT_EQ(index_as(64, 16), devdrv::JpegMacroTable::kInitMarkerEnd);
}

}  // namespace
