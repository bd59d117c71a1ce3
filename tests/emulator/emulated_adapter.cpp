/*
 * Emulates one adapter behind its USB node: control transfers carry 8-byte commands that read and
 * write its memories or run device functions, and bulk transfers carry packages that are decoded
 * and drawn into a picture. A Set report executes a command and, for a read, leaves a reply that
 * the next Get collects. Flags such as screen on or flash readable are worked out again from the
 * registers after commands. Transfers are recorded and counted under mu_, which the test-side
 * methods share; each record wakes the tests that wait for a condition.
 */
#include "emulated_adapter.h"

#include <algorithm>
#include <thread>

#include "build_config.h"
#include "usb_descriptors.h"

namespace emu {

namespace {

// A stored byte is valid when the byte after it equals the stored one XORed with this value.
constexpr uint8_t kCheck = KALVO_CONFIG_CHECK;
constexpr size_t kEdidArea = 512;  // base block and up to three extension blocks

// Tokens of held transfers: the record's index, with the top bit for bulk records.
constexpr uint64_t kBulkToken = uint64_t(1) << 63;

// Register states before the driver prepares the flash, chosen so that every step of the
// preparation matters.
constexpr uint8_t kSfrB0 = 0xB0, kSfrA0 = 0xA0, kSfrC7 = 0xC7, kSfrC8 = 0xC8, kSfrCA = 0xCA;
constexpr uint16_t kGpioN = 0xF01F, kGpioE = 0xF016;

}  // namespace

const char* to_string(Outcome o) {
  switch (o) {
    case Outcome::Completed: return "completed";
    case Outcome::Stalled: return "stalled";
    case Outcome::Failed: return "failed";
    case Outcome::Pending: return "pending";
    case Outcome::TimedOut: return "timed out";
    case Outcome::Unplugged: return "unplugged";
  }
  return "?";
}

// Drops the report id that leads the 9-byte form, so both forms compare alike. A 9-byte form cut
// to one byte or none gives an empty payload.
std::vector<uint8_t> ControlRecord::payload() const {
  const size_t skip = form == 9 ? 1 : 0;
  if (report.size() <= skip) return {};
  return std::vector<uint8_t>(report.begin() + skip, report.end());
}

EmulatedAdapter::EmulatedAdapter(const AdapterConfig& config, uint8_t bus, uint8_t devnum)
    : cfg_(config), bus_(bus), devnum_(devnum), xdata_(65536, 0) {
  // The order matters: the derived flags are computed from the registers that load_memory fills.
  default_busy_reads_ = cfg_.busy_reads;
  load_memory();
  refresh_derived();
}

uint16_t EmulatedAdapter::vendor_id() const { return KALVO_USB_VID; }

uint16_t EmulatedAdapter::product_id() const {
  // A configured id wins, and 0 means none was configured. N4, family E and unknown chips share
  // the default below.
  if (cfg_.product_id) return cfg_.product_id;
  switch (cfg_.chip) {
    case Chip::N1: return KALVO_USB_PID1;
    case Chip::N2: return KALVO_USB_PID2;
    default: return KALVO_USB_PID3;
  }
}

// Fills the power-on memory from the configuration. Later steps build on earlier ones: the status
// register is assigned before place_monitor sets its monitor bit, which would be lost the other
// way round.
void EmulatedAdapter::load_memory() {
  const ChipProfile& p = chip();
  put_xdata(cfg_.id_address, cfg_.id_bytes.value_or(p.id_bytes));
  xdata_[reg::kVideoPort] = cfg_.video_port;
  xdata_[reg::kSdramType] = cfg_.sdram_type;
  // Rotation 3 with 1080p gives 3 << 1 | 0x40 = 0x46; the monitor bit is still 0 here.
  xdata_[reg::kStatus] = uint8_t((cfg_.rotation & 3) << 1 | (cfg_.usb2_1080p ? 0x40 : 0));
  xdata_[reg::kCloneCode] = cfg_.clone_code;
  if (cfg_.monitor) {
    place_monitor(cfg_.edid.empty() ? build_edid(EdidContent{}) : cfg_.edid);
  }
  if (cfg_.version) put_xdata(uint16_t(cfg_.version->address + 8), cfg_.version->date_bytes());
  if (cfg_.custom_timing) store_flash(p.custom_record, cfg_.custom_timing->to_bytes());
  if (cfg_.config_byte && p.config_byte) {
    const uint8_t v = *cfg_.config_byte;
    xdata_[*p.config_byte] = v;
    // A bad check byte is the right one with all bits inverted, so it can never match by chance.
    xdata_[*p.config_byte + 1] = uint8_t(cfg_.config_check_ok ? v ^ kCheck : ~(v ^ kCheck));
  }
  if (cfg_.edid_filter_off) {
    xdata_[reg::kEdidFilter] = 0x5A;
    xdata_[reg::kEdidFilter + 1] = 0x5A ^ kCheck;
  }
  if (p.colour_range && cfg_.limited_range) xdata_[*p.colour_range] |= p.colour_range_mask;
  // Switches that are on when set already start off in zeroed memory; only the opposite kind needs
  // its bit raised.
  if (auto sw = screen_switch(cfg_.chip, cfg_.video_port); sw && !sw->on_when_set) {
    xdata_[sw->address] |= sw->mask;  // the screen starts off
  }
  // These values fail the tests for readable flash in refresh_derived, so the driver has to change
  // them first. N4 gets them too, but its flash depends on the unlock command alone.
  if (p.family == Family::N) {
    sfr_[kSfrB0] = 0xFF;
    sfr_[kSfrCA] = 0xFF;
    xdata_[kGpioN] = 0x80;
  } else {
    sfr_[kSfrA0] = 0x18;
    xdata_[kGpioE] = 0x04;
  }
}

// Addresses wrap at 64 KiB, as the chip's do.
void EmulatedAdapter::put_xdata(uint16_t address, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) xdata_[(address + i) & 0xFFFF] = bytes[i];
}

// Zeroes the whole EDID area first, so that a 128-byte EDID placed after a 256-byte one leaves no
// old extension block behind. Bytes past 512 are cut off. Once the adapter is in use, the caller
// holds mu_.
void EmulatedAdapter::place_monitor(const std::vector<uint8_t>& edid) {
  const std::vector<uint8_t> none(kEdidArea, 0);
  put_xdata(chip().edid_base, none);
  put_xdata(chip().edid_base, std::span(edid).first(std::min(edid.size(), kEdidArea)));
  xdata_[reg::kStatus] |= 0x01;
}

// The node is not owned; the handle queries below answer 0 while it is null.
void EmulatedAdapter::attach(UsbfsDevice* node) { node_ = node; }

void EmulatedAdapter::set_plugged(bool plugged) {
  std::lock_guard lock(mu_);
  state_.plugged = plugged;
  changed();
}

// Callers hold mu_, so a waiter in wait_until cannot miss a change between testing its condition
// and going to sleep.
void EmulatedAdapter::changed() { changed_cv_.notify_all(); }

// ---- test-side access ----

void EmulatedAdapter::plug_monitor(const std::vector<uint8_t>& edid) {
  std::lock_guard lock(mu_);
  place_monitor(edid);
  refresh_derived();
  changed();
}

void EmulatedAdapter::unplug_monitor() {
  std::lock_guard lock(mu_);
  // The EDID area is zeroed along with the monitor bit, so a read after the unplug does not find
  // the old monitor's data.
  xdata_[reg::kStatus] &= uint8_t(~0x01);
  put_xdata(chip().edid_base, std::vector<uint8_t>(kEdidArea, 0));
  refresh_derived();
  changed();
}

void EmulatedAdapter::set_rotation(int rotation) {
  std::lock_guard lock(mu_);
  // Replaces bits 1 and 2 only: status 0x43 with rotation 2 becomes 0x41 | 0x04 = 0x45, and the
  // monitor and 1080p bits survive.
  xdata_[reg::kStatus] = uint8_t((xdata_[reg::kStatus] & ~0x06) | (rotation & 3) << 1);
  changed();
}

void EmulatedAdapter::set_usb2_1080p(bool on) {
  std::lock_guard lock(mu_);
  xdata_[reg::kStatus] = uint8_t((xdata_[reg::kStatus] & ~0x40) | (on ? 0x40 : 0));
  changed();
}

// Looks at memory without polling, so a test can read a busy byte without shortening the busy
// wait.
std::vector<uint8_t> EmulatedAdapter::read_xdata(uint16_t address, size_t length) const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = xdata_[(address + i) & 0xFFFF];
  return out;
}

// Changes memory from the test's side: unlike a write by the host, it adds nothing to the
// heartbeat and clone logs.
void EmulatedAdapter::write_xdata(uint16_t address, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  put_xdata(address, bytes);
  refresh_derived();
  changed();
}

uint8_t EmulatedAdapter::read_sfr(uint8_t reg) const {
  std::lock_guard lock(mu_);
  return sfr_[reg];
}

void EmulatedAdapter::write_sfr(uint8_t reg, uint8_t value) {
  std::lock_guard lock(mu_);
  sfr_[reg] = value;
  refresh_derived();
  changed();
}

// Flash is stored sparsely in 4 KiB pages, and a page never written reads as 0xFF. Address 0x18400
// is offset 0x400 of page 0x18; addresses wrap at 16 MiB. Takes no lock, so callers hold mu_.
uint8_t EmulatedAdapter::flash_byte(uint32_t address) const {
  address &= 0xFFFFFF;
  auto it = flash_.find(address >> 12);
  return it == flash_.end() ? 0xFF : it->second[address & 0xFFF];
}

std::vector<uint8_t> EmulatedAdapter::read_flash(uint32_t address, size_t length) const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = flash_byte(uint32_t(address + i));
  return out;
}

// Stores bytes as given, with no need to erase first as real flash has. Each byte finds its own
// page, so data may cross a page border.
void EmulatedAdapter::store_flash(uint32_t address, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t a = (address + uint32_t(i)) & 0xFFFFFF;
    auto [it, fresh] = flash_.try_emplace(a >> 12);
    if (fresh) it->second.fill(0xFF);  // a page starts erased
    it->second[a & 0xFFF] = bytes[i];
  }
}

void EmulatedAdapter::write_flash(uint32_t address, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  store_flash(address, bytes);
  changed();
}

// Also forgets the counts of single functions, so set those after this call. Busy bytes already
// raised keep their countdown.
void EmulatedAdapter::set_busy_reads(int reads) {
  std::lock_guard lock(mu_);
  default_busy_reads_ = reads;
  busy_reads_.clear();
}

void EmulatedAdapter::set_busy_reads(uint8_t function, int reads) {
  std::lock_guard lock(mu_);
  busy_reads_[function] = reads;
}

// Ends each busy wait in progress at once, and is the way out of one with a negative count, which
// polling never ends.
void EmulatedAdapter::release_busy() {
  std::lock_guard lock(mu_);
  for (const auto& [address, reads] : busy_) xdata_[address] = 0;
  busy_.clear();
  changed();
}

void EmulatedAdapter::add_control_fault(ControlFaultPlan plan) {
  std::lock_guard lock(mu_);
  control_faults_.push_back({std::move(plan)});
}

void EmulatedAdapter::add_bulk_fault(BulkFaultPlan plan) {
  std::lock_guard lock(mu_);
  bulk_faults_.push_back({plan});
}

// Removes the plans only: a bulk halt already raised and transfers already held stay as they are.
void EmulatedAdapter::clear_faults() {
  std::lock_guard lock(mu_);
  control_faults_.clear();
  bulk_faults_.clear();
}

// This and the next getters return copies, so a test can examine them without the lock while
// transfers go on.
AdapterState EmulatedAdapter::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<ControlRecord> EmulatedAdapter::controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}

std::vector<BulkRecord> EmulatedAdapter::bulks() const {
  std::lock_guard lock(mu_);
  return bulks_;
}

Picture EmulatedAdapter::picture() const {
  std::lock_guard lock(mu_);
  return picture_;
}

// Works on a copy, so mu_ is not held while the file is written.
bool EmulatedAdapter::write_png(const std::string& path) const { return picture().write_png(path); }

int EmulatedAdapter::open_handles() {
  // The node's lock comes first (it calls host_changed under it), so not under mu_.
  return node_ ? node_->open_handles() : 0;
}

// Polls, because the count comes from the node rather than from state_. The count is tested before
// the deadline, so a zero timeout still checks once.
bool EmulatedAdapter::wait_for_open_handles(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (open_handles() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int EmulatedAdapter::empty_reaps() { return node_ ? node_->empty_reaps() : 0; }

int EmulatedAdapter::vanished_handles() { return node_ ? node_->vanished_handles() : 0; }

bool EmulatedAdapter::wait_until(const std::function<bool(const View&)>& condition,
                                 std::chrono::milliseconds timeout) const {
  // The condition runs with mu_ held, so it should use the View it gets and not call adapter
  // methods that take mu_ themselves. It is tested before any waiting, and its last value is the
  // result.
  std::unique_lock lock(mu_);
  return changed_cv_.wait_for(lock, timeout, [&] {
    return condition(View{state_, controls_, bulks_, picture_});
  });
}

bool EmulatedAdapter::wait_for_packages(int count, std::chrono::milliseconds timeout) const {
  // The counter is a running total of non-empty bulk transfers, including failed, held and
  // rejected ones, so a package that came before the call counts too.
  return wait_until([count](const View& v) { return v.state.counters.packages >= count; }, timeout);
}

bool EmulatedAdapter::wait_for_control_transfers(int count, std::chrono::milliseconds timeout) const {
  return wait_until([count](const View& v) { return v.state.counters.control_transfers >= count; },
                    timeout);
}

bool EmulatedAdapter::wait_for_held_transfer(std::chrono::milliseconds timeout) const {
  return wait_until([](const View& v) { return v.state.held_transfers > 0; }, timeout);
}

// ---- derived state ----

void EmulatedAdapter::refresh_derived() {
  // Recomputes the flags from the current registers instead of tracking single writes, so the
  // order in which the driver wrote them does not matter. Call it after any change to a register
  // used here.
  const ChipProfile& p = chip();
  // Takes the port from the register, not the configuration, so a write to that register moves the
  // switch as well.
  if (auto sw = screen_switch(cfg_.chip, xdata_[reg::kVideoPort])) {
    const bool set = (xdata_[sw->address] & sw->mask) != 0;
    // Comparing the two serves both polarities: a clear bit with on_when_set false gives false ==
    // false, so the screen is on.
    state_.screen_on = set == sw->on_when_set;
  } else {
    state_.screen_on = true;
  }
  state_.limited_range = p.colour_range && (xdata_[*p.colour_range] & p.colour_range_mask);
  if (cfg_.chip == Chip::N4) {
    state_.flash_readable = flash_unlocked_;
  } else if (p.family == Family::N) {
    state_.flash_readable = !(sfr_[kSfrB0] & 0x04) && (sfr_[kSfrA0] & 0x04) &&
                            sfr_[kSfrC7] == 0xD1 && sfr_[kSfrC8] == 0xC0 && sfr_[kSfrCA] == 0x00 &&
                            (xdata_[kGpioN] & 0x10) && !(xdata_[kGpioN] & 0x80);
  } else {
    // The mask 0xDC asks for bits 2, 3, 4, 6 and 7 of the first register; its other bits are
    // ignored.
    state_.flash_readable = (sfr_[kSfrB0] & 0xDC) == 0xDC && !(sfr_[kSfrA0] & 0x18) &&
                            !(xdata_[kGpioE] & 0x04);
  }
  state_.monitor_present = xdata_[reg::kStatus] & 0x01;
}

// ---- the register protocol ----

uint8_t EmulatedAdapter::host_read_xdata(uint16_t address, bool polls_busy) {
  if (polls_busy) {
    if (auto it = busy_.find(address); it != busy_.end()) {
      // A count of 2 gives two polls that read busy (2 to 1, 1 to 0); the third finds 0, clears
      // the byte and reads it as free. A negative count matches neither branch and stays busy
      // until release_busy.
      if (it->second == 0) {
        xdata_[address] = 0;
        busy_.erase(it);
      } else if (it->second > 0) {
        --it->second;
      }
    }
  }
  return xdata_[address];
}

void EmulatedAdapter::host_write_xdata(uint16_t address, uint8_t value) {
  xdata_[address] = value;
  // An absent heartbeat register compares unequal to every address, so chips without one log
  // nothing.
  if (chip().heartbeat == address) state_.heartbeat_writes.push_back(value);
  if (address == reg::kCloneRegister) state_.clone_writes.push_back(value);
}

// On entry reply holds the command's own bytes, and a read overwrites only its answer's place:
// bytes 3 to 6 for XDATA, byte 2 for an SFR, all eight for flash. The caller holds mu_.
void EmulatedAdapter::execute(const Command& c, std::array<uint8_t, 8>& reply) {
  switch (c.kind) {
    case CommandKind::XdataRead:
      // A busy wait polls the busy byte at the start of the read.
      for (int i = 0; i < 4; ++i) reply[3 + i] = host_read_xdata(uint16_t(c.address + i), i == 0);
      break;
    case CommandKind::SfrRead:
      reply[2] = sfr_[c.address & 0xFF];
      break;
    case CommandKind::FlashRead:
      // Unprepared flash reads back as erased.
      for (int i = 0; i < 8; ++i) reply[i] = state_.flash_readable ? flash_byte(c.address + i) : 0xFF;
      break;
    case CommandKind::XdataWrite:
      for (int i = 0; i < c.length; ++i) host_write_xdata(uint16_t(c.address + i), c.bytes[i]);
      break;
    case CommandKind::SfrWrite:
      sfr_[c.address & 0xFF] = c.bytes[0];
      break;
    case CommandKind::FlashAccess:
      // Sets the flag on any chip, but refresh_derived consults it for N4 only.
      flash_unlocked_ = true;
      break;
    case CommandKind::DeviceFunction:
      run_function(c.function, c.bytes);
      break;
    case CommandKind::Unknown:
      break;
  }
  // Comes after the command, so a flash read is answered according to the state that earlier
  // commands left.
  refresh_derived();
}

void EmulatedAdapter::run_function(uint8_t f, const std::array<uint8_t, 6>& a) {
  // Logged before the switch, so functions it does not know appear in the log too.
  state_.functions.push_back({f, a});
  switch (f) {
    case fn::kVideoIn:
      // Sizes arrive high byte first: 0x07, 0x80 is 7 << 8 | 0x80 = 1920.
      state_.video_in = VideoIn{a[0] << 8 | a[1], a[2] << 8 | a[3], a[4], a[5]};
      break;
    case fn::kVideoOut: {
      VideoOut out{a[0], a[1], a[2] << 8 | a[3], a[4] << 8 | a[5], std::nullopt};
      // Output code 0 takes its timing from the upload area at this moment, so the record must
      // have been written before the function runs.
      if (out.vic == 0) {
        out.timing = WireTiming::from_bytes(
            std::span<const uint8_t, WireTiming::kSize>(&xdata_[reg::kTimingUpload], WireTiming::kSize));
      }
      // A new output size starts from a black picture.
      if (out.width != picture_.width || out.height != picture_.height) picture_.reset(out.width, out.height);
      state_.video_out = out;
      break;
    }
    case fn::kTransferMode:
      state_.transfer_mode = a[0];
      break;
    case fn::kStartTransfer:
      state_.transfer_started = a[0] != 0;
      break;
    case fn::kVideoOn:
      state_.video_on = a[0] != 0;
      break;
    case fn::kPower:
      // Only a change from on to off clears the picture; switching off again does nothing more.
      if (a[0] == 0 && state_.powered) power_off();
      state_.powered = a[0] != 0;
      break;
    default:
      break;
  }
  // The function has already taken effect; the busy byte only makes the driver wait. Running the
  // function again restarts the countdown, and a count set for this function beats the default.
  if (auto b = busy_byte(cfg_.chip, f)) {
    auto it = busy_reads_.find(f);
    busy_[*b] = it != busy_reads_.end() ? it->second : default_busy_reads_;
    xdata_[*b] = 0x01;
  }
}

// Without power the chip forgets its picture and stops its video path; its registers
// (screen switch, colour range) keep their values.
void EmulatedAdapter::power_off() {
  // The transfer and video must be started again after power returns, while the chosen output and
  // the picture's size are kept.
  state_.transfer_started = false;
  state_.video_on = false;
  picture_.reset(picture_.width, picture_.height);
}

// Offers the transfer to every unspent plan, even after a hit, so each keeps its own count. If
// several fall due together, the plan added first wins and the other one-shot plans are spent with
// it. The result points into control_faults_ and is valid only while mu_ is held.
const ControlFaultPlan* EmulatedAdapter::take_control_fault(const ControlRecord& rec) {
  const ControlFaultPlan* hit = nullptr;
  for (ActiveControlFault& f : control_faults_) {
    if (f.spent) continue;
    bool matches;
    if (f.plan.match) {
      matches = f.plan.match(rec);
    } else {
      // Without a match function a short reply waits for a Get, since a Set has no reply to
      // shorten.
      matches = f.plan.kind != ControlFault::ShortReply || rec.direction == ReportDirection::Get;
    }
    // Only matching transfers raise seen: with after = 2 the first two pass and the third is hit.
    if (!matches || f.seen++ < f.plan.after) continue;
    if (!f.plan.persistent) f.spent = true;
    if (!hit) hit = &f.plan;
  }
  return hit;
}

const BulkFaultPlan* EmulatedAdapter::take_bulk_fault() {
  const BulkFaultPlan* hit = nullptr;
  for (ActiveBulkFault& f : bulk_faults_) {
    // Counts non-empty packages that reach this call; those refused because of a halt do not use
    // up the plan.
    if (f.spent || f.seen++ < f.plan.after) continue;
    if (!f.plan.persistent) f.spent = true;
    if (!hit) hit = &f.plan;
  }
  return hit;
}

// Answers one control transfer with mu_ held throughout, so command, reply and record form one
// step to other threads. The checks run in order: request type, report form, planned fault, then
// execution.
TransferResult EmulatedAdapter::control(const ControlSetup& setup, std::span<uint8_t> data) {
  std::lock_guard lock(mu_);
  ControlRecord rec;
  rec.seq = next_seq_++;
  rec.setup = setup;
  state_.counters.control_transfers++;
  TransferResult result{UrbStatus::Stall, 0, 0};

  auto finish = [&](Outcome outcome) {
    rec.outcome = outcome;
    if (outcome == Outcome::Stalled) state_.counters.stalls++;
    if (outcome == Outcome::Failed) state_.counters.failed_controls++;
    if (outcome == Outcome::Pending) {
      state_.held_transfers++;
      // The token is the index the record is about to get, so it must be taken before the push.
      result.token = controls_.size();
    }
    controls_.push_back(std::move(rec));
    changed();
    return result;
  };

  const auto req = classify_report_request(setup);
  if (!req) return finish(Outcome::Stalled);  // no other request is answered
  rec.is_report = true;
  rec.direction = req->direction;
  rec.form = req->form;
  const int offset = req->payload_offset();
  const bool set = req->direction == ReportDirection::Set;
  if (set) {
    state_.counters.sets++;
    rec.report.assign(data.begin(), data.end());
    // Parsed before the form is checked, so that the record of a refused report still shows its
    // command.
    if (data.size() >= size_t(offset + 8)) rec.command = parse_command(std::span<const uint8_t, 8>(&data[offset], 8));
  } else {
    state_.counters.gets++;
    // A Get is recorded with the command whose reply it collects, or with an empty command when no
    // reply is waiting.
    rec.command = reply_fresh_ ? reply_command_ : Command{};
  }
  // With one form configured the other stalls: an 8-byte request to a Long9 adapter compares false
  // with true.
  const bool form_answered = cfg_.form == ReportForm::Both || (req->form == 9) == (cfg_.form == ReportForm::Long9);
  const bool form_ok = form_answered &&
                       data.size() == size_t(req->form) && (!set || req->form == 8 || data[0] == 0x01);
  if (!form_ok) return finish(Outcome::Stalled);

  int reply_length = req->form;
  // Faults come after the form check, so refused reports do not count towards a plan, and before
  // execution, so a failed command changes no register. A failed Get leaves the reply waiting for
  // a retry.
  if (const ControlFaultPlan* fault = take_control_fault(rec)) {
    switch (fault->kind) {
      case ControlFault::Fail:
        result.status = UrbStatus::Error;
        return finish(Outcome::Failed);
      case ControlFault::Stall:
        return finish(Outcome::Stalled);
      case ControlFault::Timeout:
        result.status = UrbStatus::Hold;
        return finish(Outcome::Pending);
      case ControlFault::ShortReply:
        reply_length = std::clamp(fault->short_length, 0, req->form);
        break;
    }
  }

  result.status = UrbStatus::Ok;
  if (set) {
    std::array<uint8_t, 8> payload;
    std::copy_n(&data[offset], 8, payload.begin());
    execute(rec.command, payload);
    // A write makes an uncollected reply stale, though its bytes stay in reply_.
    reply_fresh_ = rec.command.is_read();
    if (reply_fresh_) {
      reply_ = payload;
      reply_command_ = rec.command;
    }
    result.actual_length = int(data.size());
  } else {
    // A Get without a fresh reply still completes, with the bytes of the last read; only the
    // counter tells them apart.
    if (!reply_fresh_) state_.counters.unpaired_gets++;
    // The id at index 0 stays for the 9-byte form; in the 8-byte form the payload starts there and
    // overwrites it.
    std::array<uint8_t, 9> report{0x01};
    std::copy(reply_.begin(), reply_.end(), report.begin() + offset);
    std::copy_n(report.begin(), reply_length, data.begin());
    rec.report.assign(report.begin(), report.begin() + reply_length);
    reply_fresh_ = false;
    result.actual_length = reply_length;
  }
  return finish(Outcome::Completed);
}

// With mu_ held: records the transfer (a held one gets its token) and announces it. The
// transfer is counted here, together with its record, so that a test that waits for a
// count finds the records of what it counted (a package is decoded outside the lock).
TransferResult EmulatedAdapter::finish_bulk(BulkRecord rec, TransferResult result) {
  Counters& n = state_.counters;
  n.bulk_transfers++;
  if (rec.length == 0) {
    n.zero_length_packets++;
  } else {
    n.packages++;
    n.bulk_bytes += rec.length;
  }
  if (rec.outcome == Outcome::Pending) {
    state_.held_transfers++;
    // The top bit tells held_transfer_ended to look among the bulk records: the fourth one, index
    // 3, gets token 0x8000000000000003.
    result.token = kBulkToken | bulks_.size();
  }
  rec.arrived = std::chrono::steady_clock::now();
  bulks_.push_back(std::move(rec));
  changed();
  return result;
}

// Works in three stages: under mu_ it numbers the transfer and applies halts and faults, without
// the lock it decodes and waits for the bus, and under mu_ again it draws and records.
TransferResult EmulatedAdapter::bulk_out(uint8_t endpoint, std::span<const uint8_t> data, BusTime& bus) {
  BulkRecord rec;
  rec.endpoint = endpoint;
  rec.length = data.size();
  TransferResult result{UrbStatus::Ok, int(data.size()), 0};
  PackageContext context;
  {
    std::lock_guard lock(mu_);
    // Numbered at the start but recorded at the end, so seq places a package among control
    // transfers that were answered while it was on the bus.
    rec.seq = next_seq_++;
    auto end = [&](Outcome outcome, UrbStatus status) {
      rec.outcome = outcome;
      result.status = status;
      return finish_bulk(std::move(rec), result);
    };
    if (state_.bulk_halted) return end(Outcome::Stalled, UrbStatus::Stall);  // until the halt is cleared
    if (!data.empty()) {
      if (const BulkFaultPlan* fault = take_bulk_fault()) {
        switch (fault->kind) {
          case BulkFault::Timeout: return end(Outcome::Pending, UrbStatus::Hold);
          case BulkFault::Fail: return end(Outcome::Failed, UrbStatus::Error);
          case BulkFault::Stall:
            state_.bulk_halted = true;
            return end(Outcome::Stalled, UrbStatus::Stall);
        }
      }
    }
    context = PackageContext{state_.video_out ? state_.video_out->width : 0,
                             state_.video_out ? state_.video_out->height : 0, chip().jpeg};
  }

  // Decoded while control transfers go on; drawn only once the bytes are all there.
  DecodedPackage d;
  if (!data.empty()) d = decode_package(data, context);
  // Waiting without mu_ lets control transfers be answered meanwhile, and the time spent decoding
  // overlaps the bus time.
  const BusEnd arrival = bus.wait_for_arrival();

  std::lock_guard lock(mu_);
  // A package that never fully arrived is recorded and counted but leaves the picture untouched.
  if (arrival != BusEnd::Arrived) {
    rec.outcome = arrival == BusEnd::Unplugged ? Outcome::Unplugged : Outcome::TimedOut;
    if (arrival == BusEnd::Discarded) state_.counters.timed_out++;
    return finish_bulk(std::move(rec), result);
  }
  if (data.empty()) return finish_bulk(std::move(rec), result);
  // The output changed while the package was on its way: it meets the new one.
  const int out_w = state_.video_out ? state_.video_out->width : 0;
  const int out_h = state_.video_out ? state_.video_out->height : 0;
  if (out_w != context.output_width || out_h != context.output_height) {
    context.output_width = out_w;
    context.output_height = out_h;
    // This second decode runs under mu_, so the output cannot change again before the package is
    // drawn.
    d = decode_package(data, context);
  }
  Counters& n = state_.counters;
  rec.kind = d.kind;
  rec.rect = d.rect;
  rec.error = std::move(d.error);
  // An error from the decoder takes precedence. A rejected package still succeeds for the host;
  // the reason appears only in its record.
  if (rec.error.empty() && !state_.transfer_started) rec.error = "package while the transfer is stopped";
  if (rec.error.empty()) {
    picture_.draw(d.rect, d.bgra);
    n.accepted++;
    (d.kind == PackageKind::Jpeg ? n.jpeg_packages : n.block_packages)++;
  } else {
    n.package_errors++;
  }
  return finish_bulk(std::move(rec), result);
}

void EmulatedAdapter::clear_halt(uint8_t endpoint) {
  std::lock_guard lock(mu_);
  state_.counters.clear_halts++;
  // Compares endpoint numbers without the direction bit 0x80; for another endpoint the request is
  // only counted.
  if ((endpoint & 0x7F) == (kPackageEndpoint & 0x7F)) state_.bulk_halted = false;
  changed();
}

// Replaces the Pending outcome of a held record once its transfer is cancelled or its device goes.
// The token leads back to the record, and only a discarded transfer counts as timed out.
void EmulatedAdapter::held_transfer_ended(uint64_t token, HeldEnd how) {
  std::lock_guard lock(mu_);
  const Outcome outcome = how == HeldEnd::Discarded ? Outcome::TimedOut : Outcome::Unplugged;
  const size_t index = size_t(token & ~kBulkToken);
  if (token & kBulkToken) {
    if (index < bulks_.size()) bulks_[index].outcome = outcome;
  } else if (index < controls_.size()) {
    controls_[index].outcome = outcome;
  }
  state_.held_transfers--;
  if (how == HeldEnd::Discarded) state_.counters.timed_out++;
  changed();
}

void EmulatedAdapter::host_changed(int open_handles, uint32_t claimed_interfaces) {
  std::lock_guard lock(mu_);
  // Copied into state_ so that conditions in wait_until can test handles and claims without asking
  // the node.
  state_.open_handles = open_handles;
  state_.claimed_interfaces = claimed_interfaces;
  changed();
}

}  // namespace emu
