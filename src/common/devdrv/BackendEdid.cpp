/*
 * Turns a monitor's raw EDID bytes into a short list of video timings the adapter can take, sorted
 * from the highest pixel rate down. EdidFilter drives the work: EdidSetLimits fixes the clock and
 * pixel limits, the parsers decode block 0 and its extensions, and their finds go through
 * EdidTimingTablePush into the EDID_PARAM that the context shares. The order matters, because
 * block 0 supplies the refresh range that later detailed timings are tested against, and clocks
 * are repaired only once the list is complete. Separate helpers choose a built-in or replacement
 * EDID when the monitor's own is not to be used or cannot be read, and pick the list entry that
 * best fits a requested resolution.
 */
#include "common/devdrv/BackendEdid.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>

#include "common/devdrv/chip_kind.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

namespace {

constexpr int32_t kDefaultMaxClk = 14850;       // 148.5 MHz, 10 kHz units
constexpr int32_t kUsb3MaxClk = 59400;          // 594 MHz
constexpr int32_t kPixels720p = 1280 * 720;
constexpr int32_t kPixels2160p = 3840 * 2160;
constexpr int32_t kPixelsSvga = 800 * 600;
constexpr uint16_t kMaxRefresh = 6050;          // 0.01 Hz: anything from 60.50 Hz on is refused

// Byte offsets of the base block.
constexpr int kEstablishedOffset = 35;
// Eight entries of two bytes fill bytes 38 to 53, right up to the first descriptor at 54.
constexpr int kStandardOffset = 38;
constexpr int kStandardCount = 8;
// Four descriptors of 18 bytes fill bytes 54 to 125, so the extension flag follows directly at
// 126.
constexpr int kDescriptorOffset = 54;
constexpr int kDescriptorCount = 4;
constexpr int kExtensionFlagOffset = 126;

// Descriptor tags stand in byte 3 and count only when bytes 0 and 1, the pixel clock of a real
// timing, are both zero.
constexpr uint8_t kTagRangeLimits = 0xFD;
constexpr uint8_t kTagMonitorName = 0xFC;
// The text occupies bytes 5 to 17 of an 18-byte descriptor; the name buffer needs one more byte
// for the terminator.
constexpr int kNameMax = 13;

// CEA-861 data block tags and vendor OUIs (bytes as stored, least significant first).
constexpr int kCeaTagVideo = 2;
constexpr int kCeaTagVendor = 3;
constexpr uint8_t kOuiHdmiForum[3] = {0xD8, 0x5D, 0xC4};
constexpr uint8_t kOuiHdmi[3] = {0x03, 0x0C, 0x00};

// Widened before multiplying: the 12-bit sizes of a descriptor give at most 4095 * 4095 =
// 16769025, well inside 32 bits.
int32_t pixels(const _MISCTIMING_T& t) { return int32_t{t.hactive} * int32_t{t.vactive}; }

bool same_size(const _MISCTIMING_T& a, const _MISCTIMING_T& b) {
  return a.hactive == b.hactive && a.vactive == b.vactive;
}

resolution_t whole_hz_request(const _MISCTIMING_T& t) {
  return {t.hactive, t.vactive, timing_whole_hz(t)};
}

void log_timing(int index, const _MISCTIMING_T& t) {
  LOG_INFO("%d - %dx%d@%d clk %d vic %d", index, t.hactive, t.vactive, t.refresh, t.clk, t.vic);
}

// The limit only ever rises here, so a vendor block that states a lower clock than EdidSetLimits
// chose has no effect.
void raise_max_clk(EDID_PARAM& param, int32_t v) {
  if (v > param.max_clk) {
    param.max_clk = v;
    LOG_WARN("max_clk changed to %d", v);
  }
}

// Gives null for kReplacement and kMonitor, which have no built-in block; EdidLoadChosenBlock
// deals with both before it would copy from the result.
const uint8_t* source_block(EdidSource source) {
  switch (source) {
    case EdidSource::kYpbpr: return edidYPBPR;
    case EdidSource::kCvbsPort:
    case EdidSource::kCvbs2M: return edidCVBS;
    case EdidSource::kVgaUsb3: return edidVGA_USB3;
    case EdidSource::kVga: return edidVGA;
    default: return nullptr;
  }
}

// Clearing the rest of the buffer keeps extension blocks of an earlier read from being parsed as
// part of this one. Even if the copied block announces extensions, a zeroed block fails the tag
// test in EdidParseExtBlock.
void load_block(const uint8_t* block, std::span<uint8_t, kEdidBufferSize> edid) {
  std::memcpy(edid.data(), block, kEdidBlockSize);
  std::memset(edid.data() + kEdidBlockSize, 0, kEdidBufferSize - kEdidBlockSize);
}

}  // namespace

// Returns the pixel limit and writes the clock limit and the fallback size into param. Resetting
// max_clk first drops whatever an earlier EDID's vendor blocks had raised it to. With sdram_type
// 2, CHIP_N2 on USB 3 gets 3840 x 2160 and 594 MHz, while the same chip on USB 2 stays at 1080p
// and 148.5 MHz.
int32_t EdidSetLimits(const EdidFilterInput& in, EDID_PARAM& param) {
  const bool usb3 = EdidLinkIsUsb3(in.speed);
  param.max_clk = kDefaultMaxClk;
  int32_t max_pixels = kEdidPixels1080p;
  switch (in.sdram_type) {
    case 1:
      max_pixels = kPixels720p;
      break;
    case 2:
    case 3:
      if ((in.chip_kind == CHIP_N2 || in.chip_kind == CHIP_N4) && usb3) {
        max_pixels = kPixels2160p;
        param.max_clk = kUsb3MaxClk;
      }
      break;
    // Every type other than 1, 2 and 3 lands here, including 0 and 4, for which EdidChooseSource
    // has sources of its own.
    default:
      max_pixels = kPixelsSvga;
      break;
  }

  // This size does not limit anything: it only tells EdidAddDefault which table row to use when
  // the list ends up empty.
  if (usb3) {
    param.default_max_width = in.jpeg_support ? 3840 : 1920;
    param.default_max_height = in.jpeg_support ? 2160 : 1080;
  } else if (in.usb2_1080p != 0 || in.jpeg_support) {
    param.default_max_width = 1920;
    param.default_max_height = 1080;
  } else {
    param.default_max_width = 1280;
    param.default_max_height = 720;
  }
  LOG_INFO("max default %d x %d", param.default_max_width, param.default_max_height);
  return max_pixels;
}

int EdidFilter(const EdidFilterInput& in, EdidBuffer edid, EDID_PARAM& param, int32_t& max_pixels) {
  const EdidBlock base = edid.first<kEdidBlockSize>();
  LOG_INFO("EDID block 0");
  osfree_dump_data(base.data(), kEdidBlockSize);

  // The context carries the pixel limit by value but works on the caller's param, so a max_clk
  // raised by one extension block applies to everything verified after it, not to block 0 timings
  // already tested.
  EdidFilterContext ctx{param, EdidSetLimits(in, param), in.filter_mode};
  max_pixels = ctx.max_pixels;

  // Both resets must come before the first push or parse: the push searches the first count
  // entries, and a min_vfreq of 0 means that no range descriptor was found.
  param.count = 0;
  param.min_vfreq = param.max_vfreq = 0;
  param.min_hfreq = param.max_hfreq = 0;

  // Bounding the count by the span keeps the loop inside it; a negative count becomes 0 and adds
  // nothing.
  const int32_t customs =
      std::clamp<int32_t>(in.custom_count, 0, static_cast<int32_t>(in.custom_timings.size()));
  // Custom timings skip EdidTimingVerify, so the limits do not apply to them. Going in first also
  // lets them keep their place in filter mode, where a later timing of the same size and rate is
  // dropped.
  for (int32_t i = 0; i < customs; ++i) EdidTimingTablePush(ctx, in.custom_timings[i]);

  LOG_INFO("EdidParseDetailedTiming");
  EdidParseDetailedTiming(ctx, base);

  // The flag byte's two low bits: the buffer holds three extension blocks at most. CHIP_N2
  // reads only the first one from the adapter.
  int extensions = base[kExtensionFlagOffset] & 3;
  if (in.chip_kind == CHIP_N2) extensions = std::min(extensions, 1);
  for (int i = 1; i <= extensions; ++i) {
    LOG_INFO("EdidParseExtBlock %d", i);
    LOG_INFO("EDID block %d", i);
    // Block i starts at i * 128, so the third extension covers bytes 384 to 511, the end of the
    // buffer.
    const EdidBlock block = edid.subspan(static_cast<size_t>(i) * kEdidBlockSize).first<kEdidBlockSize>();
    osfree_dump_data(block.data(), kEdidBlockSize);
    EdidParseExtBlock(ctx, block);
  }

  LOG_INFO("EdidParseEstiblishedTiming");
  EdidParseEstiblishedTiming(ctx, base);
  LOG_INFO("EdidParseStandardTiming");
  EdidParseStandardTiming(ctx, base);

  // Needs the finished list, since it compares entries of one size that may have come from
  // different parsers.
  EdidFixClocks(param);
  EdidAddDefault(ctx);

  LOG_INFO("EDID block 0 after filtered");
  osfree_dump_data(base.data(), kEdidBlockSize);
  EdidLogTimings(param);
  return 1;
}

void EdidLogTimings(const EDID_PARAM& param) {
  LOG_INFO("full count %d", param.count);
  const int count = std::clamp<int32_t>(param.count, 0, kEdidMaxTimings);
  for (int i = 0; i < count; ++i) log_timing(i, param.timing[i]);
}

// Decodes one 18-byte detailed timing. On false neither out nor param has been touched, so the
// caller can simply skip the descriptor. For 1080p, b[2] = 0x80 and b[4] = 0x71 give 0x780 = 1920
// active pixels, and b[3] = 0x18 gives 0x118 = 280 blank ones, 2200 in total.
bool EdidBytes2MiscTiming(EDID_PARAM& param, _MISCTIMING_T& out, EdidDescriptor b) {
  const uint16_t hactive = static_cast<uint16_t>((b[4] >> 4) << 8 | b[2]);
  const uint16_t hblank = static_cast<uint16_t>((b[4] & 0x0F) << 8 | b[3]);
  const uint16_t vactive = static_cast<uint16_t>((b[7] >> 4) << 8 | b[5]);
  const uint16_t vblank = static_cast<uint16_t>((b[7] & 0x0F) << 8 | b[6]);
  // 12-bit fields: the sums stay below 8192, so they fit the 16-bit totals.
  const uint32_t htotal = uint32_t{hactive} + hblank;
  const uint32_t vtotal = uint32_t{vactive} + vblank;
  // Only a damaged block has these: no rate can be derived, and a mode of zero width or
  // height would reach the virtual display and the scaler.
  if (htotal == 0 || vtotal == 0 || hactive == 0 || vactive == 0) return false;

  const uint16_t hfront = static_cast<uint16_t>(((b[11] >> 6) & 3) << 8 | b[8]);
  // Byte 11 holds the high bits of four fields, two bits each; the vertical porch and sync are
  // only 6 bits wide, with their low nibbles sharing byte 10.
  const uint16_t vfront = static_cast<uint16_t>(((b[11] >> 2) & 3) << 4 | b[10] >> 4);

  out.vic = 0;
  // Bit 0 is set for progressive, the reverse of the descriptor's interlace bit 0x80;
  // EdidTimingVerify and EdidHandleOneDetailTiming rely on it. For example 0x1E becomes 0x06 | 1 =
  // 7.
  out.flags = static_cast<uint8_t>((b[17] & 0x06) | ((b[17] & 0x80) ? 0 : 1));
  out.clk = static_cast<uint16_t>(b[0] | b[1] << 8);
  out.hactive = hactive;
  out.vactive = vactive;
  out.htotal = static_cast<uint16_t>(htotal);
  out.vtotal = static_cast<uint16_t>(vtotal);
  out.hsync_width = static_cast<uint16_t>(((b[11] >> 4) & 3) << 8 | b[9]);
  out.vsync_width = static_cast<uint16_t>((b[11] & 3) << 4 | (b[10] & 0x0F));
  // A front porch larger than the blanking is damaged data; the 16-bit wrap is what the
  // adapter would be given, and the acceptance test does not look at these fields.
  out.hstart = static_cast<uint16_t>(hblank - hfront);
  // Blanking less front porch leaves sync plus back porch: 45 - 4 = 41 lines for 1080p.
  out.vstart = static_cast<uint16_t>(vblank - vfront);

  // clk is in 10 kHz and refresh in 0.01 Hz: refresh = clk * 10^4 * 100 / (htotal * vtotal),
  // rounded. A hostile descriptor can give more than 655.35 Hz; saturating keeps such a
  // timing from wrapping round to a plausible rate (the acceptance test then refuses it).
  const uint64_t area = uint64_t{htotal} * vtotal;
  // Adding half the area rounds to nearest, and 64 bits are needed for the product. 1080p with clk
  // 14850: 14850 * 1000000 / (2200 * 1125) = 6000, that is 60.00 Hz.
  const uint64_t refresh = (uint64_t{out.clk} * 1000000u + area / 2) / area;
  out.refresh = static_cast<uint16_t>(std::min<uint64_t>(refresh, UINT16_MAX));

  // Each successful decode overwrites the image size, so the last decoded descriptor decides it,
  // even if its timing is refused later.
  param.image_width = (b[14] >> 4) << 8 | b[12];
  param.image_height = (b[14] & 0x0F) << 8 | b[13];
  return true;
}

// Makes two passes because the range limits may stand after the timings that need them:
// EdidHandleOneDetailTiming reads min_vfreq. The 1920 x 1080 preference stays if no descriptor
// decodes.
void EdidParseDetailedTiming(EdidFilterContext& ctx, EdidBlock block) {
  EDID_PARAM& param = ctx.param;
  param.preferred_width = 1920;
  param.preferred_height = 1080;

  for (int i = 0; i < kDescriptorCount; ++i) {
    const uint8_t* d = block.data() + kDescriptorOffset + i * kEdidDescriptorSize;
    if (d[0] == 0 && d[1] == 0 && d[3] == kTagRangeLimits) {
      param.min_vfreq = d[5];
      param.max_vfreq = d[6];
      param.min_hfreq = d[7];
      param.max_hfreq = d[8];
      break;
    }
  }
  LOG_INFO("max_clk is %d", param.max_clk);

  bool first_timing = true;
  for (int i = 0; i < kDescriptorCount; ++i) {
    const EdidDescriptor d =
        block.subspan(kDescriptorOffset + i * kEdidDescriptorSize).first<kEdidDescriptorSize>();
    if (d[0] != 0 || d[1] != 0) {
      _MISCTIMING_T t{};
      if (!EdidBytes2MiscTiming(param, t, d)) {
        LOG_WARN("skip damaged detailed timing %d of EDID block 0", i);
        continue;
      }
      // The first timing that decodes sets the preferred size before any limit is tested, so it
      // may name a mode that is not in the list. EdidGetTimingFromResoution uses only its aspect
      // ratio.
      if (first_timing) {
        param.preferred_width = t.hactive;
        param.preferred_height = t.vactive;
        first_timing = false;
      }
      EdidHandleOneDetailTiming(ctx, t);
    } else if (d[3] == kTagMonitorName) {
      int n = 0;
      // The length test comes first so that the last byte read is d[17]. A line feed, the usual
      // end of the text, is below 0x20 and stops the copy.
      while (n < kNameMax && d[5 + n] >= 0x20 && d[5 + n] <= 0x7A) {
        param.name[n] = static_cast<char>(d[5 + n]);
        ++n;
      }
      param.name[n] = '\0';
    }
  }
}

// Reads a CEA-861 extension: data blocks from byte 4 up to d, then detailed timings from d on.
// With d below 4 neither part is read, and a d above 126 rejects the whole block.
void EdidParseExtBlock(EdidFilterContext& ctx, EdidBlock p) {
  const int d = p[2];
  if (p[0] != 0x02 || p[1] != 0x03 || d > 126) return;

  // Vendor blocks first, so that a raised max_clk applies to this block's own timings.
  for (int k = 4; k < d;) {
    // The header byte holds the tag in its top three bits and the payload length in the low five:
    // 0x67 is tag 3 with 7 bytes.
    const int tag = p[k] >> 5;
    const int len = p[k] & 0x1F;
    // Since d is at most 126, this keeps all payload reads inside the 128-byte block.
    if (k + len > d) break;
    if (tag == kCeaTagVendor && len >= 3) {
      const uint8_t* oui = &p[k + 1];
      if (std::equal(oui, oui + 3, kOuiHdmiForum)) {
        // Max_TMDS_Character_Rate in 5 MHz units sits in the fifth payload byte; a shorter
        // block carries no rate.
        if (len >= 5) raise_max_clk(ctx.param, p[k + 5] * 500);
        // The HDMI Forum block ends the search; an HDMI block seen before it has already had its
        // say. A rate byte of 120 gives 60000, or 600 MHz.
        break;
      }
      if (std::equal(oui, oui + 3, kOuiHdmi) && len >= 7) {
        raise_max_clk(ctx.param, p[k + 7] * 500);  // Max_TMDS_Clock, 5 MHz units
      }
    }
    k += len + 1;
  }

  for (int k = 4; k < d;) {
    const int tag = p[k] >> 5;
    const int len = p[k] & 0x1F;
    // Returning rather than breaking also skips the detailed timings after the data blocks.
    if (k + len > d) return;  // a data block past the descriptors: the rest is not trusted
    if (tag == kCeaTagVideo) {
      for (int j = 1; j <= len; ++j) {
        // The mask drops the top bit and keeps the index within 0 to 127: 0x90 selects row 16.
        // Rows with a zero clock hold no timing and are passed over.
        const _MISCTIMING_T& row = g_arrHdmiTimingTable[p[k + j] & 0x7F];
        if (row.clk != 0 && EdidTimingVerify(ctx, row)) EdidTimingTablePush(ctx, row);
      }
    }
    k += len + 1;
  }

  if (d >= 4) {
    // Counts only whole descriptors: d = 4 leaves 123 bytes, enough for 6, and d = 110 leaves 17,
    // enough for none.
    const int n = (127 - d) / kEdidDescriptorSize;  // byte 127 is the checksum
    for (int i = 0; i < n; ++i) {
      const EdidDescriptor dtd =
          p.subspan(static_cast<size_t>(d + i * kEdidDescriptorSize)).first<kEdidDescriptorSize>();
      // A zero clock means padding or a non-timing descriptor; the scan goes on, as a timing may
      // still follow.
      if (dtd[0] == 0 && dtd[1] == 0) continue;
      _MISCTIMING_T t{};
      if (!EdidBytes2MiscTiming(ctx.param, t, dtd)) {
        LOG_WARN("skip damaged detailed timing %d of an extension block", i);
        continue;
      }
      EdidHandleOneDetailTiming(ctx, t);
    }
  }
}

// The row numbers do not follow the order of the bits, so reordering g_arrEstablishedTimingTable
// means changing these three lines too.
void EdidParseEstiblishedTiming(EdidFilterContext& ctx, EdidBlock block) {
  if (block[kEstablishedOffset] & 0x01) EdidTimingTablePush(ctx, g_arrEstablishedTimingTable[1]);
  if (block[kEstablishedOffset] & 0x20) EdidTimingTablePush(ctx, g_arrEstablishedTimingTable[2]);
  if (block[kEstablishedOffset + 1] & 0x08) EdidTimingTablePush(ctx, g_arrEstablishedTimingTable[0]);
}

// Each entry is a width code and an aspect code, looked up in the supported table. 0xD1 with 0xC0
// gives (209 + 31) * 8 = 1920 and 1920 * 45 / 80 = 1080. Sizes without a 60 Hz row are dropped.
void EdidParseStandardTiming(EdidFilterContext& ctx, EdidBlock block) {
  for (int i = 0; i < kStandardCount; ++i) {
    const uint8_t b0 = block[kStandardOffset + 2 * i];
    const uint8_t b1 = block[kStandardOffset + 2 * i + 1];
    // A first byte of 0x01 marks an unused entry.
    if (b0 == 0x01) continue;
    const uint16_t width = static_cast<uint16_t>((b0 + 31) * 8);
    uint16_t height = 0;
    switch (b1 >> 6) {
      case 0: height = static_cast<uint16_t>(width * 50 / 80); break;  // 16:10
      case 1: height = static_cast<uint16_t>(width * 60 / 80); break;  // 4:3
      case 2: height = static_cast<uint16_t>(width * 64 / 80); break;  // 5:4
      default: height = static_cast<uint16_t>(width * 45 / 80); break; // 16:9
    }
    // The rate bits are not read: only 60 Hz rows can match.
    const int row = EdidTimingIsSupported({width, height, 60});
    if (row >= 0) EdidTimingTablePush(ctx, g_arrSupportTimingTable[row]);
  }
}

// Offers the timing as it stands and then, for sizes above 1080p with a known minimum refresh, at
// lower rates too. One descriptor can therefore add several entries, and t is overwritten on the
// way.
void EdidHandleOneDetailTiming(EdidFilterContext& ctx, _MISCTIMING_T& t) {
  const bool progressive = (t.flags & 1) != 0;
  if (pixels(t) > ctx.max_pixels || !progressive) return;
  if (EdidTimingVerify(ctx, t)) EdidTimingTablePush(ctx, t);
  if (pixels(t) <= kEdidPixels1080p || ctx.param.min_vfreq == 0) return;

  // Large modes above 60 Hz would be refused; offer them again at the rates of the valid
  // refresh table, with the clock scaled to the rate.
  const int32_t hz = timing_whole_hz(t);
  for (int i = 0; i < kValidRefreshCount && valid_refresh_table[i] != 0; ++i) {
    const uint32_t r = valid_refresh_table[i];
    // Strictly lower rates only, and none below the monitor's own minimum. Skipping instead of
    // stopping means the table need not be sorted.
    if (!(static_cast<int32_t>(r) < hz && r >= ctx.param.min_vfreq)) continue;
    // 10 kHz units: htotal * vtotal * r / 10^4. Totals stay below 8192, so the product fits
    // 32 bits; a clock that does not fit the 16-bit field is not offered.
    const uint32_t clk = uint32_t{t.htotal} * t.vtotal * r / 10000u;
    if (clk > UINT16_MAX) continue;
    // hz was taken before the loop, so changing t here does not disturb the test for the next
    // rate. A 2560 x 1440 mode with totals 2720 x 1481 at 60 Hz gets 2720 * 1481 * 60 / 10000 =
    // 24169, about 241.7 MHz.
    t.refresh = static_cast<uint16_t>(r * 100);
    t.clk = static_cast<uint16_t>(clk);
    if (EdidTimingVerify(ctx, t)) EdidTimingTablePush(ctx, t);
  }
}

// Gates timings from detailed descriptors and video data blocks; custom, established, standard and
// default rows are pushed without it. A refresh saturated at 65535 fails here, while 60.49 Hz
// still passes.
bool EdidTimingVerify(const EdidFilterContext& ctx, const _MISCTIMING_T& t) {
  if ((t.flags & 1) == 0) return false;
  if (t.clk > ctx.param.max_clk) return false;
  if (t.refresh >= kMaxRefresh) return false;
  if (pixels(t) > ctx.max_pixels) return false;
  if (ctx.filter_mode && EdidTimingIsSupported(whole_hz_request(t)) < 0) return false;
  return true;
}

// Returns the first matching row or -1. The request is in whole hertz, and the row's rate is cut,
// not rounded: 6000 matches 60, 5994 would match 59.
int EdidTimingIsSupported(const resolution_t& res) {
  for (int i = 0; i < kSupportTimingCount; ++i) {
    const _MISCTIMING_T& row = g_arrSupportTimingTable[i];
    if (row.hactive == res.width && row.vactive == res.height && row.refresh / 100 == res.refresh)
      return i;
  }
  return -1;
}

// Keeps two rules for the list: pixel rates never rise from one entry to the next as inserted, and
// no two entries pushed share both size and whole-hertz rate. An equal pixel rate goes behind
// those already there. On a full list the lowest entry falls out, which may be the new one.
void EdidTimingTablePush(EdidFilterContext& ctx, const _MISCTIMING_T& t) {
  EDID_PARAM& param = ctx.param;
  const int count = std::clamp<int32_t>(param.count, 0, kEdidMaxTimings);
  const int64_t key = timing_pix_rate(t);
  const int32_t hz = timing_whole_hz(t);

  for (int i = 0; i < count; ++i) {
    _MISCTIMING_T& e = param.timing[i];
    if (same_size(e, t) && timing_whole_hz(e) == hz) {
      // In filter mode the first arrival stays; otherwise the lower clock wins.
      if (!ctx.filter_mode && t.clk < e.clk) e = t;
      return;
    }
  }

  int pos = count;
  for (int i = 0; i < count; ++i) {
    if (timing_pix_rate(param.timing[i]) < key) {
      pos = i;
      break;
    }
  }
  // With 63 entries the last one moves into slot 63, outside the list.
  std::memmove(&param.timing[pos + 1], &param.timing[pos],
               static_cast<size_t>(count - pos) * sizeof(_MISCTIMING_T));

  // EdidBytes2MiscTiming sets vic to 0, so in filter mode a decoded timing is replaced by the
  // table's row for its size and rate; a timing that already has a vic is stored as it is.
  const int row = (ctx.filter_mode && t.vic == 0) ? EdidTimingIsSupported(whole_hz_request(t)) : -1;
  if (row >= 0) {
    param.timing[pos] = g_arrSupportTimingTable[row];
    LOG_WARN("Modify to supported timing %d x %d @ %d", t.hactive, t.vactive, hz);
  } else {
    param.timing[pos] = t;
  }
  param.count = std::min(count + 1, kEdidMaxTimings);
}

// Repairs entries below 59 Hz whose clock exceeds that of a faster entry of the same size. With 60
// Hz at 14850 and 50 Hz at 15000, the slower one becomes (5000 * 14850 + 3000) / 6000 = 12375.
void EdidFixClocks(EDID_PARAM& param) {
  const int count = std::clamp<int32_t>(param.count, 0, kEdidMaxTimings);
  for (int i = 0; i < count; ++i) {
    _MISCTIMING_T& low = param.timing[i];
    if (low.refresh >= 5900) continue;
    for (int j = 0; j < count; ++j) {
      const _MISCTIMING_T& high = param.timing[j];
      // Requiring a strictly higher refresh rules out comparing an entry with itself and keeps the
      // divisor below from being zero.
      if (!same_size(low, high) || high.refresh <= low.refresh || high.clk >= low.clk) continue;
      LOG_WARN("Lower vfreq's clk larger than Higer vfreq's!");
      log_timing(i, low);
      log_timing(j, high);
      // Same timing as the faster entry, clock scaled to this entry's rate, rounded.
      const uint32_t refresh = low.refresh;
      const uint32_t clk = (refresh * high.clk + high.refresh / 2u) / high.refresh;
      // Copies all fields, so the old refresh and the new clock must be worked out before this
      // line.
      low = high;
      low.refresh = static_cast<uint16_t>(refresh);
      low.clk = static_cast<uint16_t>(clk);
      break;
    }
  }
}

// Acts only on an empty list and takes the first row of the fallback size, whatever its rate. If
// the table has no such row, the list stays empty.
void EdidAddDefault(EdidFilterContext& ctx) {
  if (ctx.param.count != 0) return;
  LOG_ERROR("There is no edid exist, add the default one");
  for (int i = 0; i < kSupportTimingCount; ++i) {
    const _MISCTIMING_T& row = g_arrSupportTimingTable[i];
    if (row.hactive == ctx.param.default_max_width && row.vactive == ctx.param.default_max_height) {
      EdidTimingTablePush(ctx, row);
      return;
    }
  }
}

// Tries size and rate, then size alone, then the smallest covering mode of the preferred aspect.
// The result is 0 when nothing fits and also for an empty list, so the caller must know that count
// is above 0.
int EdidGetTimingFromResoution(const EDID_PARAM& param, const resolution_t& req) {
  const int count = std::clamp<int32_t>(param.count, 0, kEdidMaxTimings);
  // The request is in 0.01 Hz: 5994 becomes 60. Widening first keeps the addition from
  // overflowing.
  const int64_t hz = (int64_t{req.refresh} + 50) / 100;
  auto size_is = [&](const _MISCTIMING_T& t) { return t.hactive == req.width && t.vactive == req.height; };

  for (int i = 0; i < count; ++i)
    if (size_is(param.timing[i]) && timing_whole_hz(param.timing[i]) == hz) return i;
  for (int i = 0; i < count; ++i)
    if (size_is(param.timing[i])) return i;

  // The largest entries come first: among those that still cover the request, the last one
  // with the preferred size's aspect is the smallest such mode.
  int found = 0;
  for (int i = 0; i < count; ++i) {
    const _MISCTIMING_T& t = param.timing[i];
    if (t.hactive < req.width || t.vactive < req.height) break;
    // Cross-multiplying compares aspects without rounding: 2560 * 1080 and 1440 * 1920 are both
    // 2764800.
    if (int64_t{t.hactive} * param.preferred_height == int64_t{t.vactive} * param.preferred_width)
      found = i;
  }
  return found;
}

// An equality test: any other speed value is treated like USB 2 throughout.
bool EdidLinkIsUsb3(int32_t speed) { return speed == LIBUSB_SPEED_SUPER; }

// The order of the tests is the priority: a custom replacement beats the video port, and the port
// beats the memory type. Only when none applies is the monitor's own EDID used.
EdidSource EdidChooseSource(int32_t custom_state, int32_t video_port, int32_t sdram_type,
                            int32_t speed) {
  if (custom_state == 1) return EdidSource::kReplacement;
  if (video_port == 3) return EdidSource::kYpbpr;
  if (video_port == 0 || video_port == 1 || video_port == 4) return EdidSource::kCvbsPort;
  if (sdram_type == 0) return EdidSource::kCvbs2M;
  if (sdram_type == 4) return EdidLinkIsUsb3(speed) ? EdidSource::kVgaUsb3 : EdidSource::kVga;
  return EdidSource::kMonitor;
}

// True means that edid now holds the chosen block followed by zeros. False, for kMonitor, leaves
// the buffer untouched so that the caller reads the monitor.
bool EdidLoadChosenBlock(EdidSource source, std::span<const uint8_t, kEdidBlockSize> replace_edid,
                         std::span<uint8_t, kEdidBufferSize> edid) {
  switch (source) {
    case EdidSource::kReplacement: LOG_WARN("edid replace mode!"); break;
    case EdidSource::kYpbpr: LOG_WARN("Use default YPBPR edid!"); break;
    case EdidSource::kCvbsPort: LOG_WARN("Use default CVBS edid for CVBS video port!"); break;
    case EdidSource::kCvbs2M: LOG_WARN("Use default CVBS edid for 2M SDRAM!"); break;
    case EdidSource::kVgaUsb3: LOG_WARN("Use default edidVGA_USB3 edid for USB3 with no SDRAM!"); break;
    case EdidSource::kVga: LOG_WARN("Use default edidVGA edid for USB2 with no SDRAM!"); break;
    case EdidSource::kMonitor: return false;
  }
  load_block(source == EdidSource::kReplacement ? replace_edid.data() : source_block(source), edid);
  return true;
}

// The caller keeps the count between calls, and it is not reset here. The first two failures
// return false and leave edid alone; from the third on, each call loads the default block for the
// link. The count stops at INT32_MAX instead of overflowing.
bool EdidHandleReadFailure(int32_t& failures, int32_t slot, int32_t speed,
                           std::span<uint8_t, kEdidBufferSize> edid) {
  if (failures < INT32_MAX) ++failures;
  if (failures < 3) return false;
  if (EdidLinkIsUsb3(speed)) {
    LOG_ERROR("device %d EDID not ready, Use default edidVGA_USB3 edid!", slot);
    load_block(edidVGA_USB3, edid);
  } else {
    LOG_ERROR("device %d EDID not ready, Use default edidVGA edid!", slot);
    load_block(edidVGA, edid);
  }
  return true;
}
