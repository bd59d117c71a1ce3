// The output mode decisions on named tables: timing choice and aspect fit, encoding and
// quality, the size limit, the CHIP_E4 block grid, custom timings, buffer sizes and the
// reprogramming sequence.
#include "common/devdrv/output_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "common/devdrv/chip_kind.h"

namespace {

using namespace devdrv;

// Builds a list entry from a size and a refresh rate in 0.01 Hz. The start and sync fields stay
// zero and the clock is the same for every size, so an entry made here suits the choice and
// encoding tests, while the upload test fills in a timing of its own.
_MISCTIMING_T make_timing(uint8_t vic, uint16_t w, uint16_t h, uint16_t refresh) {
  _MISCTIMING_T t{};
  t.vic = vic;
  t.flags = 1;
  t.hactive = w;
  t.vactive = h;
  // The fixed blanking of 280 columns and 45 rows gives 2200 x 1125 for 1920 x 1080. The sum is
  // computed as int, so the cast marks the narrowing back to 16 bits.
  t.htotal = static_cast<uint16_t>(w + 280);
  t.vtotal = static_cast<uint16_t>(h + 45);
  t.refresh = refresh;
  t.clk = 14850;
  return t;
}

// The order of the timings becomes their index in the record, which is what FitRow::index refers
// to, so inserting an entry shifts the expected index of those behind it. The preferred size is
// stored as given and need not match an entry. There is no bounds check on the count here, so a
// list has to fit the record's timing array.
EDID_PARAM make_list(int32_t preferred_width, int32_t preferred_height,
                     std::initializer_list<_MISCTIMING_T> timings) {
  EDID_PARAM p{};
  for (const _MISCTIMING_T& t : timings) p.timing[p.count++] = t;
  p.preferred_width = preferred_width;
  p.preferred_height = preferred_height;
  return p;
}

// A 1920 x 1080 monitor: the list sorted largest first, as the EDID filter leaves it.
const EDID_PARAM kFullHd = make_list(1920, 1080,
                                     {make_timing(129, 1920, 1080, 6000),
                                      make_timing(31, 1920, 1080, 5000),
                                      make_timing(120, 1680, 1050, 6000),
                                      make_timing(79, 1280, 720, 6000),
                                      make_timing(71, 1024, 768, 6000)});
// A vic of 0 marks a timing without a code. The size is large enough that the aspect products
// leave 32 bits: 2160 x 2160 x 3840 is 17,915,904,000.
const EDID_PARAM kUhd = make_list(3840, 2160, {make_timing(0, 3840, 2160, 6000)});
// 1366 is not a multiple of 4, so this list shows what happens when rounding a width up would pass
// the output's edge.
const EDID_PARAM kWxga = make_list(1366, 768, {make_timing(0, 1366, 768, 6000)});
// A zero preferred size makes the aspect fall back to the chosen output, here 1920 x 1080, instead
// of dividing by zero.
const EDID_PARAM kNoPreferred = make_list(0, 0, {make_timing(129, 1920, 1080, 6000)});
// The preferred size is usable but the one entry is 0 x 0, which separates kBadTiming from the
// kNoTimings of an empty list.
const EDID_PARAM kZeroTiming = make_list(1920, 1080, {make_timing(0, 0, 0, 6000)});
// An empty list is refused on port 2 but accepted on kCvbsPort, where the output is fixed at 720 x
// 480 and needs no entry.
const EDID_PARAM kEmpty = make_list(1920, 1080, {});

// One call of decide_output_timing and its expected result. For a row whose status is not kOk the
// remaining expectations are placeholders, because the test stops after comparing the status.
struct FitRow {
  const char* name;
  // Points at one of the constants above and owns nothing; null stands for an adapter that has no
  // list at all.
  const EDID_PARAM* edid;
  int32_t port;
  int32_t w, h, refresh;  // screen points, 0.01 Hz
  OutputStatus status;
  int32_t index;          // chosen entry, -1 none
  int32_t vic;
  int32_t out_w, out_h, image_w, image_h;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FitRow. Without it a failing row would be printed as raw bytes, pointers included.
void PrintTo(const FitRow& row, std::ostream* os) { *os << row.name; }

// An entry with the screen's size and rate wins first. Otherwise the smallest entry of the
// monitor's aspect that covers the screen is taken: for 1366 x 768, 1280 x 720 is too small and
// 1680 x 1050 is not 16:9, which leaves the two 1920 x 1080 entries. If nothing covers the screen,
// as with 2560 x 1080, entry 0 is used. The picture then fills one side of the output, and the
// other side is rounded up, widths to 4 and heights to 2, within the output.
const FitRow kFitRows[] = {
    {"same_as_preferred", &kFullHd, 2, 1920, 1080, 6000, OutputStatus::kOk, 0, 129,
     1920, 1080, 1920, 1080},
    // 1920 x 1080 / 1200 = 1728, already a multiple of 4.
    {"taller_1920x1200", &kFullHd, 2, 1920, 1200, 6000, OutputStatus::kOk, 0, 129,
     1920, 1080, 1728, 1080},
    // 2560 x 1080 / 1920 = 1440 > 1080: full width, 1080 x 1920 / 2560 = 810 rows.
    {"wider_2560x1080", &kFullHd, 2, 2560, 1080, 6000, OutputStatus::kOk, 0, 129,
     1920, 1080, 1920, 810},
    // 1366 x 1080 / 1920 = 768, not above 768: full height, 1366 x 1080 / 768 = 1920.9.
    // The smallest 16:9 entry that covers the screen is the 50 Hz one.
    {"wxga_1366x768", &kFullHd, 2, 1366, 768, 6000, OutputStatus::kOk, 1, 31,
     1920, 1080, 1920, 1080},
    {"cvbs_port_any_screen", &kFullHd, kCvbsPort, 2560, 1600, 6000, OutputStatus::kOk, -1,
     kCvbsVic, 720, 480, 720, 480},
    {"cvbs_port_empty_list", &kEmpty, kCvbsPort, 1920, 1080, 6000, OutputStatus::kOk, -1,
     kCvbsVic, 720, 480, 720, 480},
    {"same_size_other_rate", &kFullHd, 2, 1920, 1080, 5000, OutputStatus::kOk, 1, 31,
     1920, 1080, 1920, 1080},
    {"exact_720p", &kFullHd, 2, 1280, 720, 6000, OutputStatus::kOk, 3, 79,
     1280, 720, 1280, 720},
    // The aspect is the monitor's (16:9), not the 4:3 output's: 1024 x 1024 x 1080 /
    // (768 x 1920) = 768 columns, which the monitor stretches back to 4:3.
    {"aspect_of_monitor_not_output", &kFullHd, 2, 1024, 768, 6000, OutputStatus::kOk, 4, 71,
     1024, 768, 768, 768},
    // 1000 x 1920 / 2048 = 937.5 -> 937 -> even 938.
    {"height_rounds_up_to_even", &kFullHd, 2, 2048, 1000, 6000, OutputStatus::kOk, 0, 129,
     1920, 1080, 1920, 938},
    // 1601 x 1080 / 1000 = 1729.08 -> 1729 -> multiple of 4: 1732.
    {"width_rounds_up_to_4", &kFullHd, 2, 1601, 1000, 6000, OutputStatus::kOk, 1, 31,
     1920, 1080, 1732, 1080},
    // 2160 x 2160 x 3840 is beyond 32 bits; 2160 x 3840 / 5120 = 1620.
    {"numerator_beyond_32_bits", &kUhd, 2, 5120, 2160, 6000, OutputStatus::kOk, 0, 0,
     3840, 2160, 3840, 1620},
    // 1366 rounds up to 1368 and is limited to the output's 1366.
    {"rounded_width_limited_to_output", &kWxga, 2, 1366, 768, 6000, OutputStatus::kOk, 0, 0,
     1366, 768, 1366, 768},
    // 1080 x 1920 / 30000 rounds to nothing: one unit of two rows stays.
    {"sliver_keeps_two_rows", &kFullHd, 2, 30000, 1, 6000, OutputStatus::kOk, 0, 129,
     1920, 1080, 1920, 2},
    {"sliver_keeps_four_columns", &kFullHd, 2, 1, 30000, 6000, OutputStatus::kOk, 0, 129,
     1920, 1080, 4, 1080},
    // No preferred size in the record: the output's own aspect stands in.
    {"no_preferred_size_uses_output", &kNoPreferred, 2, 1920, 1200, 6000, OutputStatus::kOk,
     0, 129, 1920, 1080, 1728, 1080},
    {"empty_list", &kEmpty, 2, 1920, 1080, 6000, OutputStatus::kNoTimings, -1, 0, 0, 0, 0, 0},
    {"no_list", nullptr, 2, 1920, 1080, 6000, OutputStatus::kNoTimings, -1, 0, 0, 0, 0, 0},
    {"zero_width_screen", &kFullHd, 2, 0, 1080, 6000, OutputStatus::kBadScreenSize, -1, 0,
     0, 0, 0, 0},
    {"negative_height_screen", &kFullHd, kCvbsPort, 1920, -1, 6000,
     OutputStatus::kBadScreenSize, -1, 0, 0, 0, 0, 0},
    {"zero_size_timing", &kZeroTiming, 2, 1920, 1080, 6000, OutputStatus::kBadTiming, -1, 0,
     0, 0, 0, 0},
};

class AspectFit : public testing::TestWithParam<FitRow> {};

TEST_P(AspectFit, TimingAndPicture) {
  const FitRow& row = GetParam();
  const OutputTimingDecision d =
      decide_output_timing(OutputTimingInput{row.port, row.edid}, row.w, row.h, row.refresh);
  // Compared with ASSERT because the other fields have a defined expectation only after kOk; a
  // wrong status ends the row here instead of adding follow-up failures.
  ASSERT_EQ(d.status, row.status);
  if (row.status != OutputStatus::kOk) return;
  EXPECT_EQ(d.timing_index, row.index);
  // A negative index means that the output came from the port and not from the list, so the flag
  // must be false on the composite rows.
  EXPECT_EQ(d.timing_selected, row.index >= 0);
  // The guard keeps the next comparison from reading timing[-1] on those rows.
  if (row.index >= 0) {
    // Compares the whole structure, so a field missed in copying the entry into the decision shows
    // up even if this test does not name it.
    EXPECT_EQ(std::memcmp(&d.timing, &row.edid->timing[row.index], sizeof(_MISCTIMING_T)), 0);
  }
  EXPECT_EQ(d.vic, row.vic);
  EXPECT_EQ(d.output_width, row.out_w);
  EXPECT_EQ(d.output_height, row.out_h);
  EXPECT_EQ(d.image_width, row.image_w);
  EXPECT_EQ(d.image_height, row.image_h);
}

// The row name becomes part of the test name, so it must be unique within the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, AspectFit, testing::ValuesIn(kFitRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Encoding and quality ---------------------------------------------------------------

struct EncodingRow {
  const char* name;
  EncodingInput in;
  // Picture width and height, then output width and height, then vic, as the row with a picture
  // one column wider than its output shows.
  OutputSizes sizes;
  OutputStatus status;
  // When this is set the table expects the YUV mode as the starting mode, together with a quality
  // from the table or the configuration, since JPEG may still be used.
  bool encode_auto;
  int32_t mode;
  // In rows that end in plain YUV this is the untouched current value 55; in JPEG and automatic
  // rows it is the quality that was chosen.
  int32_t quality;
};

void PrintTo(const EncodingRow& row, std::ostream* os) { *os << row.name; }

// A JPEG-capable adapter with the default configuration; the current quality 55 shows
// whether the quality table was applied.
EncodingInput adapter(uint16_t cfg = 1, bool jpeg = true, int32_t chip = CHIP_N2,
                      int32_t input_width = 1920, int32_t configured = 60,
                      int32_t current = 55) {
  // The maximum output size and the selected timing are not set here, so the defaults of
  // EncodingInput apply. The size limit rows rest on that default: 7680 x 1080 is 8,294,400 and
  // passes, 3840 x 2161 is 8,298,240 and is refused.
  EncodingInput in;
  in.encoder_config = cfg;
  in.jpeg_support = jpeg;
  in.chip_kind = chip;
  in.input_width = input_width;
  // 60 lets the output size choose the quality, while another value is kept. It differs from the
  // current 55 so that a table result cannot be mistaken for an unchanged value.
  in.configured_quality = configured;
  in.jpeg_quality = current;
  return in;
}

// Attaches a 1920 x 1080 timing with the given rate. It counts only when the sizes carry vic 0;
// with a coded vic the same 75 Hz timing leaves the decision as it was.
EncodingInput custom_timing(uint16_t refresh, uint16_t cfg = 1, bool jpeg = true) {
  EncodingInput in = adapter(cfg, jpeg);
  in.selected_timing = make_timing(0, 1920, 1080, refresh);
  return in;
}

// Makes the picture as large as the output. The default vic is nonzero, so a row has to pass 0 to
// bring the custom timing into play.
OutputSizes sizes(int32_t w, int32_t h, int32_t vic = 16) { return {w, h, w, h, vic}; }

constexpr int Y = kEncodingYuv422, J = kEncodingJpeg;

// The rows pin down which rule wins. An output above 1920 x 1080 takes JPEG even with
// configuration 3, but a chip without JPEG gets YUV even with configuration 4 or a fast custom
// timing. A custom rate is rounded to whole hertz first: 6050 counts as 61, and 2,073,600 x 61 =
// 126,489,600 exceeds the limit of 124,416,000, which 60 exactly meets. On the CHIP_E4 grid, 1800
// columns (8 x 225) with 1088 rows (16 x 68) pass for n = 8 and fail for n = 16; with 1080 rows (8
// x 135) they fail for both.
const EncodingRow kEncodingRows[] = {
    // Output size decides the encoding and quality with the default configuration.
    {"uhd_jpeg_q60", adapter(), sizes(3840, 2160), OutputStatus::kOk, false, J, 60},
    {"qhd_jpeg_q70", adapter(), sizes(2560, 1440), OutputStatus::kOk, false, J, 70},
    {"full_hd_auto_q80", adapter(), sizes(1920, 1080), OutputStatus::kOk, true, Y, 80},
    {"hd_auto_q85", adapter(), sizes(1280, 720), OutputStatus::kOk, true, Y, 85},
    {"xga_auto_q90", adapter(), sizes(1024, 768), OutputStatus::kOk, true, Y, 90},
    {"width_not_multiple_of_8_yuv", adapter(), sizes(1366, 768), OutputStatus::kOk, false, Y,
     55},
    // Configuration byte.
    {"cfg0_yuv", adapter(0), sizes(1920, 1080), OutputStatus::kOk, false, Y, 55},
    {"cfg3_yuv", adapter(3), sizes(1920, 1080), OutputStatus::kOk, false, Y, 55},
    {"cfg4_jpeg", adapter(4), sizes(1920, 1080), OutputStatus::kOk, false, J, 80},
    {"cfg7_auto", adapter(7), sizes(1280, 720), OutputStatus::kOk, true, Y, 85},
    {"cfg3_above_full_hd_still_jpeg", adapter(3), sizes(2560, 1440), OutputStatus::kOk, false,
     J, 70},
    {"no_jpeg_chip_yuv", adapter(1, false), sizes(1280, 720), OutputStatus::kOk, false, Y, 55},
    {"cfg4_no_jpeg_chip_yuv", adapter(4, false), sizes(1280, 720), OutputStatus::kOk, false,
     Y, 55},
    // A configured quality other than 60 stays for every size.
    {"configured_q75_uhd", adapter(1, true, CHIP_N2, 3840, 75, 75), sizes(3840, 2160),
     OutputStatus::kOk, false, J, 75},
    {"configured_q75_hd", adapter(1, true, CHIP_N2, 1280, 75, 75), sizes(1280, 720),
     OutputStatus::kOk, true, Y, 75},
    {"configured_q75_xga", adapter(1, true, CHIP_N2, 1024, 75, 75), sizes(1024, 768),
     OutputStatus::kOk, true, Y, 75},
    // Custom timing (vic 0): area x whole hertz against 1920 x 1080 x 60.
    {"custom_60hz_at_limit_auto", custom_timing(6000), sizes(1920, 1080, 0), OutputStatus::kOk,
     true, Y, 80},
    {"custom_6049_is_60hz_auto", custom_timing(6049), sizes(1920, 1080, 0), OutputStatus::kOk,
     true, Y, 80},
    {"custom_6050_is_61hz_jpeg", custom_timing(6050), sizes(1920, 1080, 0), OutputStatus::kOk,
     false, J, 80},
    {"custom_75hz_jpeg", custom_timing(7500), sizes(1920, 1080, 0), OutputStatus::kOk, false,
     J, 80},
    {"custom_75hz_overrides_cfg3", custom_timing(7500, 3), sizes(1920, 1080, 0),
     OutputStatus::kOk, false, J, 80},
    {"custom_75hz_no_jpeg_chip_yuv", custom_timing(7500, 1, false), sizes(1920, 1080, 0),
     OutputStatus::kOk, false, Y, 55},
    {"coded_timing_75hz_ignored", custom_timing(7500), sizes(1920, 1080, 16),
     OutputStatus::kOk, true, Y, 80},
    // CHIP_E4 block grid: n = 16 for a screen width that is a multiple of 16, else 8.
    {"e4_1080_rows_width_multiple_of_32", adapter(1, true, CHIP_E4, 1920), sizes(1920, 1080),
     OutputStatus::kOk, true, Y, 80},
    {"e4_768_rows_width_multiple_of_16", adapter(1, true, CHIP_E4, 1360), sizes(1360, 768),
     OutputStatus::kOk, true, Y, 85},
    {"e4_1050_rows_not_multiple_of_8", adapter(1, true, CHIP_E4, 1680), sizes(1680, 1050),
     OutputStatus::kOk, false, Y, 55},
    {"e4_1050_rows_jpeg_only_falls_back", adapter(4, true, CHIP_E4, 1680), sizes(1680, 1050),
     OutputStatus::kOk, false, Y, 55},
    {"e4_n16_1080_rows_1800_fails", adapter(1, true, CHIP_E4, 1920), sizes(1800, 1080),
     OutputStatus::kOk, false, Y, 55},
    {"e4_n8_1080_rows_1800_fails", adapter(1, true, CHIP_E4, 1366), sizes(1800, 1080),
     OutputStatus::kOk, false, Y, 55},
    {"e4_n8_1080_rows_1920_fits", adapter(1, true, CHIP_E4, 1366), sizes(1920, 1080),
     OutputStatus::kOk, true, Y, 80},
    {"e4_n16_1088_rows_1800_fails", adapter(1, true, CHIP_E4, 1920), sizes(1800, 1088),
     OutputStatus::kOk, false, Y, 55},
    {"e4_n8_1088_rows_1800_fits", adapter(1, true, CHIP_E4, 1366), sizes(1800, 1088),
     OutputStatus::kOk, true, Y, 85},
    {"e4_uhd_jpeg_fits", adapter(1, true, CHIP_E4, 3840), sizes(3840, 2160),
     OutputStatus::kOk, false, J, 60},
    {"other_chip_1050_rows_auto", adapter(1, true, CHIP_N4, 1680), sizes(1680, 1050),
     OutputStatus::kOk, true, Y, 85},
    // Size limit: the area, not each side.
    {"limit_area_equal_accepted", adapter(), sizes(7680, 1080), OutputStatus::kOk, false, J,
     60},
    {"limit_one_row_more", adapter(), sizes(3840, 2161), OutputStatus::kTooBig, false, 0, 0},
    {"limit_4096x2160", adapter(), sizes(4096, 2160), OutputStatus::kTooBig, false, 0, 0},
    {"zero_output", adapter(), sizes(0, 1080), OutputStatus::kBadSize, false, 0, 0},
    {"picture_larger_than_output", adapter(), {1921, 1080, 1920, 1080, 16},
     OutputStatus::kBadSize, false, 0, 0},
};

class Encoding : public testing::TestWithParam<EncodingRow> {};

TEST_P(Encoding, ModeAndQuality) {
  const EncodingRow& row = GetParam();
  const EncodingDecision d = decide_encoding(row.in, row.sizes);
  ASSERT_EQ(d.status, row.status);
  // A refused output has no mode or quality to check; the zeros in those rows are fillers.
  if (row.status != OutputStatus::kOk) return;
  EXPECT_EQ(d.encode_auto, row.encode_auto);
  EXPECT_EQ(d.encoding_mode, row.mode);
  EXPECT_EQ(d.jpeg_quality, row.quality);
}

INSTANTIATE_TEST_SUITE_P(Rows, Encoding, testing::ValuesIn(kEncodingRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit comes from the input and is inclusive: 2,073,600 pixels pass against a maximum of the
// same area, while 3,686,400 are refused although the default maximum accepts them.
TEST(EncodingLimit, SmallerMaximumRefusesLargerOutput) {
  EncodingInput in = adapter();
  in.max_output_width = 1920;
  in.max_output_height = 1080;
  EXPECT_EQ(decide_encoding(in, sizes(1920, 1080)).status, OutputStatus::kOk);
  EXPECT_EQ(decide_encoding(in, sizes(2560, 1440)).status, OutputStatus::kTooBig);
}

// The picture is narrower than the output so that the two sources give different numbers: taken
// from the picture, the level would be 58,320 and the buffer 7,464,960 bytes.
TEST(EncodingLevelAndBuffer, FromOutputNotPicture) {
  // A 1728 x 1080 picture inside a 1920 x 1080 output.
  const EncodingDecision d = decide_encoding(adapter(), {1728, 1080, 1920, 1080, 16});
  ASSERT_EQ(d.status, OutputStatus::kOk);
  EXPECT_EQ(d.level_unit, 64800);             // 2,073,600 >> 5
  EXPECT_EQ(d.work_buffer_size, 8294400);     // 1920 x 4 x 1080, 1080 rows already whole
  const EncodingDecision e = decide_encoding(adapter(), sizes(1680, 1050));
  EXPECT_EQ(e.level_unit, 55125);             // 1,764,000 >> 5
  // 1050 rows are rounded up to 132 block rows of 8. Without the rounding the buffer would be
  // 7,056,000 bytes and miss the end of the last block row.
  EXPECT_EQ(e.work_buffer_size, 7096320);     // 1680 x 4 x 1056
}

struct QualityRow {
  const char* name;
  // Pixels of the output, in 64 bits like the other area sums.
  int64_t area;
  int32_t quality;
};

void PrintTo(const QualityRow& row, std::ostream* os) { *os << row.name; }

// Each threshold is tested one pixel below and exactly on it, since the threshold itself belongs
// to the lower quality: 921,599 gives 90 and 921,600 gives 85. Areas beyond the largest threshold
// stay at 60 rather than being refused, as the size limit is checked elsewhere.
const QualityRow kQualityRows[] = {
    {"below_720p", 921599, 90},       {"at_720p", 921600, 85},
    {"below_1080p", 2073599, 85},     {"at_1080p", 2073600, 80},
    {"below_1440p", 3686399, 80},     {"at_1440p", 3686400, 70},
    {"below_2160p", 8294399, 70},     {"at_2160p", 8294400, 60},
    {"above_2160p", 33177600, 60},    {"tiny", 1, 90},
};

class QualityTable : public testing::TestWithParam<QualityRow> {};

TEST_P(QualityTable, ByArea) {
  EXPECT_EQ(jpeg_quality_for_area(GetParam().area), GetParam().quality);
}

INSTANTIATE_TEST_SUITE_P(Rows, QualityTable, testing::ValuesIn(kQualityRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct BufferRow {
  const char* name;
  int32_t w, h;
  // Zero is the expected answer for a size that is not positive or whose byte count does not fit.
  int32_t bytes;
};

void PrintTo(const BufferRow& row, std::ostream* os) { *os << row.name; }

// Four bytes per pixel over rows rounded up to 8; the width is not rounded. A single pixel
// therefore needs 1 x 4 x 8 = 32 bytes. For 65535 x 65535 the product is 65535 x 4 x 65536 =
// 17,179,607,040, beyond a 32-bit result, so 0 is expected instead of a wrapped value.
const BufferRow kBufferRows[] = {
    {"rows_already_whole", 1920, 1080, 1920 * 4 * 1080},
    {"rows_rounded_up", 1680, 1050, 1680 * 4 * 1056},
    {"one_pixel_one_mcu_row", 1, 1, 32},
    {"wxga", 1366, 768, 1366 * 4 * 768},
    {"zero_width", 0, 1080, 0},
    {"negative_height", 1920, -8, 0},
    {"beyond_int32", 65535, 65535, 0},
};

class McuRowsBuffer : public testing::TestWithParam<BufferRow> {};

TEST_P(McuRowsBuffer, Bytes) {
  EXPECT_EQ(mcu_rows_buffer_size(GetParam().w, GetParam().h), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Rows, McuRowsBuffer, testing::ValuesIn(kBufferRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reprogramming ----------------------------------------------------------------------

struct Op {
  DeviceOp op;
  int32_t a0, a1, a2, a3;
  // Whether a failure of this step ends the run; the runner test below shows the effect.
  bool abort;
};

// Compares operation, arguments and abort flag step by step, but not the data bytes, which the
// upload test checks itself. It returns void because ASSERT macros require that.
void expect_steps(const std::vector<DeviceStep>& steps, const std::vector<Op>& want) {
  // Checked first so that the loop cannot index past the plan. A failure here returns from this
  // helper, and the calling test goes on.
  ASSERT_EQ(steps.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(steps[i].op, want[i].op);
    EXPECT_EQ(steps[i].arg[0], want[i].a0);
    EXPECT_EQ(steps[i].arg[1], want[i].a1);
    EXPECT_EQ(steps[i].arg[2], want[i].a2);
    EXPECT_EQ(steps[i].arg[3], want[i].a3);
    EXPECT_EQ(steps[i].abort_on_failure, want[i].abort);
  }
}

// The shortest plan: a nonzero vic needs no timing upload, and an adapter whose screen is not
// started has nothing to switch off. The mode is set and the pool cleared between kStartTrans 0
// and kStartTrans 1, and no step may end the run.
TEST(Reprogram, CodedTimingWithoutUploadScreenOff) {
  ReprogramInput in;
  in.vic = 129;
  in.output_width = 1920;
  in.output_height = 1080;
  const ReprogramPlan plan = reprogram_plan(in);
  expect_steps(plan.steps, {
                               {DeviceOp::kStartTrans, 0, 0, 0, 0, false},
                               {DeviceOp::kTransferMode, 3, 0, 0, 0, false},
                               {DeviceOp::kVideoIn, 1920, 1080, 0x22, 0, false},
                               {DeviceOp::kVideoOut, 129, 0, 1920, 1080, false},
                               {DeviceOp::kColorSpace, 0, 0, 0, 0, false},
                               {DeviceOp::kPoolClear, 0, 0, 0, 0, false},
                               {DeviceOp::kStartTrans, 1, 0, 0, 0, false},
                               {DeviceOp::kSleepMs, 30, 0, 0, 0, false},
                           });
}

// Adds five steps to the eight of the coded case: three that switch the outputs off and record it,
// then the upload and its pause. The upload must precede kVideoOut, which with vic 0 carries no
// timing code of its own.
TEST(Reprogram, CustomTimingUploadedWhileScreenOn) {
  // The field values differ from one another, so two fields swapped in the upload would change the
  // bytes.
  _MISCTIMING_T t{};
  t.vic = 0;
  t.flags = 0x07;
  t.htotal = 2200;
  t.vtotal = 1125;
  t.hactive = 1920;
  t.vactive = 1080;
  t.clk = 14850;
  t.refresh = 6000;
  t.hstart = 192;
  t.vstart = 41;
  t.hsync_width = 44;
  t.vsync_width = 5;
  ReprogramInput in;
  in.screen_started = true;
  in.vic = 0;
  in.output_width = 1920;
  in.output_height = 1080;
  in.selected_timing = t;

  const ReprogramPlan plan = reprogram_plan(in);
  expect_steps(plan.steps, {
                               {DeviceOp::kScreenOn, 0, 0, 0, 0, true},
                               {DeviceOp::kVideoOn, 0, 0, 0, 0, true},
                               {DeviceOp::kOutputsOff, 0, 0, 0, 0, false},
                               {DeviceOp::kStartTrans, 0, 0, 0, 0, false},
                               {DeviceOp::kTransferMode, 3, 0, 0, 0, false},
                               {DeviceOp::kVideoIn, 1920, 1080, 0x22, 0, false},
                               {DeviceOp::kXdataWriteLength, 0x7F0C, 22, 0, 0, false},
                               {DeviceOp::kSleepMs, 10, 0, 0, 0, false},
                               {DeviceOp::kVideoOut, 0, 0, 1920, 1080, false},
                               {DeviceOp::kColorSpace, 0, 0, 0, 0, false},
                               {DeviceOp::kPoolClear, 0, 0, 0, 0, false},
                               {DeviceOp::kStartTrans, 1, 0, 0, 0, false},
                               {DeviceOp::kSleepMs, 30, 0, 0, 0, false},
                           });
  // Repeated because a size mismatch inside expect_steps does not stop this test, and steps[6] is
  // read below.
  ASSERT_EQ(plan.steps.size(), 13u);
  // vic, flags, then htotal 2200, vtotal 1125, 1920, 1080, clk 14850, refresh 6000,
  // hstart 192, vstart 41, sync widths 44 and 5, each low byte first.
  const uint8_t want[22] = {0x00, 0x07, 0x98, 0x08, 0x65, 0x04, 0x80, 0x07, 0x38, 0x04, 0x02,
                            0x3A, 0x70, 0x17, 0xC0, 0x00, 0x29, 0x00, 0x2C, 0x00, 0x05, 0x00};
  // Index 6 is the upload: three switch-off steps and three setup steps come before it. Its 22
  // bytes are two single bytes and ten 16-bit fields; 2200, for example, is 0x0898 and is sent as
  // 98 08.
  const DeviceStep& upload = plan.steps[6];
  for (int i = 0; i < 22; ++i) EXPECT_EQ(upload.data[i], want[i]) << "byte " << i;
}

// Feeds one decision into the next plan. The composite output has a nonzero vic, so no timing
// needs to be uploaded even though none was chosen from the empty list.
TEST(Reprogram, CvbsDecisionNeedsNoUpload) {
  const OutputTimingDecision d =
      decide_output_timing(OutputTimingInput{kCvbsPort, &kEmpty}, 1920, 1080, 6000);
  ASSERT_EQ(d.status, OutputStatus::kOk);
  ReprogramInput in;
  in.vic = d.vic;
  in.output_width = d.output_width;
  in.output_height = d.output_height;
  for (const DeviceStep& step : reprogram_plan(in).steps) {
    EXPECT_NE(step.op, DeviceOp::kXdataWriteLength);
    if (step.op == DeviceOp::kVideoOut) {
      EXPECT_EQ(step.arg[0], 2);
      EXPECT_EQ(step.arg[2], 720);
      EXPECT_EQ(step.arg[3], 480);
    }
  }
}

struct RunRow {
  const char* name;
  DeviceOp failing;
  // The result expected from the whole run; 0 means that the failure of the named step is
  // swallowed.
  int rc;
  size_t executed;  // steps run of the 13 of a started adapter with an upload
  bool outputs_off;  // the run got as far as marking the outputs off
};

void PrintTo(const RunRow& row, std::ostream* os) { *os << row.name; }

// The failures that end the run lie in the first two steps, before kOutputsOff, so the outputs are
// not marked off while they may still be on. Their codes come back unchanged, and the failing step
// itself counts as executed.
const RunRow kRunRows[] = {
    {"screen_off_fails_ends_at_once", DeviceOp::kScreenOn, -7, 1, false},
    {"video_off_fails_ends_there", DeviceOp::kVideoOn, -101, 2, false},
    {"video_in_failure_ignored", DeviceOp::kVideoIn, 0, 13, true},
    {"upload_failure_ignored", DeviceOp::kXdataWriteLength, 0, 13, true},
    {"color_space_failure_ignored", DeviceOp::kColorSpace, 0, 13, true},
};

class RunSteps : public testing::TestWithParam<RunRow> {};

TEST_P(RunSteps, OnlySwitchOffFailuresEndTheRun) {
  const RunRow& row = GetParam();
  ReprogramInput in;
  in.screen_started = true;
  // This alone brings the upload into the plan: no timing is set, and the rows that run through
  // still expect 13 steps.
  in.vic = 0;
  in.output_width = 1920;
  in.output_height = 1080;
  const ReprogramPlan plan = reprogram_plan(in);
  std::vector<DeviceOp> ran;
  const int rc = run_reprogram_steps(plan.steps, [&](const DeviceStep& step) {
    ran.push_back(step.op);
    // Rows that expect 0 still need a real failure, so the callback returns -9 for them; returning
    // row.rc directly would make the step succeed and test nothing.
    return step.op == row.failing ? (row.rc != 0 ? row.rc : -9) : 0;
  });
  EXPECT_EQ(rc, row.rc);
  ASSERT_EQ(ran.size(), row.executed);
  EXPECT_EQ(std::find(ran.begin(), ran.end(), DeviceOp::kOutputsOff) != ran.end(), row.outputs_off);
  // A run that was not cut short has to reach the closing pause, so an ignored failure must not
  // skip the steps behind it.
  if (row.executed == plan.steps.size()) {
    EXPECT_EQ(ran.back(), DeviceOp::kSleepMs);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RunSteps, testing::ValuesIn(kRunRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
