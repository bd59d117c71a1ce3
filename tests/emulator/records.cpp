/*
 * Turns plain descriptions of timings, firmware dates, flash records and monitors into their fixed
 * byte layouts. Casts and masks cut numbers to the width of their fields, so callers keep them in
 * range. For an EDID, the descriptors and the extension count go into the base block first, then
 * it is sealed, and the extension blocks, each sealed on its own, are appended. Sealing comes last
 * for a block because the checksum covers all its other bytes.
 */
#include "records.h"

#include <algorithm>
#include <numeric>

namespace emu {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Packs two decimal digits into one byte, so 23 becomes 0x23. Holds for values from 0 to 99.
uint8_t bcd(int v) { return uint8_t((v / 10) << 4 | (v % 10)); }

// The 13 text bytes of a monitor-name descriptor: the name, a line feed, blanks.
std::array<uint8_t, 13> descriptor_text(const std::string& name) {
  std::array<uint8_t, 13> t;
  t.fill(0x20);
  // Longer names are cut to 13 bytes. A name of exactly 13 has no line feed; "MY PANEL" has one at
  // index 8 and blanks from 9 to 12.
  size_t n = std::min<size_t>(name.size(), 13);
  std::copy_n(name.begin(), n, t.begin());
  if (n < 13) t[n] = 0x0A;
  return t;
}

std::array<uint8_t, 18> name_descriptor(const std::string& name) {
  // Zeros where a timing has its pixel clock mark a descriptor that is not a timing; byte 3 is
  // then its tag.
  std::array<uint8_t, 18> d{0, 0, 0, 0xFC, 0};
  auto text = descriptor_text(name);
  std::copy(text.begin(), text.end(), d.begin() + 5);
  return d;
}

std::array<uint8_t, 18> range_descriptor(const RangeLimits& r) {
  // The maximum clock is stored in units of 10 MHz, so 170 becomes 17.
  return {0, 0, 0, 0xFD, 0, uint8_t(r.min_vfreq), uint8_t(r.max_vfreq), uint8_t(r.min_hfreq),
          uint8_t(r.max_hfreq), uint8_t(r.max_clock_mhz / 10), 0x00, 0x0A,
          0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
}

std::array<uint8_t, 18> dummy_descriptor() { return {0, 0, 0, 0x10}; }

std::array<uint8_t, 128> cea_block(const CeaExtension& ext) {
  std::array<uint8_t, 128> b{};
  b[0] = 0x02;  // CEA-861 tag
  b[1] = 0x03;  // revision 3
  // Bytes 0 to 3 are the block's header, so data blocks start at 4.
  size_t k = 4;
  if (!ext.vics.empty()) {
    size_t n = std::min<size_t>(ext.vics.size(), 31);
    // A data block's first byte holds its type in the top three bits and its length in the lower
    // five, hence the limit of 31. Three codes give 0x43.
    b[k++] = uint8_t(2 << 5 | n);
    for (size_t i = 0; i < n; ++i) b[k++] = ext.vics[i];
  }
  if (ext.hdmi_max_tmds_5mhz) {
    // HDMI vendor block: OUI 00-0C-03 (stored low byte first), physical address 1.0.0.0,
    // no feature flags, then Max_TMDS_Clock.
    const uint8_t vsdb[] = {3 << 5 | 7, 0x03, 0x0C, 0x00, 0x10, 0x00, 0x00,
                            *ext.hdmi_max_tmds_5mhz};
    for (uint8_t v : vsdb) b[k++] = v;
  }
  // Must be taken before the loop moves k on. Three video codes and the vendor block give 4 + 4 +
  // 8 = 16.
  b[2] = uint8_t(k);  // the detailed timings start here
  for (const DetailedTiming& t : ext.timings) {
    // Byte 127 is kept for the checksum. From offset 16 six timings fit, ending at 124; further
    // ones are dropped.
    if (k + 18 > 127) break;
    auto d = t.to_bytes();
    std::copy(d.begin(), d.end(), b.begin() + k);
    k += 18;
  }
  seal_block(std::span<uint8_t, 128>(b));
  return b;
}

}  // namespace

std::array<uint8_t, WireTiming::kSize> WireTiming::to_bytes() const {
  std::array<uint8_t, kSize> b{};
  b[0] = vic;
  b[1] = flags;
  const uint16_t fields[] = {htotal, vtotal, hactive, vactive, clk, refresh,
                             hstart, vstart, hsync_width, vsync_width};
  // Field i lands at byte 2 + 2 * i, so clk, the fifth, is at 10 and the last one ends at byte 21.
  // The order of the list is the wire order and must match the one in from_bytes.
  for (int i = 0; i < 10; ++i) put16(&b[2 + 2 * i], fields[i]);
  return b;
}

WireTiming WireTiming::from_bytes(std::span<const uint8_t, kSize> b) {
  WireTiming t;
  t.vic = b[0];
  t.flags = b[1];
  uint16_t* fields[] = {&t.htotal, &t.vtotal, &t.hactive, &t.vactive, &t.clk, &t.refresh,
                        &t.hstart, &t.vstart, &t.hsync_width, &t.vsync_width};
  for (int i = 0; i < 10; ++i) *fields[i] = get16(&b[2 + 2 * i]);
  return t;
}

std::array<uint8_t, 4> VersionRecord::date_bytes() const {
  switch (encoding) {
    case VersionEncoding::PlainLate:
      return {0, uint8_t(year), uint8_t(month), uint8_t(day)};
    case VersionEncoding::BcdLate:
      return {0, bcd(year), bcd(month), bcd(day)};
    case VersionEncoding::PlainEarly:
      return {uint8_t(year), uint8_t(month), uint8_t(day), 0};
    case VersionEncoding::BcdEarly:
      return {bcd(year), bcd(month), bcd(day), 0};
  }
  // Reached only by a value outside the four enumerators; the date is then four zeros.
  return {};
}

std::vector<uint8_t> CustomTimingRecord::to_bytes() const {
  std::vector<uint8_t> r(kSize, 0xFF);
  for (size_t i = 0; i < 6 && i < tag.size(); ++i) r[i] = uint8_t(tag[i]);
  // Stored as given, not derived from the number of timings.
  r[6] = uint8_t(count);
  r[7] = mode;
  // Each timing takes 22 bytes, so they fill 16 to 37 and 48 to 69; the gaps keep the 0xFF of the
  // initial fill.
  const int offsets[] = {16, 48};
  for (size_t i = 0; i < timings.size() && i < 2; ++i) {
    auto b = timings[i].to_bytes();
    std::copy(b.begin(), b.end(), r.begin() + offsets[i]);
  }
  if (name) {
    auto text = descriptor_text(*name);
    std::copy(text.begin(), text.end(), r.begin() + 80);
  }
  return r;
}

std::array<uint8_t, 18> DetailedTiming::to_bytes() const {
  std::array<uint8_t, 18> b{};
  b[0] = uint8_t(clock_10khz);
  b[1] = uint8_t(clock_10khz >> 8);
  b[2] = uint8_t(hactive);
  b[3] = uint8_t(hblank);
  // Holds the upper four bits of both sizes: 1920 is 0x780 and 280 is 0x118, so the three bytes
  // are 80 18 71.
  b[4] = uint8_t((hactive >> 8) << 4 | ((hblank >> 8) & 0x0F));
  b[5] = uint8_t(vactive);
  b[6] = uint8_t(vblank);
  b[7] = uint8_t((vactive >> 8) << 4 | ((vblank >> 8) & 0x0F));
  b[8] = uint8_t(hfront);
  b[9] = uint8_t(hsync);
  // The vertical porch and sync have six bits each: the lower four go here, the upper two into the
  // next byte beside the top bits of the horizontal values.
  b[10] = uint8_t((vfront & 0x0F) << 4 | (vsync & 0x0F));
  b[11] = uint8_t(((hfront >> 8) & 3) << 6 | ((hsync >> 8) & 3) << 4 | ((vfront >> 4) & 3) << 2 |
                  ((vsync >> 4) & 3));
  b[12] = uint8_t(width_mm);
  b[13] = uint8_t(height_mm);
  b[14] = uint8_t((width_mm >> 8) << 4 | ((height_mm >> 8) & 0x0F));
  // Digital separate sync (bits 4-3 = 11), polarities in bits 2 and 1.
  b[17] = uint8_t(0x18 | (vsync_positive ? 0x04 : 0) | (hsync_positive ? 0x02 : 0) |
                  (interlaced ? 0x80 : 0));
  return b;
}

void seal_block(std::span<uint8_t, 128> block) {
  unsigned sum = std::accumulate(block.begin(), block.end() - 1, 0u);
  // When the sum is already a multiple of 256 the result 256 wraps to 0 in the cast. The old byte
  // 127 is not summed, so sealing again changes nothing.
  block[127] = uint8_t(256 - sum % 256);
}

std::vector<uint8_t> build_edid(const EdidContent& content) {
  std::array<uint8_t, 128> b{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  uint16_t id = 0;
  for (int i = 0; i < 3; ++i) {
    char c = i < int(content.manufacturer.size()) ? content.manufacturer[i] : 'A';
    // '@' precedes 'A', so A is 1 and Z is 26, five bits each. A missing letter counts as 'A'.
    // "KVE" becomes 0x2EC5, stored high byte first, unlike the product and serial numbers.
    id = uint16_t(id << 5 | ((c - '@') & 0x1F));
  }
  b[8] = uint8_t(id >> 8);
  b[9] = uint8_t(id);
  b[10] = uint8_t(content.product);
  b[11] = uint8_t(content.product >> 8);
  for (int i = 0; i < 4; ++i) b[12 + i] = uint8_t(content.serial >> (8 * i));
  b[16] = 1;         // week
  b[17] = 30;        // 2020
  b[18] = 0x01;      // EDID 1.3
  b[19] = 0x03;
  b[20] = 0x80;      // digital input
  b[21] = 53;        // image size in cm
  b[22] = 30;
  // Gamma is stored times 100 less 100: 220 - 100 = 120 = 0x78.
  b[23] = 0x78;      // gamma 2.2
  b[24] = 0x0A;      // RGB, preferred timing first
  const uint8_t chroma[] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
  std::copy(std::begin(chroma), std::end(chroma), b.begin() + 25);
  std::copy(content.established.begin(), content.established.end(), b.begin() + 35);
  for (int i = 0; i < 8; ++i) {
    // Unused entries get the pair 1, 1, which the EDID layout reserves for them.
    std::array<uint8_t, 2> st = i < int(content.standard.size()) ? content.standard[i]
                                                               : std::array<uint8_t, 2>{1, 1};
    b[38 + 2 * i] = st[0];
    b[39 + 2 * i] = st[1];
  }
  std::vector<std::array<uint8_t, 18>> descriptors;
  // The order decides what is kept, since only four descriptors fit: timings first, then range,
  // then name. With three timings and a range, the name is left out.
  for (const DetailedTiming& t : content.timings) descriptors.push_back(t.to_bytes());
  if (content.range) descriptors.push_back(range_descriptor(*content.range));
  if (content.name) descriptors.push_back(name_descriptor(*content.name));
  while (descriptors.size() < 4) descriptors.push_back(dummy_descriptor());
  for (int i = 0; i < 4; ++i) std::copy(descriptors[i].begin(), descriptors[i].end(), b.begin() + 54 + 18 * i);
  // The same number goes into byte 126 and limits the loop below, so the count always equals the
  // blocks appended.
  const size_t extensions = std::min<size_t>(content.extensions.size(), 3);
  b[126] = uint8_t(extensions);
  seal_block(std::span<uint8_t, 128>(b));

  std::vector<uint8_t> edid(b.begin(), b.end());
  for (size_t i = 0; i < extensions; ++i) {
    auto ext = cea_block(content.extensions[i]);
    edid.insert(edid.end(), ext.begin(), ext.end());
  }
  return edid;
}

std::vector<uint8_t> monitor_edid(int hactive, int vactive, int clock_10khz, int hblank, int vblank, uint32_t serial,
                                  const std::string& name) {
  EdidContent content;
  content.serial = serial;
  DetailedTiming t;
  t.hactive = hactive;
  t.vactive = vactive;
  t.clock_10khz = clock_10khz;
  t.hblank = hblank;
  t.vblank = vblank;
  // Replaces the default timing instead of adding to it. The default range limits stay, so the
  // slots hold timing, range, name and one dummy.
  content.timings = {t};
  content.name = name;
  return build_edid(content);
}

}  // namespace emu
