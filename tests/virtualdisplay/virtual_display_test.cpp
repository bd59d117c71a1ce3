// Virtual displays created from an EDID base block and a timing list: the data handed to
// the system, the serial-number table, refusals and removal.
#include <CoreGraphics/CoreGraphics.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "os_adapter/display_entry.h"
#include "os_adapter/display_lock.h"
#include "simmac/simmac.h"
#include "support/log_capture.h"
#include "virtualdisplay/virtual_display.h"

namespace {

using display::test::g_display_map;

// A 128-byte EDID 1.3 base block with the fields the display creation reads.
class EdidBuilder {
 public:
  // Several tests expect these defaults back, such as serial 0x01020304 and 52 by 32 cm, so a
  // change here changes their expected values. Fields not set stay zero.
  EdidBuilder() {
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(bytes_.data(), header, sizeof header);
    bytes_[18] = 1;  // version 1.3
    bytes_[19] = 3;
    manufacturer(0x10, 0xAC).product(0x34, 0x12).serial(0x01020304).size_cm(52, 32);
  }
  // The vendor id is expected with byte 8 on top: 0x10, 0xAC comes back as 0x10AC.
  EdidBuilder& manufacturer(uint8_t b8, uint8_t b9) { return set(8, b8).set(9, b9); }
  EdidBuilder& product(uint8_t b10, uint8_t b11) { return set(10, b10).set(11, b11); }
  // For example, 0x01020304 is stored as 04 03 02 01.
  EdidBuilder& serial(uint32_t value) {  // stored little-endian in bytes 12..15
    for (int i = 0; i < 4; ++i) bytes_[12 + i] = static_cast<uint8_t>(value >> (8 * i));
    return *this;
  }
  EdidBuilder& size_cm(uint8_t w, uint8_t h) { return set(21, w).set(22, h); }
  // Bytes 25..34: the two low-bit bytes, then red x, red y, green x, green y, blue x,
  // blue y, white x, white y high bytes.
  EdidBuilder& chromaticity(std::array<uint8_t, 10> b) {
    std::memcpy(&bytes_[25], b.data(), b.size());
    return *this;
  }
  // Recomputes the checksum on each call, so that all 128 bytes add up to 0 modulo 256; call it
  // after the last setter. A sum of 0 gives 0x100, which the cast turns into 0. The pointer leads
  // into the builder and is valid only while the builder lives.
  const uint8_t* data() {
    uint8_t sum = 0;
    for (int i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + bytes_[i]);
    bytes_[127] = static_cast<uint8_t>(0x100 - sum);
    return bytes_.data();
  }

 private:
  EdidBuilder& set(int at, uint8_t value) {
    bytes_[at] = value;
    return *this;
  }
  std::array<uint8_t, 128> bytes_{};
};

// A refresh of 5994 means 59.94 Hz.
struct Timing {
  uint16_t w, h, refresh;  // pixels, 0.01 Hz
};

// Zero-initialising p leaves the unused timings at 0 and keeps the name terminated, because
// strncpy writes at most sizeof - 1 characters and so never touches the last byte.
EDID_PARAM timing_list(std::initializer_list<Timing> timings, const char* name = "PANEL") {
  EDID_PARAM p{};
  for (const Timing& t : timings) {
    _MISCTIMING_T& m = p.timing[p.count++];
    m.hactive = t.w;
    m.vactive = t.h;
    m.refresh = t.refresh;
  }
  std::strncpy(p.name, name, sizeof p.name - 1);
  return p;
}

// The plain single-mode list for cases that are not about modes; a test that needs a damaged list
// alters a copy.
const EDID_PARAM kFullHd = timing_list({{1920, 1080, 6000}});

// The data the system received for the display `id`.
simmac::VirtualDisplayRecord record_of(uint32_t id) {
  // The history keeps displays that have since been removed, so this also works after a removal.
  // When no record matches, the test is marked as failed and an empty record is returned, so the
  // caller can go on without a crash.
  for (const simmac::VirtualDisplayRecord& r : simmac::virtual_display_history())
    if (r.id == id) return r;
  ADD_FAILURE() << "no creation recorded for display " << id;
  return {};
}

// On the default machine the list begins with 1, the screen that is there before any virtual
// display is added.
std::vector<CGDirectDisplayID> active_ids() {
  CGDirectDisplayID ids[16] = {};
  uint32_t count = 0;
  CGGetActiveDisplayList(16, ids, &count);
  return {ids, ids + count};
}

// Every case starts with no virtual display and an empty serial table, on the default
// machine. Earlier cases in this process may have left displays in g_display_map, or
// serial entries whose display was released past osfree_remove_display (RemoveAllDisplays
// empties the map only); removing each id created since the last reset frees both.
class VirtualDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ids are collected before anything is removed, because removal erases from g_display_map
    // and would disturb a loop over it. An id can be listed twice or be gone already; removing an
    // unknown id does no more than log.
    std::vector<uint32_t> ids;
    for (const simmac::VirtualDisplayRecord& r : simmac::virtual_display_history())
      if (r.id != 0) ids.push_back(r.id);
    for (const auto& [id, display] : g_display_map) ids.push_back(id);
    for (uint32_t id : ids) osfree_remove_display(id);
    ASSERT_TRUE(g_display_map.empty());
    // The reset comes last because it empties the history from which the ids were read.
    simmac::reset_to_default();
  }
};
// The empty subclasses give each group of tests its own suite name while sharing the SetUp above.
class AddDisplay : public VirtualDisplays {};
class DisplaySerials : public VirtualDisplays {};
class RemoveDisplay : public VirtualDisplays {};
class CreateVirtualDisplay : public VirtualDisplays {};

// --- what the system is handed ---------------------------------------------------------

TEST_F(AddDisplay, CreatesAListedExtendedScreenFromTheEdid) {
  testing_support::LogCapture log;
  EdidBuilder edid;
  const EDID_PARAM param = timing_list({{1920, 1080, 6000}, {1280, 720, 5000}}, "STUDIO");
  const uint32_t id = osfree_add_display(edid.data(), &param);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(g_display_map.count(id), 1u);
  EXPECT_EQ(active_ids(), (std::vector<CGDirectDisplayID>{1, id}));

  const auto shown = simmac::find_display(id);
  ASSERT_TRUE(shown);
  // An x other than 0 shows that the screen extends the desktop; a mirroring one would share the
  // main screen's origin.
  EXPECT_EQ(shown->bounds.x, 1440.0);
  EXPECT_EQ(shown->bounds.width, 1920.0);
  EXPECT_EQ(shown->bounds.height, 1080.0);

  const simmac::VirtualDisplayRecord r = record_of(id);
  EXPECT_EQ(r.data.name, "STUDIO");
  EXPECT_EQ(r.data.queue, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0));
  EXPECT_FALSE(r.data.hidpi);
  EXPECT_EQ(r.data.serial, 0x01020304u);
  EXPECT_EQ(r.data.vendor_id, 0x10ACu);
  // The EDID gives centimetres and the system is handed millimetres: 52 cm becomes 520.
  EXPECT_EQ(r.data.width_mm, 520.0);
  EXPECT_EQ(r.data.height_mm, 320.0);

  EXPECT_EQ(log.count("add_display with resolution count 2"), 1);
  // The line prints hexadecimal without prefix or leading zero, so serial 0x01020304 reads
  // 1020304. The product bytes 0x34, 0x12 read 3412, in the order they are stored.
  EXPECT_EQ(log.count("manufacturor name 10ac, product code 3412, SN 1020304, Name STUDIO"), 1);
  EXPECT_EQ(log.count("phy_w 52, phy_h 32, max_w 1920, max_h 1080"), 1);
  for (const auto& line : log.lines()) {
    if (line.text.rfind("add_display with", 0) == 0) {
      EXPECT_EQ(line.level, spdlog::level::warn);
    }
  }
}

TEST_F(AddDisplay, ProductCodeIsHandedOverByteSwapped) {
  EdidBuilder edid;
  edid.manufacturer(0x4C, 0x2D).product(0x34, 0x12);  // EDID product code 0x1234, low byte first
  const uint32_t id = osfree_add_display(edid.data(), &kFullHd);
  ASSERT_NE(id, 0u);
  // Byte 10 ends up as the high byte: 0x34 << 8 | 0x12 = 0x3412. The vendor id below is put
  // together the same way from bytes 8 and 9.
  EXPECT_EQ(record_of(id).data.product_id, 0x3412u);
  EXPECT_EQ(record_of(id).data.vendor_id, 0x4C2Du);
}

struct RefreshCase {
  const char* name;
  uint16_t centi_hz;
  double whole_hz;
};

TEST_F(AddDisplay, RefreshRatesAreRoundedToWholeHertz) {
  // 7450 is exactly 74.5 Hz and must become 75; rounding halves to the even number would give 74.
  // 5049 is 50.49 Hz and stays at 50.
  const RefreshCase cases[] = {
      {"ntsc_60", 5994, 60.0}, {"film_24", 2397, 24.0}, {"just_below_half", 5049, 50.0},
      {"half_rounds_up", 7450, 75.0}, {"exact", 7500, 75.0},
  };
  // The five rates go into one list as modes of the same size, so only the refresh tells them
  // apart.
  EDID_PARAM param{};
  for (const RefreshCase& c : cases) {
    _MISCTIMING_T& t = param.timing[param.count++];
    t.hactive = 1920;
    t.vactive = 1080;
    t.refresh = c.centi_hz;
  }
  EdidBuilder edid;
  const uint32_t id = osfree_add_display(edid.data(), &param);
  ASSERT_NE(id, 0u);
  const simmac::VirtualDisplayRecord r = record_of(id);
  // The last two cases both round to 75 Hz at the same size, so this count also shows that equal
  // modes are not merged. It must hold before the loop indexes the modes.
  ASSERT_EQ(r.modes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(r.modes[i].refresh_hz, cases[i].whole_hz) << cases[i].name;
}

struct MaxSizeCase {
  const char* name;
  std::vector<Timing> timings;
  uint32_t max_w, max_h;
};

TEST_F(AddDisplay, MaxWidthAndHeightAreTakenApart) {
  // In the second case the width comes from the first mode and the height from the second: the
  // maximum is 2560 by 1200, although no listed mode has that size.
  const MaxSizeCase cases[] = {
      {"same_mode", {{1920, 1080, 6000}, {1280, 1024, 6000}}, 1920, 1080},
      {"different_modes", {{2560, 1080, 6000}, {1600, 1200, 6000}}, 2560, 1200},
  };
  for (const MaxSizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EDID_PARAM param{};
    for (const Timing& t : c.timings) {
      param.timing[param.count].hactive = t.w;
      param.timing[param.count].vactive = t.h;
      param.timing[param.count++].refresh = t.refresh;
    }
    EdidBuilder edid;
    // The maximum width doubles as the serial, 1920 and then 2560. The first display still exists
    // when the second is created, and different serials keep the two from clashing.
    const uint32_t id = osfree_add_display(edid.serial(static_cast<uint32_t>(c.max_w)).data(), &param);
    ASSERT_NE(id, 0u);
    const simmac::VirtualDisplayRecord r = record_of(id);
    EXPECT_EQ(r.data.max_pixels_wide, c.max_w);
    EXPECT_EQ(r.data.max_pixels_high, c.max_h);
    ASSERT_EQ(r.modes.size(), c.timings.size());
    for (size_t i = 0; i < c.timings.size(); ++i) {
      EXPECT_EQ(r.modes[i].width, c.timings[i].w) << "modes keep the list's order";
      EXPECT_EQ(r.modes[i].height, c.timings[i].h);
    }
  }
}

struct SizeCase {
  const char* name;
  uint8_t w_cm, h_cm;
  double w_mm, h_mm;
  bool reduced;
};

TEST_F(AddDisplay, OversizedPhysicalSizesAreReplaced) {
  // The limit fits the squared diagonal in centimetres: 70 * 70 + 40 * 40 = 6500 is kept, while 71
  // * 71 + 40 * 40 = 6641 is replaced by 53 by 30. The largest bytes give 130050, more than 16
  // bits can hold. A size of 0 by 0 is passed on unchanged.
  const SizeCase cases[] = {
      {"ordinary", 60, 34, 600, 340, false},
      {"exactly_6500", 70, 40, 700, 400, false},
      {"just_over", 71, 40, 530, 300, true},
      {"unknown_size", 0, 0, 0, 0, false},
      {"largest_bytes", 255, 255, 530, 300, true},
  };
  // Displays from earlier rounds stay until the next SetUp, so each round uses a serial of its own
  // and causes no clash.
  uint32_t serial = 100;
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    EdidBuilder edid;
    edid.size_cm(c.w_cm, c.h_cm).serial(serial++);
    const uint32_t id = osfree_add_display(edid.data(), &kFullHd);
    ASSERT_NE(id, 0u);
    const simmac::VirtualDisplayRecord r = record_of(id);
    EXPECT_EQ(r.data.width_mm, c.w_mm);
    EXPECT_EQ(r.data.height_mm, c.h_mm);
    // The count is checked in both directions: a size within the limit must not log a reduction.
    EXPECT_EQ(log.count("phy size is too big, reduce to phy_w 53, phy_h 30"), c.reduced ? 1 : 0);
    // The size line shows what the monitor reported, before any reduction.
    EXPECT_EQ(log.count("phy_w " + std::to_string(c.w_cm) + ", phy_h " + std::to_string(c.h_cm) +
                        ", max_w 1920, max_h 1080"),
              1);
  }
}

struct ChromaCase {
  const char* name;
  std::array<uint8_t, 10> bytes;  // EDID bytes 25..34
  // Hand-computed: (high byte << 2 | low bits) / 1024.
  double red_x, red_y, green_x, green_y, blue_x, blue_y, white_x, white_y;
};

TEST_F(AddDisplay, ChromaticityFollowsTheEdidBitLayout) {
  // Worked example for the first case: red x has the high byte 0xA3 = 163 and the low bits 3, so
  // 163 * 4 + 3 = 655. Blue x has 0x26 = 38 and the low bits 2, so 38 * 4 + 2 = 154. In the second
  // case each high part is 0x80 * 4 = 512, so a value's distance from 512 tells which low pair was
  // used.
  const ChromaCase cases[] = {
      // Near sRGB. 0xEE: low bits 3,2,3,2; 0x91: 2,1,0,1.
      {"srgb_like",
       {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54},
       655 / 1024.0, 338 / 1024.0, 307 / 1024.0, 614 / 1024.0,
       154 / 1024.0, 61 / 1024.0, 320 / 1024.0, 337 / 1024.0},
      // Equal high bytes, a distinct low pair in every slot: 0x1B = 0,1,2,3; 0xE4 = 3,2,1,0.
      {"low_bits_placement",
       {0x1B, 0xE4, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
       512 / 1024.0, 513 / 1024.0, 514 / 1024.0, 515 / 1024.0,
       515 / 1024.0, 514 / 1024.0, 513 / 1024.0, 512 / 1024.0},
      {"all_ones", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       1023 / 1024.0, 1023 / 1024.0, 1023 / 1024.0, 1023 / 1024.0,
       1023 / 1024.0, 1023 / 1024.0, 1023 / 1024.0, 1023 / 1024.0},
  };
  uint32_t serial = 500;
  for (const ChromaCase& c : cases) {
    SCOPED_TRACE(c.name);
    EdidBuilder edid;
    const uint32_t id = osfree_add_display(edid.chromaticity(c.bytes).serial(serial++).data(), &kFullHd);
    ASSERT_NE(id, 0u);
    const simmac::VirtualDisplayData d = record_of(id).data;
    // A whole number divided by 1024 is exact in binary floating point, so these comparisons need
    // no tolerance.
    EXPECT_EQ(d.red_primary.x, c.red_x);
    EXPECT_EQ(d.red_primary.y, c.red_y);
    EXPECT_EQ(d.green_primary.x, c.green_x);
    EXPECT_EQ(d.green_primary.y, c.green_y);
    EXPECT_EQ(d.blue_primary.x, c.blue_x);
    EXPECT_EQ(d.blue_primary.y, c.blue_y);
    EXPECT_EQ(d.white_point.x, c.white_x);
    EXPECT_EQ(d.white_point.y, c.white_y);
  }
}

// --- the serial-number table -----------------------------------------------------------

uint32_t add_same_monitor(uint32_t serial = 0x01020304) {
  // Everything except the serial is the same on each call, so two calls with equal arguments
  // describe two identical monitors.
  EdidBuilder edid;
  return osfree_add_display(edid.serial(serial).data(), &kFullHd);
}

TEST_F(DisplaySerials, IdenticalMonitorsGetConsecutiveSerials) {
  testing_support::LogCapture log;
  const uint32_t first = add_same_monitor();
  EXPECT_EQ(log.count_containing("exist, increase it"), 0);

  log.clear();
  const uint32_t second = add_same_monitor();
  // The line names the serial that was found taken, not the one chosen in its place.
  EXPECT_EQ(log.count("SN 0x1020304 exist, increase it"), 1);
  EXPECT_EQ(log.count_containing("exist, increase it"), 1);

  log.clear();
  // The search starts again from the EDID's own serial: 0x01020304 and 0x01020305 are taken, each
  // logs a line, and 0x01020306 is free.
  const uint32_t third = add_same_monitor();
  EXPECT_EQ(log.count("SN 0x1020304 exist, increase it"), 1);
  EXPECT_EQ(log.count("SN 0x1020305 exist, increase it"), 1);
  EXPECT_EQ(log.count_containing("exist, increase it"), 2);

  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(record_of(first).data.serial, 0x01020304u);
  EXPECT_EQ(record_of(second).data.serial, 0x01020305u);
  EXPECT_EQ(record_of(third).data.serial, 0x01020306u);
}

TEST_F(DisplaySerials, IncreaseWrapsAroundAtTheTopOfTheRange) {
  ASSERT_NE(add_same_monitor(0xFFFFFFFF), 0u);
  const uint32_t second = add_same_monitor(0xFFFFFFFF);
  ASSERT_NE(second, 0u);
  // 0xFFFFFFFF + 1 is 0 in 32 bits, and 0 is handed over like any other serial.
  EXPECT_EQ(record_of(second).data.serial, 0u);
}

TEST_F(DisplaySerials, RemovalFreesTheSerial) {
  const uint32_t first = add_same_monitor();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(osfree_remove_display(first), 0);
  testing_support::LogCapture log;
  const uint32_t again = add_same_monitor();
  // The same EDID gets its own serial back; an entry still held would have pushed it to
  // 0x01020305.
  EXPECT_EQ(record_of(again).data.serial, 0x01020304u);
  EXPECT_EQ(log.count_containing("exist, increase it"), 0);
}

TEST_F(DisplaySerials, OnlyThreeDisplaysAreRecorded) {
  const uint32_t a = add_same_monitor();
  const uint32_t b = add_same_monitor();
  const uint32_t c = add_same_monitor();
  const uint32_t fourth = add_same_monitor();
  ASSERT_TRUE(a && b && c && fourth);
  // The three entries hold 0x01020304, 0x01020305 and 0x01020306. The fourth steps past all of
  // them to 0x01020307 but finds no entry to be stored in.
  EXPECT_EQ(record_of(fourth).data.serial, 0x01020307u);
  EXPECT_TRUE(simmac::find_display(fourth).has_value()) << "created although not recorded";
  EXPECT_EQ(g_display_map.size(), 4u);

  // The fourth is not in the table, so a fifth collides with it unnoticed.
  const uint32_t fifth = add_same_monitor();
  ASSERT_NE(fifth, 0u);
  EXPECT_EQ(record_of(fifth).data.serial, 0x01020307u);

  // A freed entry records the next display again: the one after it sees its serial.
  osfree_remove_display(b);
  // Removing b freed 0x01020305, so this display steps over 0x01020304 only and takes the free
  // entry.
  const uint32_t sixth = add_same_monitor();
  ASSERT_NE(sixth, 0u);
  EXPECT_EQ(record_of(sixth).data.serial, 0x01020305u);
  testing_support::LogCapture log;
  const uint32_t seventh = add_same_monitor();
  ASSERT_NE(seventh, 0u);
  EXPECT_EQ(record_of(seventh).data.serial, 0x01020307u);
  // The seventh meets 0x01020304, 0x01020305 and 0x01020306, one line each. Had the sixth not been
  // recorded, the search would have stopped at 0x01020305 after a single line.
  EXPECT_EQ(log.count_containing("exist, increase it"), 3);
}

// --- refusal and bad input -------------------------------------------------------------

struct RefusalCase {
  const char* name;
  simmac::VirtualDisplayRefusal refusal;
};

TEST_F(AddDisplay, ARefusedDisplayIsNeitherStoredNorRecorded) {
  const RefusalCase cases[] = {
      {"no_display_from_descriptor", simmac::VirtualDisplayRefusal::kAtInit},
      {"settings_answered_no", simmac::VirtualDisplayRefusal::kAtApplySettings},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from the default machine, so the refusal set in the round before cannot
    // carry over.
    simmac::reset_to_default();
    simmac::set_virtual_display_refusal(c.refusal);
    EXPECT_EQ(add_same_monitor(), 0u);
    EXPECT_TRUE(g_display_map.empty());
    EXPECT_EQ(active_ids(), std::vector<CGDirectDisplayID>{1});

    // The same monitor is added again with the refusal lifted; it can keep its original serial
    // only if the failed attempt left no entry behind.
    simmac::set_virtual_display_refusal(simmac::VirtualDisplayRefusal::kNone);
    testing_support::LogCapture log;
    const uint32_t id = add_same_monitor();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(record_of(id).data.serial, 0x01020304u) << "the refused one took no serial entry";
    EXPECT_EQ(log.count_containing("exist, increase it"), 0);
    // The reset at the top of the loop does not stand in for this removal: the next round expects
    // an empty map and the serial 0x01020304 free again.
    osfree_remove_display(id);
  }
}

TEST_F(AddDisplay, BadInputIsRejectedWithoutADisplay) {
  testing_support::LogCapture log;
  EdidBuilder edid;
  EXPECT_EQ(osfree_add_display(nullptr, &kFullHd), 0u);
  EXPECT_EQ(osfree_add_display(edid.data(), nullptr), 0u);

  EDID_PARAM empty{};
  EXPECT_EQ(osfree_add_display(edid.data(), &empty), 0u) << "a display needs a mode";

  // The copy carries one valid timing, so the count alone can be the reason for the refusal. The
  // two values try both ends of the range: one too large, one negative.
  EDID_PARAM overfull = kFullHd;
  overfull.count = 64;
  EXPECT_EQ(osfree_add_display(edid.data(), &overfull), 0u);
  overfull.count = -1;
  EXPECT_EQ(osfree_add_display(edid.data(), &overfull), 0u);

  EDID_PARAM unterminated = kFullHd;
  // Fills the whole array and leaves no terminator, so the reader must stop at the array's size;
  // the expected name is exactly that long.
  std::memset(unterminated.name, 'N', sizeof unterminated.name);
  const uint32_t id = osfree_add_display(edid.data(), &unterminated);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(record_of(id).data.name, std::string(sizeof unterminated.name, 'N'));

  // Of the six calls above, only the one with the unterminated name made a display.
  EXPECT_EQ(g_display_map.size(), 1u);
  EXPECT_EQ(log.count("add_display rejects resolution count 64"), 1);
}

// --- removal ---------------------------------------------------------------------------

TEST_F(RemoveDisplay, TakesTheDisplayOutOfTheSystem) {
  const uint32_t keep = add_same_monitor(1);
  const uint32_t gone = add_same_monitor(2);
  ASSERT_TRUE(keep && gone);
  testing_support::LogCapture log;
  EXPECT_EQ(osfree_remove_display(gone), 0);
  EXPECT_EQ(active_ids(), (std::vector<CGDirectDisplayID>{1, keep}));
  EXPECT_EQ(g_display_map.count(gone), 0u);
  EXPECT_TRUE(record_of(gone).released);
  // The capture begins after both displays were added, so the one line it holds must come from the
  // removal.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "osfree_remove_display " + std::to_string(gone));
  EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
}

TEST_F(RemoveDisplay, AnUnknownIdOnlyLogs) {
  const uint32_t keep = add_same_monitor();
  testing_support::LogCapture log;
  // An unknown id also answers 0, so the return value does not tell the caller whether a display
  // was removed.
  EXPECT_EQ(osfree_remove_display(keep + 1000), 0);
  EXPECT_EQ(log.count("osfree_remove_display " + std::to_string(keep + 1000)), 1);
  EXPECT_EQ(active_ids(), (std::vector<CGDirectDisplayID>{1, keep}));
  // Its serial entry is still taken.
  const uint32_t twin = add_same_monitor();
  // The twin moves on to 0x01020305 only because the first display still holds 0x01020304.
  EXPECT_EQ(record_of(twin).data.serial, 0x01020305u);
}

TEST_F(RemoveDisplay, RemoveAllReleasesEveryDisplay) {
  ASSERT_NE(add_same_monitor(1), 0u);
  ASSERT_NE(add_same_monitor(2), 0u);
  {
    // RemoveAllDisplays is called with g_display_lock held; the block ends the lock before the
    // checks.
    std::lock_guard lock(g_display_lock);
    display::test::util.RemoveAllDisplays();
  }
  EXPECT_TRUE(g_display_map.empty());
  EXPECT_EQ(active_ids(), std::vector<CGDirectDisplayID>{1});
}

TEST_F(CreateVirtualDisplay, ModesWithoutStorageGiveNoDisplay) {
  // The count promises two modes but there is no array behind it. The call must give up before
  // reading a mode and before asking the system for a display, which the empty history shows.
  display::test::DisplayParams params{};
  params.count = 2;
  params.modes = nullptr;
  EXPECT_EQ(display::test::CreateVirtualDisplay(params, "x"), nullptr);
  EXPECT_TRUE(simmac::virtual_display_history().empty());
}

}  // namespace
