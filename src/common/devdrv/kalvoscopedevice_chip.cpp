// Chip identification and the adapter information read at initialisation: the firmware
// version, the flash preparation, the custom-timing record and the monitor's EDID.
//
// Adapter thread only. The values written here are read by other threads only after the
// adapter has left "START" (chip facts, custom data) or reached "WAIT_MONITOR" (EDID).
#include <cstring>

#include "common/devdrv/kalvoscopedevice.h"
#include "common/devdrv/kalvoscopedevice_rules.h"
#include "common/devdrv/timing_tables.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

namespace {

// The two places where the chip id is looked for. read_chip_id tries them in this order in the
// first report mode, and only this first one again after the switch to the 9-byte mode.
constexpr int kChipIdAddress = 0xFF00;
constexpr int kChipIdAddressAlt = 0xF000;

// Offsets inside the custom-timing record.
constexpr int kRecordTiming0 = 16;
// The offsets leave 32 bytes for each timing: 16 to 47 for the first, 48 to 79 for the second,
// with the name starting at 80.
constexpr int kRecordTiming1 = 48;
constexpr int kRecordName = 80;
constexpr int kRecordNameLength = 16;  // 13 name bytes and 3 unused, read together

constexpr uint8_t kCmdFlashAccess = 0xF4;

}  // namespace

// An unknown id leaves jpeg_support as it was, so a failed probe at one address does not overwrite
// the flag before the next probe.
int32_t KalvoscopeDevice::AnalysisChipId(const uint8_t* id) {
  const devdrv::ChipIdentity identity = devdrv::analyse_chip_id(id);
  if (identity.kind != CHIP_UNKNOWN) jpeg_support = identity.jpeg_support;
  return identity.kind;
}

// Settles two things together: the chip kind and the report mode in which the device answers. A
// read that succeeds but yields CHIP_UNKNOWN counts as a miss, so the search goes on. After a
// return of -1 the mode stays at true.
int KalvoscopeDevice::read_chip_id() {
  uint8_t id[3];
  m_report_id_mode = false;
  for (const int address : {kChipIdAddress, kChipIdAddressAlt}) {
    if (xdata_read_length(address, 3, id) == 0) {
      m_chip_kind = AnalysisChipId(id);
      if (m_chip_kind != CHIP_UNKNOWN) return 0;
    }
  }

  LOG_WARN("device %d failed at 8 bytes, try 9 bytes", m_slot);
  m_report_id_mode = true;
  if (xdata_read_length(kChipIdAddress, 3, id) == 0) {
    m_chip_kind = AnalysisChipId(id);
    // The three bytes are packed with the first one highest: 0x12, 0x34, 0x56 is logged as 123456.
    LOG_INFO("device %d chip_id at 0xff00 %X with 9 bytes", m_slot,
             (id[0] << 16) | (id[1] << 8) | id[2]);
    if (m_chip_kind != CHIP_UNKNOWN) return 0;
  }
  return -1;
}

int KalvoscopeDevice::check_date_valid(uint8_t year, uint8_t month, uint8_t day) {
  return devdrv::check_date_valid(year, month, day);
}

// Returns 0 only if the four bytes at offset 8 of the record were read and decoded as a firmware
// date. Any other result makes read_firmware_version move on to its next candidate address.
int KalvoscopeDevice::check_version_addr(uint16_t address) {
  uint8_t r[4];
  const int result = xdata_read_length(address + 8, 4, r);
  if (result != 0) return result;
  return devdrv::decode_firmware_date(r, &m_fw_version);
}

int KalvoscopeDevice::read_firmware_version() {
  for (const uint16_t address : devdrv::kVersionRecordAddresses) {
    if (check_version_addr(address) == 0) return 0;
  }
  return -1;
}

namespace {

// One read-modify-write step of the flash preparation on an SFR.
template <typename Change>
int sfr_change(KalvoscopeDevice& device, uint8_t reg, Change change) {
  // A failed read returns before the write, so the initial 0 is never modified and written back
  // over the register's real bits.
  uint8_t value = 0;
  int r = device.usb_sfr_read(reg, &value);
  if (r != 0) return r;
  return device.usb_sfr_write(reg, change(value));
}

}  // namespace

// The steps run in a fixed order and stop at the first error, with the earlier writes left in
// place. Chips outside families N and E need no preparation here and report success.
int KalvoscopeDevice::init_flash_gpio() {
  int r;
  if (chip_is_family_n(m_chip_kind)) {
    // 0xFB clears bit 2 of 0xB0, and the next step sets the same bit in 0xA0. The other bits of
    // both registers keep their values.
    if ((r = sfr_change(*this, 0xB0, [](uint8_t v) { return uint8_t(v & 0xFB); })) != 0) return r;
    if ((r = sfr_change(*this, 0xA0, [](uint8_t v) { return uint8_t(v | 0x04); })) != 0) return r;
    if ((r = usb_sfr_write(0xC7, 0xD1)) != 0) return r;
    if ((r = usb_sfr_write(0xC8, 0xC0)) != 0) return r;
    if ((r = usb_sfr_write(0xCA, 0x00)) != 0) return r;
    return xdata_modBits(0xF01F, 0x10, 0x90);  // bit 4 set, bit 7 cleared
  }
  if (chip_is_family_e(m_chip_kind)) {
    // 0xDC sets bits 2, 3, 4, 6 and 7, and 0xE7 in the next step clears bits 3 and 4.
    if ((r = sfr_change(*this, 0xB0, [](uint8_t v) { return uint8_t(v | 0xDC); })) != 0) return r;
    if ((r = sfr_change(*this, 0xA0, [](uint8_t v) { return uint8_t(v & 0xE7); })) != 0) return r;
    // Bit 2 of SFR 0xA0 is the flash line of this GPIO port, driven high as on family N;
    // bits 3 and 4 must stay cleared as the previous step left them.
    if ((r = sfr_change(*this, 0xA0, [](uint8_t v) { return uint8_t(v | 0x04); })) != 0) return r;
    // The value comes before the mask, as in the family N call: 0x00 under mask 0x04 clears bit 2
    // alone.
    return xdata_modBits(0xF016, 0x00, 0x04);
  }
  return 0;
}

// Undoes the 0xF01F change of init_flash_gpio first, then sets bits 2 to 5 in 0xB0 and 0xB1. Only
// family N is touched; for other chips this is a successful no-op.
int KalvoscopeDevice::resume_flash_gpio() {
  if (!chip_is_family_n(m_chip_kind)) return 0;
  int r;
  if ((r = xdata_modBits(0xF01F, 0x80, 0x90)) != 0) return r;  // bit 4 cleared, bit 7 set
  if ((r = sfr_change(*this, 0xB0, [](uint8_t v) { return uint8_t(v | 0x3C); })) != 0) return r;
  return sfr_change(*this, 0xB1, [](uint8_t v) { return uint8_t(v | 0x3C); });
}

int KalvoscopeDevice::flash_cap() {
  uint8_t report[devdrv::kMaxReportSize];
  // The seven bytes after the command are zero through aggregate initialisation. The report is
  // built for the current m_report_id_mode, so read_chip_id has to settle that mode first.
  const uint8_t payload[8] = {kCmdFlashAccess};
  const int length = devdrv::build_report(m_report_id_mode.load(), payload, report);
  return set_report_transfer(report, length);
}

int KalvoscopeDevice::read_custom_timing() {
  // A nonzero state means the record was already taken in. The state is set only at the very end,
  // so a failed flash read leaves it at 0 and a later call starts over.
  if (m_custom_state != 0) return 0;
  const uint32_t record = devdrv::custom_record_address(m_chip_kind);
  if (record == 0) return 0;

  uint8_t header[8];
  int r = flash_read(record, 8, header);
  if (r != 0) {
    LOG_ERROR("FlashRead failed ret = %d!", r);
    return r;
  }
  const int count = devdrv::parse_custom_record_header(header);
  if (count == 0) return 0;
  const uint8_t mode = header[7];
  LOG_WARN("Customize Timing count %d", count);
  LOG_WARN("Customize timing defined by firmware, move to %d mode", mode);

  // Timings that no output of this system can carry are refused here: taken into the list,
  // they would give a virtual display of that size (a 50977 x 8838 record asked for GBs).
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    _MISCTIMING_T timing;
    // The flash bytes land directly in the struct, so the layout of _MISCTIMING_T must match the
    // record byte for byte.
    r = flash_read(record + (i == 0 ? kRecordTiming0 : kRecordTiming1), sizeof(_MISCTIMING_T),
                   reinterpret_cast<uint8_t*>(&timing));
    if (r != 0) return r;
    LOG_WARN("Customize Timing %d", i);
    osfree_dump_data(reinterpret_cast<const uint8_t*>(&timing), sizeof(_MISCTIMING_T));
    switch (devdrv::check_custom_timing(timing)) {
      case devdrv::CustomTimingFit::kFits:
        // The index kept advances only for accepted timings, so the list has no gaps: if timing 0
        // is refused and timing 1 fits, timing 1 is stored at index 0 and the count becomes 1.
        m_custom_timings[kept++] = timing;
        break;
      case devdrv::CustomTimingFit::kNoSize:
        LOG_ERROR("device %d Customize Timing %d refused: %d x %d has no size", m_slot, i, timing.hactive,
                  timing.vactive);
        break;
      case devdrv::CustomTimingFit::kTooLarge:
        LOG_ERROR("device %d Customize Timing %d refused: %d x %d is larger than %d x %d", m_slot, i,
                  timing.hactive, timing.vactive, devdrv::kCustomTimingMaxWidth, devdrv::kCustomTimingMaxHeight);
        break;
      case devdrv::CustomTimingFit::kClockTooHigh:
        LOG_ERROR("device %d Customize Timing %d refused: clk %d is above %d", m_slot, i, timing.clk,
                  devdrv::kCustomTimingMaxClk);
        break;
    }
  }
  m_custom_count = kept;

  // The mode is handled even if all timings were refused, so the state can become nonzero with a
  // count of 0.
  if (devdrv::mode_wants_replacement(mode)) {
    uint8_t name[kRecordNameLength];
    r = flash_read(record + kRecordName, kRecordNameLength, name);
    if (r != 0) return r;
    devdrv::build_replacement_edid(edidREPLACE, mode, name, m_replace_edid);
    // State 1 is set after m_replace_edid has been built, so it never announces a replacement EDID
    // that is not there yet.
    m_custom_state = 1;
  } else {
    m_custom_state = 2;
  }
  return kept;
}

// Returns 1 for a good checksum and 0 for a bad one, the reverse of the 0-for-success results used
// by the read methods here.
int KalvoscopeDevice::edid_verify_checksum(const uint8_t* data, int length) {
  return devdrv::edid_sum_is_zero(data, length) ? 1 : 0;
}

// The buffer must have room for the base block plus each extension block that edid_extension_count
// allows. Every failing stage returns a negative code, and the buffer may then be partly filled.
int KalvoscopeDevice::edid_read(uint8_t* buffer) {
  const int base = devdrv::edid_base_address(m_chip_kind);
  if (xdata_read_length(base, 8, buffer) != 0) {
    LOG_ERROR("device %d EDID header failed1.", m_slot);
    return -1;
  }
  switch (devdrv::check_edid_header(buffer)) {
    case devdrv::EdidHeaderFault::kEdge:
      LOG_ERROR("device %d EDID header failed2.", m_slot);
      return -2;
    case devdrv::EdidHeaderFault::kInside:
      LOG_ERROR("device %d EDID header failed3.", m_slot);
      return -2;
    case devdrv::EdidHeaderFault::kNone:
      break;
  }
  // The 8 header bytes are already in the buffer, so this reads only the rest of the base block
  // and places it behind them.
  if (xdata_read_length(base + 8, kEdidBlockSize - 8, buffer + 8) != 0) {
    LOG_ERROR("device %d EDID body failed.", m_slot);
    return -3;
  }
  if (edid_verify_checksum(buffer, kEdidBlockSize) == 0) {
    LOG_ERROR("device %d EDID checksum failed.", m_slot);
    return -4;
  }
  // Byte 126 holds the extension count in an EDID base block. It is used only after the checksum
  // has passed, and the chip kind also has a say in the result.
  const int extensions = devdrv::edid_extension_count(m_chip_kind, buffer[126]);
  for (int i = 1; i <= extensions; ++i) {
    const int offset = kEdidBlockSize * i;
    if (xdata_read_length(base + offset, kEdidBlockSize, buffer + offset) != 0) {
      // The log counts extensions from 0, so the block at offset kEdidBlockSize, i = 1, appears as
      // block 0.
      LOG_ERROR("EDID block %d read failed.", i - 1);
      return -5;
    }
  }
  return 0;
}
