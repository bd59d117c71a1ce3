// The EDID filter: limits, parsing of base and CEA-861 blocks, the timing list and the
// lookup, on the built-in blocks, on typical monitors and on damaged or hostile blocks.
#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/devdrv/BackendEdid.h"
#include "common/devdrv/chip_kind.h"
#include "common/devdrv/timing_tables.h"
#include "fixtures/edid_builder.h"
#include "fixtures/monitor_edids.h"
#include "support/log_capture.h"

namespace {

using edid_fixture::Base;
using edid_fixture::Buffer;
using edid_fixture::Dtd;
using testing_support::LogCapture;

// Adapters as the filter sees them.
EdidFilterInput adapter(int32_t chip, bool jpeg, int32_t sdram, bool usb3, bool filter = true,
                        int32_t usb2_1080p = 0) {
  // The custom timing fields are left as EdidFilterInput initialises them, so a test that needs
  // custom timings sets custom_timings and custom_count on the returned value before running the
  // filter.
  EdidFilterInput in;
  in.chip_kind = chip;
  in.jpeg_support = jpeg;
  in.sdram_type = sdram;
  in.speed = usb3 ? LIBUSB_SPEED_SUPER : LIBUSB_SPEED_HIGH;
  in.usb2_1080p = usb2_1080p;
  in.filter_mode = filter;
  return in;
}

// CHIP_N2 with SDRAM on USB 3: pixel limit 3840 x 2160, max_clk 594 MHz.
EdidFilterInput n2_usb3(bool filter = true) { return adapter(CHIP_N2, true, 2, true, filter); }

// The buffer is zeroed before the copy, so a 128-byte base block is followed by zero bytes where
// the extension blocks would be. The size must not exceed the buffer, because memcpy does not
// check it.
Buffer buffer_of(const uint8_t* bytes, size_t size) {
  Buffer b{};
  std::memcpy(b.data(), bytes, size);
  return b;
}

// max_pixels starts at -1, which is not a possible pixel count, so a filter that returned without
// writing the limit would fail the comparisons. The zeroed param keeps entries of an earlier run
// from leaking into the next.
struct Filtered {
  EDID_PARAM param{};
  int32_t max_pixels = -1;
};

// The return value is checked with EXPECT and not ASSERT, because ASSERT macros need a function
// returning void. The caller gets the result even when this check fails.
Filtered run(const EdidFilterInput& in, const Buffer& edid) {
  Filtered f;
  EXPECT_EQ(EdidFilter(in, edid, f.param, f.max_pixels), 1);
  return f;
}

// The units are those of the timing list: refresh is in hundredths of a hertz (5994 is 59.94 Hz)
// and clk in steps of 10 kHz (14850 is 148.5 MHz). vic is the adapter's own code, and it is 0 for
// a timing taken unchanged from the monitor.
struct Entry {
  int w, h, refresh, clk, vic;
};

// Order matters here, because entry i must stand at position i of the list. A wrong count ends
// this helper before the loop, so entries past the end are not compared, but the calling test
// itself carries on.
void expect_list(const EDID_PARAM& p, const std::vector<Entry>& expected) {
  ASSERT_EQ(p.count, static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    const _MISCTIMING_T& t = p.timing[i];
    const Entry& e = expected[i];
    EXPECT_EQ(t.hactive, e.w) << "entry " << i;
    EXPECT_EQ(t.vactive, e.h) << "entry " << i;
    EXPECT_EQ(t.refresh, e.refresh) << "entry " << i;
    EXPECT_EQ(t.clk, e.clk) << "entry " << i;
    EXPECT_EQ(t.vic, e.vic) << "entry " << i;
  }
}

// The comparison covers the whole structure, so it also catches differences in htotal, vtotal and
// flags, which expect_list does not look at.
bool same_timing(const _MISCTIMING_T& a, const _MISCTIMING_T& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Supported rows as the list holds them.
Entry row(int i) {
  // The index is not checked, so it must lie within the supported table. Reading the row from the
  // table lets the expectations follow its clocks and codes, but inserting or moving rows shifts
  // the indices used throughout these tests.
  const _MISCTIMING_T& t = g_arrSupportTimingTable[i];
  return {t.hactive, t.vactive, t.refresh, t.clk, t.vic};
}

// The blanking is fixed at 160 pixels and 40 lines and does not depend on clk or refresh, so the
// three need not agree with each other. Tests of sorting and duplicates rely on that freedom. Flag
// bit 0 marks the timing as progressive.
_MISCTIMING_T timing(int w, int h, int refresh, int clk, int vic = 0) {
  _MISCTIMING_T t{};
  t.flags = 1;
  t.hactive = uint16_t(w);
  t.vactive = uint16_t(h);
  t.htotal = uint16_t(w + 160);
  t.vtotal = uint16_t(h + 40);
  t.refresh = uint16_t(refresh);
  t.clk = uint16_t(clk);
  t.vic = uint8_t(vic);
  return t;
}

// --- limits ------------------------------------------------------------------------------------

TEST(EdidLimits, BySdramChipAndLink) {
  // The pixel limit and the default size are separate results. The row sdram3_e4_usb3 shows them
  // apart: its limit is 1920 x 1080 while its default size is 3840 x 2160.
  struct Row {
    const char* name;
    EdidFilterInput in;
    int32_t max_pixels, max_clk, default_w, default_h;
  };
  const Row rows[] = {
      {"sdram1_720p", adapter(CHIP_N4, true, 1, true), 1280 * 720, 14850, 3840, 2160},
      {"sdram2_n2_usb3", adapter(CHIP_N2, true, 2, true), 3840 * 2160, 59400, 3840, 2160},
      {"sdram3_n4_usb3", adapter(CHIP_N4, true, 3, true), 3840 * 2160, 59400, 3840, 2160},
      {"sdram2_n2_usb2", adapter(CHIP_N2, true, 2, false), 1920 * 1080, 14850, 1920, 1080},
      {"sdram2_n1_usb3", adapter(CHIP_N1, false, 2, true), 1920 * 1080, 14850, 1920, 1080},
      {"sdram3_e4_usb3", adapter(CHIP_E4, true, 3, true), 1920 * 1080, 14850, 3840, 2160},
      {"sdram0", adapter(CHIP_E1, false, 0, false), 800 * 600, 14850, 1280, 720},
      {"sdram4", adapter(CHIP_E1, false, 4, false), 800 * 600, 14850, 1280, 720},
      {"sdram6", adapter(CHIP_E2, false, 6, false), 800 * 600, 14850, 1280, 720},
      {"usb2_1080p_flag", adapter(CHIP_E3, false, 2, false, true, 1), 1920 * 1080, 14850, 1920, 1080},
      {"usb2_jpeg", adapter(CHIP_E4, true, 2, false), 1920 * 1080, 14850, 1920, 1080},
  };
  // A fresh capture per row keeps a message logged for an earlier adapter from satisfying the
  // check of a later one, since several rows share the same default size.
  for (const Row& r : rows) {
    LogCapture log;
    EDID_PARAM p{};
    // The pixel limit is the return value, while the clock limit and the default size are written
    // into p.
    EXPECT_EQ(EdidSetLimits(r.in, p), r.max_pixels) << r.name;
    EXPECT_EQ(p.max_clk, r.max_clk) << r.name;
    EXPECT_EQ(p.default_max_width, r.default_w) << r.name;
    EXPECT_EQ(p.default_max_height, r.default_h) << r.name;
    EXPECT_TRUE(log.contains("max default " + std::to_string(r.default_w) + " x " +
                             std::to_string(r.default_h)))
        << r.name;
  }
}

// --- the built-in blocks -------------------------------------------------------------------------

TEST(EdidFilterBuiltin, CvbsOnSdramType0KeepsOneSupportedEntry) {
  LogCapture log;
  const Filtered f = run(adapter(CHIP_E1, false, 0, false), buffer_of(edidCVBS, 128));
  expect_list(f.param, {{800, 600, 6000, 4000, 66}});
  // 480000 is 800 x 600, the limit for SDRAM type 0, so the one entry that remains fills the limit
  // exactly. A timing equal to the limit is therefore accepted.
  EXPECT_EQ(f.max_pixels, 480000);
  EXPECT_EQ(f.param.preferred_width, 800);
  EXPECT_EQ(f.param.preferred_height, 600);
  EXPECT_STREQ(f.param.name, "DIRIDEDUZEVI");
  EXPECT_EQ(f.param.min_vfreq, 50);
  EXPECT_EQ(f.param.max_vfreq, 85);
  EXPECT_EQ(f.param.min_hfreq, 30);
  EXPECT_EQ(f.param.max_hfreq, 81);
  EXPECT_EQ(f.param.image_width, 531);
  EXPECT_EQ(f.param.image_height, 398);
  EXPECT_EQ(log.count("Modify to supported timing 800 x 600 @ 60"), 1);

  // The log of the pass, in order: block dump, parse steps, the list.
  const std::vector<std::string> texts = log.texts();
  const char* order[] = {"EDID block 0", "0000 00 ff ff ff ff ff ff 00-6a 8b 01 05 01 02 03 04 ",
                         "max default 1280 x 720", "EdidParseDetailedTiming", "max_clk is 14850",
                         "EdidParseEstiblishedTiming", "EdidParseStandardTiming",
                         "EDID block 0 after filtered", "full count 1", "0 - 800x600@6000 clk 4000 vic 66"};
  // The position moves forward and is not reset, so each wanted line must appear at or after the
  // one before it, with other lines allowed in between. If one is missing, the position reaches
  // the end and all later ones are reported as well.
  size_t at = 0;
  for (const char* want : order) {
    while (at < texts.size() && texts[at] != want) ++at;
    EXPECT_LT(at, texts.size()) << "missing or out of order: " << want;
  }
  // The first sixteen bytes are dumped once before and once after filtering. Two identical lines
  // also show that the filter left this part of the block as it was.
  EXPECT_EQ(log.count("0000 00 ff ff ff ff ff ff 00-6a 8b 01 05 01 02 03 04 "), 2);
}

// The 800 x 600 pixel limit does not remove the larger established and standard timings: 1920 x
// 1080 stays at the head of the list although it has more than four times the permitted pixels.
TEST(EdidFilterBuiltin, VgaOnUsb2WithoutSdramKeepsEstablishedAndStandardTimings) {
  const Filtered f = run(adapter(CHIP_E1, false, 4, false), buffer_of(edidVGA, 128));
  EXPECT_EQ(f.max_pixels, 480000);
  expect_list(f.param, {{1920, 1080, 6000, 14850, 129}, {1680, 1050, 6000, 14625, 120},
                        {1280, 1024, 6000, 10800, 96},  {1440, 900, 6000, 10650, 107},
                        {1280, 960, 6000, 10800, 91},   {1280, 800, 6000, 8350, 87},
                        {1152, 864, 6000, 8162, 76},    {1024, 768, 6000, 6500, 71},
                        {800, 600, 6000, 4000, 66},     {640, 480, 6000, 2517, 64}});
  // The preferred size need not be one of the offered modes: 1280 x 720 is reported here while the
  // list has no entry of that size.
  EXPECT_EQ(f.param.preferred_width, 1280);
  EXPECT_EQ(f.param.preferred_height, 720);
  EXPECT_STREQ(f.param.name, "DIRIDEDUZEVI");
  EXPECT_EQ(f.param.min_vfreq, 0);  // no range-limits descriptor
}

TEST(EdidFilterBuiltin, YpbprWithNothingAcceptedTakesTheDefault) {
  struct Row { const char* name; EdidFilterInput in; Entry entry; };
  const Row rows[] = {
      {"usb2_no_jpeg", adapter(CHIP_E1, false, 4, false), row(13)},
      {"usb3_no_jpeg", adapter(CHIP_N1, false, 4, true), row(3)},
      {"usb3_jpeg", adapter(CHIP_N4, true, 0, true), row(0)},
  };
  // For these adapters the default follows the link and JPEG support: row 13 (1280 x 720) on USB
  // 2, row 3 (1920 x 1080) on USB 3 without JPEG and row 0 (3840 x 2160) on USB 3 with JPEG, each
  // at 60 Hz.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    const Filtered f = run(r.in, buffer_of(edidYPBPR, 128));
    expect_list(f.param, {r.entry});
    EXPECT_EQ(log.count("There is no edid exist, add the default one"), 1);
    EXPECT_STREQ(f.param.name, "");
    EXPECT_EQ(f.param.preferred_width, 1280);
    EXPECT_EQ(f.param.preferred_height, 720);
  }
}

TEST(EdidFilterBuiltin, YpbprWithFilterModeOffKeepsTheMonitorsTimings) {
  LogCapture log;
  // The pixel rate is taken in whole hertz, so 59.94 Hz counts as 60. That makes 720 x 480 x 60
  // equal to 720 x 576 x 50 and leaves their order to the insertion.
  const Filtered f = run(adapter(CHIP_E2, false, 2, false, false), buffer_of(edidYPBPR, 128));
  EXPECT_EQ(f.max_pixels, 1920 * 1080);
  // 720x480 and 720x576 share the pixel rate 20,736,000 and keep their order of arrival.
  expect_list(f.param, {{1920, 1080, 6000, 14850, 0}, {1280, 720, 6000, 7425, 0},
                        {720, 480, 5994, 2700, 0}, {720, 576, 5000, 2700, 0}});
  EXPECT_EQ(log.count("There is no edid exist, add the default one"), 0);
  EXPECT_EQ(log.count_containing("Modify to supported timing"), 0);
}

// --- typical monitors -------------------------------------------------------------------------

TEST(EdidFilterMonitor, Office1080pMonitor) {
  LogCapture log;
  // In filter mode the entries that remain are complete supported rows, so their clocks and codes
  // come from the table and not from the monitor. They stand in falling order of pixel rate, not
  // in the order in which the block names them.
  const Filtered f = run(adapter(CHIP_N4, true, 2, true), buffer_of(kOffice1080p, 128));
  // DTD 1080p becomes the supported row; 1600x900 has no row; 1280x1024@75 and the other
  // established bits the filter does not honour are not offered.
  expect_list(f.param, {row(3), row(4), row(9), row(5), row(13), row(16), row(17), row(18)});
  EXPECT_EQ(log.count("Modify to supported timing 1920 x 1080 @ 60"), 1);
  EXPECT_STREQ(f.param.name, "OFFICE 24");
  EXPECT_EQ(f.param.preferred_width, 1920);
  EXPECT_EQ(f.param.preferred_height, 1080);
  EXPECT_EQ(f.param.min_vfreq, 56);
  EXPECT_EQ(f.param.max_vfreq, 76);
  EXPECT_EQ(f.param.min_hfreq, 30);
  EXPECT_EQ(f.param.max_hfreq, 83);
  EXPECT_EQ(f.param.image_width, 527);
  EXPECT_EQ(f.param.image_height, 296);
}

TEST(EdidFilterMonitor, Tv4kHdmi20InFilterMode) {
  LogCapture log;
  const Filtered f = run(n2_usb3(), buffer_of(kTv4kHdmi20, 256));
  // Compared with the same monitor with filter mode off, the 50 Hz modes, 1920 x 1080 at 30 Hz and
  // the 720-wide modes are absent, while 3840 x 2160 at 30 Hz remains as a supported row.
  expect_list(f.param, {row(0), row(1), row(3), row(13), row(16), row(17), row(18)});
  // The HDMI block's 300 MHz is below the limit; the HDMI Forum block's 600 MHz raises it.
  EXPECT_EQ(f.param.max_clk, 60000);
  // The clock limit is raised once. The smaller value of the HDMI block is compared with the limit
  // of 59400 and leaves no message, so the two counts together show that the limit does not go
  // down.
  EXPECT_EQ(log.count("max_clk changed to 60000"), 1);
  EXPECT_EQ(log.count("max_clk changed to 30000"), 0);
  EXPECT_EQ(log.count("EdidParseExtBlock 1"), 1);
  EXPECT_EQ(log.count("EDID block 1"), 1);
  EXPECT_EQ(log.count("Modify to supported timing 3840 x 2160 @ 30"), 1);
  EXPECT_EQ(log.count("Modify to supported timing 640 x 480 @ 60"), 1);  // VIC 1 at 59.94 Hz
  EXPECT_STREQ(f.param.name, "HOME TV 4K");
  EXPECT_EQ(f.param.preferred_width, 3840);
  EXPECT_EQ(f.param.preferred_height, 2160);
  EXPECT_EQ(f.param.min_vfreq, 24);
}

TEST(EdidFilterMonitor, Tv4kHdmi20WithFilterModeOff) {
  // The order is by width x height x whole hertz, not by size. 1920 x 1080 at 30 Hz (62,208,000)
  // precedes 1280 x 720 at 60 Hz (55,296,000), and 1024 x 768 at 60 Hz (47,185,920) precedes 1280
  // x 720 at 50 Hz (46,080,000). The 50 Hz modes that share a clock with the 60 Hz mode of their
  // size are left alone by the clock fix-up, which needs a higher clock to act.
  const Filtered f = run(adapter(CHIP_N4, true, 3, true, false), buffer_of(kTv4kHdmi20, 256));
  // The monitor's progressive modes up to 60.50 Hz, by pixel rate; a duplicate of equal clock
  // (VIC 97 after the base block's 4K timing, the extension's own 720p and 480p timings,
  // the established 640 x 480) is dropped.
  expect_list(f.param, {{3840, 2160, 6000, 59400, 0},  // base DTD
                        {3840, 2160, 5000, 59400, 0},  // VIC 96
                        {3840, 2160, 3000, 29700, 0},  // VIC 95
                        {1920, 1080, 6000, 14850, 0},  // base DTD
                        {1920, 1080, 5000, 14850, 0},  // VIC 31
                        {1920, 1080, 3000, 7425, 0},   // VIC 34
                        {1280, 720, 6000, 7425, 0},    // VIC 4
                        {1024, 768, 6000, 6500, 71},   // established
                        {1280, 720, 5000, 7425, 0},    // VIC 19
                        {800, 600, 6000, 4000, 66},    // established
                        {720, 480, 5994, 2700, 0},     // VIC 3
                        {720, 576, 5000, 2700, 0},     // VIC 18
                        {640, 480, 5994, 2517, 0}});   // VIC 1
  EXPECT_EQ(f.param.max_clk, 60000);
}

TEST(EdidFilterMonitor, Gaming1440p144OffersTheSixtyHertzVariant) {
  LogCapture log;
  const Filtered f = run(n2_usb3(), buffer_of(kGaming1440p144, 128));
  // The 144 Hz timing is not offered itself. It enters the list as its 60 Hz variant, which filter
  // mode then replaces by supported row 2.
  expect_list(f.param, {row(2), row(3), row(13), row(16), row(17), row(18)});
  EXPECT_EQ(log.count("Modify to supported timing 2560 x 1440 @ 60"), 1);
  EXPECT_STREQ(f.param.name, "GAMER 27Q");
  EXPECT_EQ(f.param.preferred_width, 2560);
  EXPECT_EQ(f.param.min_vfreq, 48);
  EXPECT_EQ(f.param.max_vfreq, 144);
  EXPECT_EQ(f.param.max_hfreq, 230);

  // Without filter mode the monitor's own reduced-blanking 60 Hz timing has the lower clock
  // (24150 against the variant's 24156) and replaces the variant.
  const Filtered off = run(n2_usb3(false), buffer_of(kGaming1440p144, 128));
  // Without this guard an empty list would lead to checks on a zeroed entry and a row of
  // misleading failures.
  ASSERT_GE(off.param.count, 1);
  const _MISCTIMING_T& t = off.param.timing[0];
  EXPECT_EQ(t.hactive, 2560);
  EXPECT_EQ(t.clk, 24150);
  // 241,500,000 / (2720 x 1481) is 59.95 Hz, stored as 5995. It rounds to 60, so the timing counts
  // as the same mode as the 60 Hz variant and the two compete by clock.
  EXPECT_EQ(t.refresh, 5995);
  EXPECT_EQ(t.htotal, 2720);
  EXPECT_EQ(t.vtotal, 1481);
  EXPECT_EQ(t.vic, 0);
  EXPECT_EQ(t.flags, 3);  // progressive, hsync positive, vsync negative
  EXPECT_EQ(off.param.count, 6);
}

// The 2560 x 1440 at 144 Hz case alone: the variant's clock is htotal x vtotal x 60 / 10^4.
TEST(EdidFilterDetailed, LargeTimingAboveSixtyHertzGetsASixtyHertzVariant) {
  // The totals are 2560 + 80 = 2640 and 1440 + 85 = 1525, and 579.74 MHz over 2640 x 1525 gives
  // 144 Hz. The clock of 57974 is below the adapter's limit of 59400, so the rate is what keeps
  // the timing itself out of the list.
  const Dtd qhd144{57974, 2560, 80, 8, 32, 1440, 85, 3, 5};
  Base base;
  // The first two arguments are the vertical range in hertz and the next two the horizontal range
  // in kilohertz. The lower vertical limit of 48 is what permits a 60 Hz variant.
  base.set_descriptor(0, edid_fixture::dtd(qhd144))
      .set_descriptor(1, edid_fixture::range_limits(48, 144, 30, 230, 600));
  const Buffer edid = base.finish();

  const Filtered off = run(n2_usb3(false), edid);
  // The variant keeps the totals of the 144 Hz timing and changes the rate and clock: 2640 x 1525
  // x 60 / 10,000 = 24156.
  expect_list(off.param, {{2560, 1440, 6000, 24156, 0}});
  EXPECT_EQ(off.param.timing[0].htotal, 2640);
  EXPECT_EQ(off.param.timing[0].vtotal, 1525);

  LogCapture log;
  const Filtered on = run(n2_usb3(true), edid);
  expect_list(on.param, {row(2)});
  EXPECT_EQ(log.count("Modify to supported timing 2560 x 1440 @ 60"), 1);

  // No variant without range limits, or when the minimum rate is above 60 Hz.
  for (int min_vfreq : {0, 61}) {
    // A value of 0 means that no range descriptor is written at all, while 61 writes one whose
    // lowest rate lies just above the 60 Hz that the variant would need.
    Base b;
    b.set_descriptor(0, edid_fixture::dtd(qhd144));
    if (min_vfreq) b.set_descriptor(1, edid_fixture::range_limits(min_vfreq, 144, 30, 230, 600));
    LogCapture quiet;
    run(n2_usb3(false), b.finish());
    // The list itself would hold the default entry either way, so the message is what proves that
    // neither the 144 Hz timing nor a variant was accepted.
    EXPECT_EQ(quiet.count("There is no edid exist, add the default one"), 1) << min_vfreq;
  }
}

TEST(EdidFilterDetailed, RatesOf256HzAndMoreStillGetTheVariant) {
  // 1920 x 1088 with one pixel and one line of blanking at 655.35 MHz runs at 313.27 Hz. The
  // whole-hertz value is compared in full (313 > 60), not as 313 mod 256 = 57.
  const Dtd fast{65535, 1920, 1, 0, 1, 1088, 1, 0, 1};
  // The range descriptor is needed for this test, because a variant is not made without one. Its
  // minimum of 48 Hz leaves room for 60 Hz.
  Base base;
  base.set_descriptor(0, edid_fixture::dtd(fast))
      .set_descriptor(1, edid_fixture::range_limits(48, 255, 30, 255, 660));
  const Filtered f = run(n2_usb3(false), base.finish());
  ASSERT_EQ(f.param.count, 1);
  EXPECT_EQ(f.param.timing[0].hactive, 1920);
  EXPECT_EQ(f.param.timing[0].refresh, 6000);
  // The division truncates: 1921 x 1089 x 60 is 125,518,140, which becomes 12551 in steps of 10
  // kHz.
  EXPECT_EQ(f.param.timing[0].clk, 1921u * 1089u * 60u / 10000u);
}

TEST(EdidFilterDetailed, InterlacedAndOversizedTimingsAreDropped) {
  const Dtd fhd{14850, 1920, 280, 88, 44, 1080, 45, 4, 5};
  Dtd interlaced = fhd;
  // Bit 7 of the flags byte of a detailed timing marks it as interlaced. The other fields are
  // those of the normal 1920 x 1080 timing, so nothing else can cause the refusal.
  interlaced.flags = 0x9E;
  Base base;
  base.set_descriptor(0, edid_fixture::dtd(interlaced));
  const Filtered f = run(adapter(CHIP_E1, false, 2, false, false), base.finish());
  expect_list(f.param, {row(13)});  // the default; the interlaced one still set the preferred size
  EXPECT_EQ(f.param.preferred_width, 1920);

  Base big;
  big.set_descriptor(0, edid_fixture::dtd(fhd));
  // SDRAM type 1 lowers the pixel limit to 921,600, so a 1920 x 1080 timing with 2,073,600 pixels
  // is refused on size alone. Filter mode is off, which means that the supported table plays no
  // part in this.
  const Filtered g = run(adapter(CHIP_E1, false, 1, false, false), big.finish());  // limit 1280x720
  expect_list(g.param, {row(13)});
}

TEST(EdidFilterDetailed, NameIsKeptWithoutANameDescriptorAndReplacedByOne) {
  // The same p goes through both calls on purpose. The filter does not clear the name at its
  // start, so the text from before the first call is still there until a name descriptor
  // overwrites it.
  EDID_PARAM p{};
  std::strcpy(p.name, "EARLIER");
  int32_t max_pixels = 0;
  EdidFilter(adapter(CHIP_E1, false, 0, false), buffer_of(edidYPBPR, 128), p, max_pixels);
  EXPECT_STREQ(p.name, "EARLIER");
  EdidFilter(adapter(CHIP_E1, false, 0, false), buffer_of(edidCVBS, 128), p, max_pixels);
  EXPECT_STREQ(p.name, "DIRIDEDUZEVI");
}

TEST(EdidFilterDetailed, CustomTimingsArePushedWithoutTheAcceptanceTest) {
  // 1920 x 1200 has no supported row, 75 Hz is above the rate limit: both stay.
  const _MISCTIMING_T customs[3] = {timing(1920, 1200, 6000, 15400), timing(1024, 768, 7500, 7875),
                                    timing(800, 480, 6000, 3000)};
  EdidFilterInput in = adapter(CHIP_E1, false, 2, false, true);
  in.custom_timings = customs;
  in.custom_count = 2;  // only the first two are valid
  // Filter mode is on here, yet both custom timings keep their own clocks and a code of 0, while
  // the two timings from the block arrive as table rows. The 1920 x 1200 entry leads with
  // 138,240,000 pixels per second.
  const Filtered f = run(in, buffer_of(edidYPBPR, 128));
  // The base block adds its 1080p and 720p timings as supported rows; 1024 x 768 at 75 Hz
  // (58,982,400) sorts above 1280 x 720 at 60 Hz (55,296,000).
  expect_list(f.param, {{1920, 1200, 6000, 15400, 0}, row(3), {1024, 768, 7500, 7875, 0}, row(13)});

  in.custom_count = 99;  // more than the adapter holds: clamped to the array
  const Filtered g = run(in, buffer_of(edidYPBPR, 128));
  // Clamping 99 to the array's size of three admits the 800 x 480 timing as well: three custom
  // timings plus the 1080p and 720p rows of the block make five.
  EXPECT_EQ(g.param.count, 5);
}

// --- insertion ----------------------------------------------------------------------------------

TEST(EdidTimingTablePush, DuplicatesByMode) {
  // Two timings are duplicates when width, height and whole hertz agree. With filter mode on the
  // first arrival stays whatever the clocks are. With it off the lower clock wins, and a tie keeps
  // the first.
  struct Row {
    const char* name;
    bool filter_mode;
    int second_clk;
    int kept_clk;
  };
  // 1920 x 1200 has no supported row, so filter mode does not replace it.
  const Row rows[] = {
      {"filter_mode_first_stays_even_if_lower", true, 15000, 15400},
      {"filter_mode_first_stays", true, 16000, 15400},
      {"no_filter_lower_clock_wins", false, 15000, 15000},
      {"no_filter_higher_clock_dropped", false, 16000, 15400},
      {"no_filter_equal_clock_dropped", false, 15400, 15400},
  };
  for (const Row& r : rows) {
    EDID_PARAM p{};
    // The context refers to p and does not hold a copy, so the pushes show up in p and p must
    // outlive the context.
    EdidFilterContext ctx{p, 3840 * 2160, r.filter_mode};
    EdidTimingTablePush(ctx, timing(1920, 1200, 6000, 15400));
    // 5995 rounds to 60 Hz and so names the same mode as 6000, while the different value lets the
    // later check tell which of the two timings survived.
    EdidTimingTablePush(ctx, timing(1920, 1200, 5995, r.second_clk));  // same whole hertz
    ASSERT_EQ(p.count, 1) << r.name;
    EXPECT_EQ(p.timing[0].clk, r.kept_clk) << r.name;
    // The winner takes the slot as a whole. A lower clock brings its own refresh value along and
    // is not merged into the older entry.
    EXPECT_EQ(p.timing[0].refresh, r.kept_clk == 15400 ? 6000 : 5995) << r.name;
  }
}

TEST(EdidTimingTablePush, FilterModeReplacesBySupportedRowOnlyWithoutAdapterCode) {
  LogCapture log;
  EDID_PARAM p{};
  EdidFilterContext ctx{p, 3840 * 2160, true};
  // The 59.94 Hz request is matched in whole hertz, so it finds the 60 Hz row. All its fields are
  // then taken from the row, including the clock, which changes from 7417 to the table's value.
  EdidTimingTablePush(ctx, timing(1280, 720, 5994, 7417));      // -> supported row 13
  // The nonzero code 200 marks the timing as already known to the adapter, so filter mode leaves
  // its clock of 6000 as it is and logs no replacement.
  EdidTimingTablePush(ctx, timing(1024, 768, 6000, 6000, 200));  // carries a code: kept
  ASSERT_EQ(p.count, 2);
  EXPECT_TRUE(same_timing(p.timing[0], g_arrSupportTimingTable[13]));
  EXPECT_EQ(p.timing[1].vic, 200);
  EXPECT_EQ(p.timing[1].clk, 6000);
  EXPECT_EQ(log.count("Modify to supported timing 1280 x 720 @ 60"), 1);
  EXPECT_EQ(log.count_containing("Modify to supported timing"), 1);
}

TEST(EdidTimingTablePush, FullListKeepsSixtyThreeEntries) {
  EDID_PARAM p{};
  EdidFilterContext ctx{p, 3840 * 2160, false};
  // The widths rise from 200 to 820, so each push sorts before all earlier ones and shifts the
  // whole list. After the loop the newest timing is at the head and the first one at the end.
  for (int i = 0; i < 63; ++i) EdidTimingTablePush(ctx, timing(200 + 10 * i, 100, 6000, 100));
  ASSERT_EQ(p.count, 63);
  EXPECT_EQ(p.timing[0].hactive, 820);
  EXPECT_EQ(p.timing[62].hactive, 200);

  // Sorts last: lost (it only reaches the 64th slot).
  EdidTimingTablePush(ctx, timing(100, 100, 6000, 100));
  EXPECT_EQ(p.count, 63);
  EXPECT_EQ(p.timing[62].hactive, 200);
  // The array has a slot behind the last counted entry. A timing that sorts last lands there
  // without being counted, so code that reads the list must stop at count.
  EXPECT_EQ(p.timing[63].hactive, 100);

  // Equal to the last entry's pixel rate: sorts after it, also lost.
  EdidTimingTablePush(ctx, timing(100, 200, 6000, 100));
  // 100 x 200 x 60 equals the 200 x 100 x 60 of the last counted entry. An equal rate goes behind
  // the existing one, so once the list is full the newcomer is the one that is lost.
  EXPECT_EQ(p.count, 63);
  EXPECT_EQ(p.timing[62].hactive, 200);

  // Sorts first: the last entry is pushed out.
  EdidTimingTablePush(ctx, timing(1000, 100, 6000, 100));
  EXPECT_EQ(p.count, 63);
  EXPECT_EQ(p.timing[0].hactive, 1000);
  // The insertion moved every entry down by one, so the width of 210 is now the last counted one
  // and 200 has gone into the spare slot, where it replaced the earlier loser.
  EXPECT_EQ(p.timing[62].hactive, 210);
  EXPECT_EQ(p.timing[63].hactive, 200);
}

TEST(EdidTimingTablePush, EqualPixelRatesKeepArrivalOrder) {
  EDID_PARAM p{};
  EdidFilterContext ctx{p, 3840 * 2160, false};
  EdidTimingTablePush(ctx, timing(720, 576, 5000, 2700));   // 20,736,000
  EdidTimingTablePush(ctx, timing(1280, 720, 6000, 7425));  // larger
  EdidTimingTablePush(ctx, timing(720, 480, 5994, 2700));   // 20,736,000, after 720x576
  // The 576-line mode arrives first here, the reverse of the YPBPR block, and stays first. The
  // order of equal rates therefore depends on arrival and not on the number of lines or the
  // refresh rate.
  ASSERT_EQ(p.count, 3);
  EXPECT_EQ(p.timing[0].vactive, 720);
  EXPECT_EQ(p.timing[1].vactive, 576);
  EXPECT_EQ(p.timing[2].vactive, 480);
}

// Pixel rates beyond 32 bits (sizes and rates are outside input) keep their order.
TEST(EdidTimingTablePush, HugeTimingsSortByTheirExactPixelRate) {
  EDID_PARAM p{};
  EdidFilterContext ctx{p, 3840 * 2160, false};
  EdidTimingTablePush(ctx, timing(1024, 768, 6000, 6500));
  // This size is far above the context's limit of 3840 x 2160 and still enters the list. The push
  // does not test limits, so callers that need them must check before pushing.
  EdidTimingTablePush(ctx, timing(16384, 16384, 6000, 65535));  // 16,106,127,360
  EdidTimingTablePush(ctx, timing(3840, 2160, 65535, 65535));   // 655 Hz: 5,433,192,000
  ASSERT_EQ(p.count, 3);
  EXPECT_EQ(p.timing[0].hactive, 16384);
  EXPECT_EQ(p.timing[1].hactive, 3840);
  EXPECT_EQ(p.timing[2].hactive, 1024);
}

// --- clock fix-up -------------------------------------------------------------------------------

TEST(EdidFixClocks, LowerRateWithHigherClockCopiesTheFasterTiming) {
  // Through the whole filter: custom timings are pushed as they are.
  _MISCTIMING_T customs[2] = {timing(1920, 1080, 5000, 14850), timing(1920, 1080, 5993, 13850)};
  // With these totals the clock is consistent with the rate: 138,500,000 / (2080 x 1111) is 59.93
  // Hz. The 50 Hz timing keeps the helper's totals of 2080 x 1120 and has the higher clock, 14850
  // against 13850, which is what triggers the fix-up.
  customs[1].htotal = 2080;
  customs[1].vtotal = 1111;
  EdidFilterInput in = adapter(CHIP_E1, false, 2, false, false);
  in.custom_timings = customs;
  in.custom_count = 2;
  LogCapture log;
  // A base block without descriptors contributes no timing, so the list holds the two custom
  // timings and the indices below are certain.
  Base empty;
  const Filtered f = run(in, empty.finish());
  ASSERT_EQ(f.param.count, 2);
  // The 59.93 Hz timing was pushed second but comes first, because the list is sorted before the
  // clocks are compared.
  EXPECT_EQ(f.param.timing[0].refresh, 5993);
  const _MISCTIMING_T& fixed = f.param.timing[1];
  EXPECT_EQ(fixed.refresh, 5000);
  EXPECT_EQ(fixed.clk, 11555);  // (5000 x 13850 + 2996) / 5993
  EXPECT_EQ(fixed.htotal, 2080);
  // This is the check that proves the copy. Both timings had an htotal of 2080 from the start, but
  // the vtotal of the 50 Hz entry was 1120 and now equals that of the faster one.
  EXPECT_EQ(fixed.vtotal, 1111);
  EXPECT_EQ(log.count("Lower vfreq's clk larger than Higer vfreq's!"), 1);
  // The fix-up logs the pair as it found it, so the old clock of 14850 appears here once, before
  // the corrected value is written.
  EXPECT_EQ(log.count("1 - 1920x1080@5000 clk 14850 vic 0"), 1);
  EXPECT_EQ(log.count("0 - 1920x1080@5993 clk 13850 vic 0"), 2);  // fix-up and final list
  EXPECT_EQ(log.count("1 - 1920x1080@5000 clk 11555 vic 0"), 1);  // in the final list
}

TEST(EdidFixClocks, LeavesConsistentClocksAlone) {
  EDID_PARAM p{};
  EdidFilterContext ctx{p, 3840 * 2160, false};
  EdidTimingTablePush(ctx, timing(1920, 1080, 6000, 14850));
  // 12375 is 14850 x 50 / 60, the clock that fits the lower rate with unchanged totals, so the
  // pair is already consistent.
  EdidTimingTablePush(ctx, timing(1920, 1080, 5000, 12375));
  // The mask turns 99999 into 34463, which still fits the 16-bit clock field and is far too high
  // for 720p. It is left alone because the fix-up compares timings of the same size and this one
  // has no partner.
  EdidTimingTablePush(ctx, timing(1280, 720, 5000, 99999 & 0xFFFF));  // no faster 720p entry
  const EDID_PARAM before = p;
  LogCapture log;
  EdidFixClocks(p);
  // The whole structure must be unchanged, which covers the order, the count and the limits as
  // well as the clocks.
  EXPECT_EQ(0, std::memcmp(&before, &p, sizeof p));
  EXPECT_EQ(log.count("Lower vfreq's clk larger than Higer vfreq's!"), 0);
}

// --- CEA-861 vendor blocks ------------------------------------------------------------------------

TEST(EdidParseExtBlock, VendorBlocksRaiseTheClockLimit) {
  struct Row {
    const char* name;
    std::vector<uint8_t> block;
    int32_t max_clk;
  };
  // The rate byte counts in steps of 5 MHz: 60 means 300 MHz, stored as 30000, and 120 means 600
  // MHz. A value of 20 gives 100 MHz, below the starting limit of 14850. In the short block the 60
  // is the sixth payload byte, one before the place where the clock is read, so it has no effect.
  const Row rows[] = {
      {"hdmi_300mhz", edid_fixture::hdmi_vsdb(60), 30000},
      {"hdmi_100mhz_no_change", edid_fixture::hdmi_vsdb(20), 14850},
      {"hdmi_too_short_for_the_clock", edid_fixture::data_block(3, {0x03, 0x0C, 0x00, 0x10, 0x00, 60}), 14850},
      {"hdmi_forum_600mhz", edid_fixture::hf_vsdb(120), 60000},
      {"hdmi_forum_without_rate_byte", edid_fixture::data_block(3, {0xD8, 0x5D, 0xC4}), 14850},
      {"other_vendor", edid_fixture::data_block(3, {0x1A, 0x00, 0x00, 0x10, 0x00, 0x00, 60}), 14850},
  };
  for (const Row& r : rows) {
    LogCapture log;
    Base base;
    // Two settings are needed: extensions() announces the number of blocks in the base block and
    // extension() fills in the contents. Without the announced number the filter would not look at
    // the extension.
    base.extensions(1).extension(1, edid_fixture::cea({r.block}));
    const Filtered f = run(adapter(CHIP_E1, false, 2, false), base.finish());
    EXPECT_EQ(f.param.max_clk, r.max_clk) << r.name;
    // 14850 is the starting limit of this adapter, so it stands for no change, in which case no
    // message may appear either.
    EXPECT_EQ(log.count_containing("max_clk changed to"), r.max_clk == 14850 ? 0 : 1) << r.name;
    if (r.max_clk != 14850) {
      EXPECT_TRUE(log.contains("max_clk changed to " + std::to_string(r.max_clk))) << r.name;
    }
  }
}

TEST(EdidParseExtBlock, HdmiForumBlockEndsTheVendorScan) {
  LogCapture log;
  Base base;
  // The rate byte of 40 stands for 200 MHz and the 80 of the following HDMI block for 400 MHz. The
  // higher value would win if it were read, so a limit of 20000 shows that the scan had already
  // stopped.
  base.extensions(1).extension(1, edid_fixture::cea({edid_fixture::hf_vsdb(40), edid_fixture::hdmi_vsdb(80)}));
  const Filtered f = run(adapter(CHIP_E1, false, 2, false), base.finish());
  EXPECT_EQ(f.param.max_clk, 20000);
  EXPECT_EQ(log.count_containing("max_clk changed to"), 1);
}

TEST(EdidParseExtBlock, RaisedLimitAppliesToExtensionTimingsNotToTheBaseBlock) {
  // 3840 x 2160 at 60 Hz with a clock of 597 MHz, just above the 594 MHz limit.
  const Dtd uhd{59700, 3840, 560, 176, 88, 2160, 90, 8, 10};
  Base base;
  base.set_descriptor(0, edid_fixture::dtd(uhd));
  base.extensions(1).extension(1, edid_fixture::cea({edid_fixture::hf_vsdb(120)}));
  // The base block is judged with the limit that holds before the extension is read. The extension
  // raises max_clk to 60000 later, but the refused timing is not looked at again.
  const Filtered before = run(n2_usb3(false), base.finish());
  EXPECT_EQ(before.param.max_clk, 60000);
  EXPECT_EQ(before.param.count, 1);  // only the default
  EXPECT_EQ(before.param.timing[0].vic, 152);

  Base ext;
  // The vendor block and the detailed timing sit in the same extension, so the timing is accepted
  // only because vendor blocks are read before the timings of that block.
  ext.extensions(1).extension(1, edid_fixture::cea({edid_fixture::hf_vsdb(120)}, {edid_fixture::dtd(uhd)}));
  const Filtered after = run(n2_usb3(false), ext.finish());
  // The totals are 4400 x 2250, and 597 MHz over 9,900,000 pixels is 60.30 Hz. That is under the
  // rate limit of 60.50 Hz, so the clock is the deciding value in both halves of this test.
  expect_list(after.param, {{3840, 2160, 6030, 59700, 0}});
  EXPECT_EQ(after.param.preferred_width, 1920);  // extension timings do not set it
}

TEST(EdidParseExtBlock, VideoDataBlockSkipsEmptyAndRefusedFormats) {
  Base base;
  // 16 (1080p60), 5 (interlaced), 99 (4096 wide), 63 (1080p120, above 60.5 Hz), 0x84 (VIC 4
  // with the native bit), 127 (unassigned).
  base.extensions(1).extension(1, edid_fixture::cea({edid_fixture::data_block(2, {16, 5, 99, 63, 0x84, 127})}));
  const Filtered f = run(adapter(CHIP_E1, false, 2, false, false), base.finish());
  // These entries come from VIC 16 and VIC 4, yet their vic is 0: the field holds the adapter's
  // code and not the CEA-861 number.
  expect_list(f.param, {{1920, 1080, 6000, 14850, 0}, {1280, 720, 6000, 7425, 0}});
}

// --- damaged and hostile blocks -------------------------------------------------------------------

TEST(EdidHostile, ExtensionBlocksThatContributeNothing) {
  // VIC 16 is 1920 x 1080 at 60 Hz, which this adapter would accept. If any of the blocks were
  // read, that mode would appear in place of the 1280 x 720 default.
  const auto video = edid_fixture::data_block(2, {16});
  struct Row {
    const char* name;
    std::vector<uint8_t> block;
  };
  // Each variant differs from a valid block in a single header byte: byte 0 is the extension tag,
  // byte 1 the revision and byte 2 the offset of the detailed timings. The offset must come after
  // the 4-byte header and leave room in the block, so 3, 127 and 255 all rule the block out.
  std::vector<uint8_t> offset127 = edid_fixture::cea({video});
  offset127[2] = 127;
  std::vector<uint8_t> offset255 = edid_fixture::cea({video});
  offset255[2] = 255;
  std::vector<uint8_t> revision2 = edid_fixture::cea({video});
  revision2[1] = 2;
  std::vector<uint8_t> not_cea = edid_fixture::cea({video});
  not_cea[0] = 0x10;
  std::vector<uint8_t> offset_inside_header = edid_fixture::cea({video});
  offset_inside_header[2] = 3;
  const Row rows[] = {{"offset_127", offset127}, {"offset_255", offset255}, {"revision_2", revision2},
                      {"not_cea", not_cea}, {"offset_3", offset_inside_header}};
  for (const Row& r : rows) {
    Base base;
    base.extensions(1).extension(1, r.block);
    const Filtered f = run(adapter(CHIP_E1, false, 2, false, false), base.finish());
    expect_list(f.param, {row(13)});  // nothing from the block: the default
  }
}

TEST(EdidHostile, DataBlockRunningPastTheOffsetEndsTheBlock) {
  const Dtd hd{7425, 1280, 370, 110, 40, 720, 30, 5, 5};
  // A video block with VIC 16, then one that claims 20 bytes but the offset comes after 6.
  std::vector<uint8_t> block = edid_fixture::cea({edid_fixture::data_block(2, {16}), {0x54, 4, 0}},
                                                 {edid_fixture::dtd(hd)});
  // In 0x54 the upper three bits give tag 2 (video) and the lower five a length of 20, but two
  // bytes follow before the detailed timings begin. The first of them is VIC 4, which must not be
  // taken from a block that fails the length check.
  Base base;
  base.extensions(1).extension(1, block);
  const Filtered f = run(adapter(CHIP_E1, false, 2, false, false), base.finish());
  // VIC 16 came before the bad block; the detailed timing after it is not read.
  expect_list(f.param, {{1920, 1080, 6000, 14850, 0}});

  // A vendor block running past the offset ends only the vendor scan.
  std::vector<uint8_t> vendor = edid_fixture::cea({{0x7F, 0x03, 0x0C}}, {edid_fixture::dtd(hd)});
  // 0x7F is tag 3 (vendor) with a length of 31, again with two bytes behind it. The vendor scan
  // and the video scan each walk the data blocks and each stop at this one.
  Base b2;
  b2.extensions(1).extension(1, vendor);
  const Filtered g = run(adapter(CHIP_E1, false, 2, false, false), b2.finish());
  EXPECT_EQ(g.param.max_clk, 14850);
  // The code 79 identifies the default row. The detailed timing in the block has the same size,
  // rate and clock, but it would have arrived with a code of 0.
  expect_list(g.param, {{1280, 720, 6000, 7425, 79}});  // default only: the video scan ended too
}

TEST(EdidHostile, DescriptorWithZeroTotalsIsSkipped) {
  // Both active and blanking pixels are zero, so the line total is zero, and the refresh rate is
  // the clock divided by the product of the totals. The second timing has the same problem in its
  // line count.
  const Dtd zero_w{14850, 0, 0, 0, 0, 1080, 45, 4, 5};
  const Dtd zero_h{14850, 1920, 280, 88, 44, 0, 0, 0, 0};
  const Dtd hd{7425, 1280, 370, 110, 40, 720, 30, 5, 5, 700, 400};
  LogCapture log;
  Base base;
  base.set_descriptor(0, edid_fixture::dtd(zero_w))
      .set_descriptor(1, edid_fixture::dtd(zero_h))
      .set_descriptor(2, edid_fixture::dtd(hd))
      .set_descriptor(3, edid_fixture::name("STILL READ"));
  base.extensions(1).extension(1, edid_fixture::cea({}, {edid_fixture::dtd(zero_w), edid_fixture::dtd(hd)}));
  const Filtered f = run(adapter(CHIP_E1, false, 2, false, false), base.finish());
  // The good timing occurs in the base block and again in the extension, and the second is dropped
  // as a duplicate. Its rate is 74,250,000 / (1650 x 750) = 60 Hz.
  expect_list(f.param, {{1280, 720, 6000, 7425, 0}});
  EXPECT_EQ(f.param.preferred_width, 1280);  // the first usable detailed timing
  EXPECT_EQ(f.param.preferred_height, 720);
  EXPECT_EQ(f.param.image_width, 700);
  EXPECT_STREQ(f.param.name, "STILL READ");
  // Two damaged timings in the base block and one in the extension make three. In both places the
  // loop goes on to the next descriptor after a damaged one.
  EXPECT_EQ(log.count_containing("skip damaged detailed timing"), 3);
}

TEST(EdidHostile, RateAbove655HzDoesNotWrapToAPlausibleRate) {
  // 640 x 480 with a single pixel and line of blanking at 220.56 MHz: 715.36 Hz, which in
  // 16 bits would read as 60.00 Hz. It is refused, so only the default remains.
  const Dtd absurd{22056, 640, 1, 0, 1, 480, 1, 0, 1};
  Base base;
  base.set_descriptor(0, edid_fixture::dtd(absurd));
  EDID_PARAM p{};
  _MISCTIMING_T t{};
  const Buffer edid = base.finish();
  // The first 18-byte descriptor of a base block begins at byte 54. The conversion succeeds even
  // for this timing, because refusing it is left to the later acceptance test.
  ASSERT_TRUE(EdidBytes2MiscTiming(p, t, EdidDescriptor(edid.data() + 54, 18)));
  // The exact value would be 71536, which is 6000 more than 65536. It is held at the largest value
  // of the field, so the acceptance test sees a rate far above its limit.
  EXPECT_EQ(t.refresh, 65535);
  const Filtered f = run(n2_usb3(false), edid);
  expect_list(f.param, {row(0)});
}

TEST(EdidHostile, NamesAreBoundedAndStopAtControlCharacters) {
  struct Row { const char* name; edid_fixture::Descriptor d; const char* parsed; };
  // The second argument leaves out the line feed that normally ends a name, so the control
  // character or the '{' has to end it.
  edid_fixture::Descriptor tab = edid_fixture::name("AB\tCD", false);
  edid_fixture::Descriptor high = edid_fixture::name("AB{CD", false);  // '{' is 0x7B
  const Row rows[] = {
      {"thirteen_without_terminator", edid_fixture::name("ABCDEFGHIJKLM", false), "ABCDEFGHIJKLM"},
      {"line_feed", edid_fixture::name("MONITOR"), "MONITOR"},
      {"tab_ends", tab, "AB"},
      {"above_z_ends", high, "AB"},
      {"empty", edid_fixture::name("", true), ""},
  };
  for (const Row& r : rows) {
    EDID_PARAM p{};
    // The name field holds no terminator before the call, so a parser that wrote the letters and
    // forgot the closing zero would leave a run of X behind them and fail the comparison. The
    // empty name shows that a descriptor without text still clears the field.
    std::memset(p.name, 'X', sizeof p.name);  // a previous longer name
    Base base;
    base.set_descriptor(0, r.d);
    EdidFilterContext ctx{p, 1920 * 1080, true};
    // The block refers to the bytes returned by finish(), which are only sure to last until the
    // end of this statement. Do not keep such a block in a variable without also keeping the
    // buffer.
    EdidParseDetailedTiming(ctx, EdidBlock(base.finish().data(), 128));
    EXPECT_STREQ(p.name, r.parsed) << r.name;
  }
}

TEST(EdidHostile, ExtensionCountUsesTheLowTwoBitsAndOneBlockOnN2) {
  struct Row { const char* name; uint8_t flag; int32_t chip; int blocks; };
  // The number of blocks is flag & 3: 0xFF gives 3, 0x04 gives 0 and 0x05 gives 1. On CHIP_N2 the
  // result is further limited to one.
  const Row rows[] = {{"flag_255", 0xFF, CHIP_N4, 3}, {"flag_4", 0x04, CHIP_N4, 0},
                      {"flag_5", 0x05, CHIP_N4, 1},   {"flag_3_on_n2", 0x03, CHIP_N2, 1},
                      {"flag_2", 0x02, CHIP_E1, 2}};
  for (const Row& r : rows) {
    LogCapture log;
    Base base;
    base.extensions(r.flag);
    // All three extensions are filled whatever the flag says, so a filter that read too many would
    // find valid blocks there and log them. The formats differ from block to block: VIC 4, 16 and
    // 97.
    for (int i = 1; i <= 3; ++i) base.extension(i, edid_fixture::cea({edid_fixture::data_block(2, {uint8_t(i == 1 ? 4 : i == 2 ? 16 : 97)})}));
    run(adapter(r.chip, true, 2, true, false), base.finish());
    EXPECT_EQ(log.count_containing("EdidParseExtBlock"), r.blocks) << r.name;
    EXPECT_EQ(log.count("EDID block " + std::to_string(r.blocks + 1)), 0) << r.name;
    // With no extension the text would name block 0, which is the base block and is not what this
    // check is about.
    if (r.blocks > 0) {
      EXPECT_EQ(log.count("EDID block " + std::to_string(r.blocks)), 1) << r.name;
    }
  }
}

// Invariants of every list: bounded, sorted, no two entries of the same mode; in filter mode
// without custom timings every entry is a supported row.
void expect_sound(const EDID_PARAM& p, bool filter_mode, const std::string& what) {
  // The trace names the input in each failure message, which is needed because the random test
  // calls this helper hundreds of times.
  SCOPED_TRACE(what);
  ASSERT_GE(p.count, 1);
  ASSERT_LE(p.count, 63);
  for (int i = 0; i < p.count; ++i) {
    if (i > 0) {
      // Equal neighbours are allowed, since different modes can have the same pixel rate.
      EXPECT_GE(timing_pix_rate(p.timing[i - 1]), timing_pix_rate(p.timing[i]));
    }
    for (int j = 0; j < i; ++j)
      EXPECT_FALSE(p.timing[i].hactive == p.timing[j].hactive && p.timing[i].vactive == p.timing[j].vactive &&
                   timing_whole_hz(p.timing[i]) == timing_whole_hz(p.timing[j]));
    if (filter_mode) {
      bool found = false;
      // A filtered entry must equal a table row in all its bytes, so a row whose clock had been
      // altered afterwards would be caught as well.
      for (const auto& r : g_arrSupportTimingTable) found |= same_timing(r, p.timing[i]);
      EXPECT_TRUE(found) << "entry " << i;
    }
  }
  // A name descriptor carries at most 13 characters, and the closing zero makes 14.
  EXPECT_LT(std::strlen(p.name), 14u);
}

TEST(EdidHostile, SixtyThreeAndMoreCandidatesStayBounded) {
  // Three extension blocks, each with every HDMI format and detailed timings of many sizes.
  Base base;
  base.extensions(3).established(0xFF, 0xFF, 0xFF);
  // The first byte of a standard timing encodes width / 8 - 31, so 0x31 is 640 pixels and each
  // step of 16 adds 128, up to 1536. The upper two bits of the second byte select the aspect ratio
  // and cycle through its four values, and the zero low bits mean 60 Hz.
  for (int i = 0; i < 8; ++i) base.standard(i, uint8_t(0x31 + 16 * i), uint8_t(i << 6));
  for (int e = 1; e <= 3; ++e) {
    std::vector<std::vector<uint8_t>> blocks;
    for (int start = 1; start < 128; start += 31) {
      // The header byte holds tag 2 in the upper three bits and the largest possible length, 31,
      // in the lower five.
      std::vector<uint8_t> db = {uint8_t(2 << 5 | 31)};
      for (int v = start; v < start + 31; ++v) db.push_back(uint8_t(v & 0x7F));
      blocks.push_back(db);
    }
    // Extension e takes the e-th group of 31 codes: 1 to 31, 32 to 62 and 63 to 93.
    std::vector<uint8_t> block = edid_fixture::cea({blocks[e - 1]});
    // The 4-byte header, the 32-byte video block and four timings of 18 bytes come to 108 bytes,
    // which fits in an extension of 128. The sizes depend on both d and e, so no two of the twelve
    // timings are the same mode.
    for (int d = 0; d < 4; ++d) {
      const Dtd t{uint16_t(3000 + 100 * d + 500 * e), 600 + 40 * d + 200 * e, 160, 48, 32, 400 + 20 * d, 30, 3, 5};
      const auto bytes = edid_fixture::dtd(t);
      block.insert(block.end(), bytes.begin(), bytes.end());
    }
    base.extension(e, block);
  }
  const Buffer edid = base.finish();
  for (bool filter : {false, true}) {
    const Filtered f = run(adapter(CHIP_N4, true, 3, true, filter), edid);
    expect_sound(f.param, filter, filter ? "filter" : "no filter");
  }
  // Past the list: custom timings of many sizes on top.
  std::vector<_MISCTIMING_T> customs;
  // The 70 widths run from 300 to 783 in steps of 7, all different modes. They alone exceed the 63
  // places, so the list must be full whatever the block adds.
  for (int i = 0; i < 70; ++i) customs.push_back(timing(300 + 7 * i, 200, 6000, 1000));
  EdidFilterInput in = adapter(CHIP_N4, true, 3, true, false);
  in.custom_timings = customs;
  in.custom_count = 70;
  const Filtered g = run(in, edid);
  EXPECT_EQ(g.param.count, 63);
  expect_sound(g.param, false, "with customs");
}

TEST(EdidHostile, RandomBlocksKeepTheListSound) {
  std::mt19937 rng(20240611);  // fixed seed: the same blocks every run
  // The distribution works on int because the standard does not allow uint8_t as its type. The
  // values are narrowed when they are stored.
  std::uniform_int_distribution<int> byte(0, 255);
  const EdidFilterInput adapters[] = {adapter(CHIP_N2, true, 2, true, true), adapter(CHIP_N4, true, 3, true, false),
                                      adapter(CHIP_E1, false, 4, false, true), adapter(CHIP_E2, false, 1, false, false)};
  for (int n = 0; n < 400; ++n) {
    Buffer edid;
    for (auto& b : edid) b = uint8_t(byte(rng));
    if (n % 2) {  // half of them look like EDID with CEA blocks, to reach the deep paths
      const uint8_t head[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
      std::memcpy(edid.data(), head, 8);
      // The tag 0x02 and revision 0x03 get a block past the header checks. The offset, the data
      // blocks and the number of extensions stay random, so these are what the parser has to cope
      // with.
      for (int e = 1; e < 4; ++e) edid[128 * e] = 0x02, edid[128 * e + 1] = 0x03;
    }
    const EdidFilterInput& in = adapters[n % 4];
    Filtered f = run(in, edid);
    expect_sound(f.param, in.filter_mode, "block " + std::to_string(n));
  }
}

// --- lookup ------------------------------------------------------------------------------------

TEST(EdidGetTimingFromResoution, OnTheVgaList) {
  const Filtered f = run(adapter(CHIP_E1, false, 4, false), buffer_of(edidVGA, 128));
  // The indices below refer to the ten entries in the order checked by the VGA test, so a
  // different count must stop the test here.
  ASSERT_EQ(f.param.count, 10);
  struct Row { const char* name; resolution_t req; int index; };
  const Row rows[] = {
      {"exact", {1280, 1024, 6000}, 2},
      {"same_size_other_rate", {1280, 1024, 7500}, 2},
      {"rounded_rate", {1440, 900, 5994}, 3},
      {"larger_16_9", {1600, 900, 6000}, 0},
      {"wxga", {1366, 768, 6000}, 0},
      {"larger_than_all", {4000, 3000, 6000}, 0},
      {"smallest", {640, 480, 6000}, 9},
  };
  // An exact size wins even when the rate differs, and 5994 matches 60 Hz after rounding. For 1600
  // x 900 the 1680 x 1050 mode at index 1 would cover the request too, but it is 16:10, so the
  // 16:9 mode at index 0 is taken. A request larger than every mode also gets index 0.
  for (const Row& r : rows) EXPECT_EQ(EdidGetTimingFromResoution(f.param, r.req), r.index) << r.name;
}

TEST(EdidGetTimingFromResoution, PrefersTheRateThenTheSmallestCoveringModeOfTheAspect) {
  EDID_PARAM p{};
  EdidFilterContext ctx{p, 3840 * 2160, false};
  EdidTimingTablePush(ctx, timing(3840, 2160, 6000, 59400));
  EdidTimingTablePush(ctx, timing(3840, 2160, 3000, 29700));
  EdidTimingTablePush(ctx, timing(2560, 1600, 6000, 26850));
  EdidTimingTablePush(ctx, timing(2560, 1440, 6000, 24150));
  EdidTimingTablePush(ctx, timing(1920, 1080, 6000, 14850));
  p.preferred_width = 3840;
  p.preferred_height = 2160;
  ASSERT_EQ(p.count, 5);
  // 0: 4K60, 1: 4K30 (248,832,000), 2: 2560x1600 (245,760,000), 3: 1440p, 4: 1080p
  EXPECT_EQ(EdidGetTimingFromResoution(p, {3840, 2160, 2997}), 1);
  // No 50 Hz entry of this size exists, so the first entry with the right size is returned, which
  // is the one with the higher pixel rate.
  EXPECT_EQ(EdidGetTimingFromResoution(p, {3840, 2160, 5000}), 0);
  EXPECT_EQ(EdidGetTimingFromResoution(p, {2048, 1152, 6000}), 3);  // 1440p, not 2560x1600
  // 1920 x 1080 has too few lines for this request. Although 1920 x 1200 is itself 16:10, the
  // answer is 1440p and not the 16:10 mode of 2560 x 1600.
  EXPECT_EQ(EdidGetTimingFromResoution(p, {1920, 1200, 6000}), 3);
  EXPECT_EQ(EdidGetTimingFromResoution(p, {1024, 600, 6000}), 4);
  EDID_PARAM empty{};
  // Index 0 is also the answer for an empty list, where it names no real entry, so the caller has
  // to check count before using it.
  EXPECT_EQ(EdidGetTimingFromResoution(empty, {1920, 1080, 6000}), 0);
  empty.count = 1000;  // a damaged count is bounded to the list
  EXPECT_EQ(EdidGetTimingFromResoution(empty, {1920, 1080, 6000}), 0);
}

// --- choice of the block -------------------------------------------------------------------------

TEST(EdidChoice, FirstRuleThatAppliesDecides) {
  struct Row {
    const char* name;
    int32_t custom_state, video_port, sdram_type, speed;
    EdidSource source;
    const char* warning;
    const uint8_t* block;
  };
  static const uint8_t replacement[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x46, 0xD8, 0x42};
  const int usb3 = LIBUSB_SPEED_SUPER, usb2 = LIBUSB_SPEED_HIGH;
  // Several rows meet more than one rule, which is what fixes the order. The first has replacement
  // state 1, port 3 and SDRAM type 0, and the replacement wins. The second has port 3 and type 0,
  // and the port wins. The row for port 1 with type 4 shows that a CVBS port also comes before the
  // SDRAM rules.
  const Row rows[] = {
      {"replacement_wins", 1, 3, 0, usb3, EdidSource::kReplacement, "edid replace mode!", replacement},
      {"ypbpr_port", 2, 3, 0, usb2, EdidSource::kYpbpr, "Use default YPBPR edid!", edidYPBPR},
      {"cvbs_port_0", 0, 0, 2, usb2, EdidSource::kCvbsPort, "Use default CVBS edid for CVBS video port!", edidCVBS},
      {"cvbs_port_1", 2, 1, 4, usb3, EdidSource::kCvbsPort, "Use default CVBS edid for CVBS video port!", edidCVBS},
      {"cvbs_port_4", 2, 4, 2, usb2, EdidSource::kCvbsPort, "Use default CVBS edid for CVBS video port!", edidCVBS},
      {"sdram_2m", 2, 2, 0, usb3, EdidSource::kCvbs2M, "Use default CVBS edid for 2M SDRAM!", edidCVBS},
      {"no_sdram_usb3", 2, 2, 4, usb3, EdidSource::kVgaUsb3, "Use default edidVGA_USB3 edid for USB3 with no SDRAM!", edidVGA_USB3},
      {"no_sdram_usb2", 2, 5, 4, usb2, EdidSource::kVga, "Use default edidVGA edid for USB2 with no SDRAM!", edidVGA},
      {"monitor", 2, 2, 2, usb3, EdidSource::kMonitor, nullptr, nullptr},
      {"monitor_flash_unread", 0, 2, 3, usb2, EdidSource::kMonitor, nullptr, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const EdidSource s = EdidChooseSource(r.custom_state, r.video_port, r.sdram_type, r.speed);
    EXPECT_EQ(s, r.source);
    std::array<uint8_t, 512> edid;
    // The fill value differs from zero, so bytes the loader cleared can be told from bytes it did
    // not touch.
    edid.fill(0xEE);
    LogCapture log;
    EXPECT_EQ(EdidLoadChosenBlock(s, std::span<const uint8_t, 128>(replacement, 128), edid), r.block != nullptr);
    if (r.block) {
      EXPECT_EQ(0, std::memcmp(edid.data(), r.block, 128));
      // ASSERT stops at the first wrong byte and so avoids hundreds of failures for one mistake.
      for (int i = 128; i < 512; ++i) ASSERT_EQ(edid[i], 0) << i;  // no stale extension data
      EXPECT_EQ(log.count(r.warning), 1);
    } else {
      // For the monitor's own EDID the loader returns false, logs nothing and leaves the buffer
      // alone, because there is no built-in block to copy.
      EXPECT_EQ(edid[0], 0xEE);
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(EdidChoice, ThirdReadFailureTakesTheVgaBlock) {
  struct Row { const char* name; int32_t speed; const uint8_t* block; const char* message; };
  const Row rows[] = {
      {"usb3", LIBUSB_SPEED_SUPER, edidVGA_USB3, "device 2 EDID not ready, Use default edidVGA_USB3 edid!"},
      {"usb2", LIBUSB_SPEED_HIGH, edidVGA, "device 2 EDID not ready, Use default edidVGA edid!"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    std::array<uint8_t, 512> edid{};
    // The counter belongs to the caller and is passed by reference, so it is the caller that
    // decides how long failures are remembered.
    int32_t failures = 0;
    EXPECT_FALSE(EdidHandleReadFailure(failures, 2, r.speed, edid));
    EXPECT_FALSE(EdidHandleReadFailure(failures, 2, r.speed, edid));
    // Byte 1 is 0xFF in the header of a valid block, so a zero here shows that nothing has been
    // copied yet. Byte 0 would prove nothing, as it is zero in both cases.
    EXPECT_EQ(edid[1], 0);
    EXPECT_TRUE(EdidHandleReadFailure(failures, 2, r.speed, edid));
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(0, std::memcmp(edid.data(), r.block, 128));
    EXPECT_EQ(log.count(r.message), 1);
    // Counted across monitor changes: a later failure takes the block at once.
    std::array<uint8_t, 512> again{};
    // Taking the built-in block does not reset the counter, so the condition holds for the third
    // failure and for those after it. A fresh buffer shows that the call reports success again
    // without two more tries.
    EXPECT_TRUE(EdidHandleReadFailure(failures, 2, r.speed, again));
    EXPECT_EQ(failures, 4);
  }
}

}  // namespace
