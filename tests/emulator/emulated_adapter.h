// One emulated USB display adapter: its chip (kind, report form, XDATA, SFR and flash
// memories with the records the driver reads), its monitor, its device functions with their
// busy bytes, and its decoder of picture packages into the monitor's picture. It records
// every transfer and injects faults on request.
//
// Threads: control transfers arrive on umockdev's worker thread, bulk transfers on the
// device node's transfer thread (through UsbfsDevice); tests configure, inspect and wait from
// their own threads. One mutex guards everything; every change is announced on one
// condition variable, on which the waiting helpers block. A package is decoded without the
// mutex, so that control transfers are answered while a large picture is decoded.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chip_profile.h"
#include "picture.h"
#include "records.h"
#include "transcript.h"
#include "usbfs_device.h"

namespace emu {

enum class ReportForm {
  Short8,  // answers the 8-byte form
  Long9,   // answers only the 9-byte form; 8-byte reports stall, as on a real adapter
  Both,    // answers either form, each read in the form it was asked in
};

enum class UsbSpeed { High, Super };

// Reads of a busy byte that still see it set: never cleared.
constexpr int kBusyForever = -1;

struct AdapterConfig {
  Chip chip = Chip::N2;
  ReportForm form = ReportForm::Short8;
  UsbSpeed speed = UsbSpeed::High;
  uint16_t product_id = 0;       // 0: the chip's product id of the build settings
  uint16_t id_address = 0xFF00;  // where the identification bytes are (0xFF00 or 0xF000)
  std::optional<std::array<uint8_t, 3>> id_bytes{};  // other bytes than the chip's own
  uint8_t video_port = 2;        // XDATA 0x31
  uint8_t sdram_type = 2;        // XDATA 0x30
  bool monitor = true;           // a monitor is connected at plug-in
  std::vector<uint8_t> edid{};   // its EDID; empty: a 1920 x 1080 monitor
  int rotation = 0;              // status bits 1-2
  bool usb2_1080p = false;       // status bit 6
  std::optional<VersionRecord> version = VersionRecord{};
  std::optional<CustomTimingRecord> custom_timing{};  // written at the chip's flash address
  std::optional<uint8_t> config_byte{};  // encoder configuration (JPEG chips)
  bool config_check_ok = true;         // its check byte matches
  bool edid_filter_off = false;        // the EDID filter bytes switch the filter off
  uint8_t clone_code = 0x00;           // XDATA 0xDFFC
  bool limited_range = true;           // the colour-range bit starts set
  int busy_reads = 0;                  // reads of a busy byte that still see it set
  std::optional<BusProfile> bus{};     // the rate of its bulk transfers; none: the bus's own
};

enum class ControlFault {
  Fail,        // the transfer fails (LIBUSB_ERROR_IO); nothing reaches the chip
  Stall,       // the adapter stalls (LIBUSB_ERROR_PIPE); nothing reaches the chip
  Timeout,     // the transfer never completes until the host gives up
  ShortReply,  // a GET returns only `short_length` bytes
};

struct ControlFaultPlan {
  ControlFault kind = ControlFault::Fail;
  int after = 0;            // matching transfers that still pass before the first fault
  bool persistent = false;  // every matching transfer after that one faults too
  int short_length = 4;
  // Which transfers count, seen with the setup, direction, form, report and command filled
  // in. Empty: every report transfer in the adapter's form (for ShortReply: every GET).
  std::function<bool(const ControlRecord&)> match{};
};

enum class BulkFault {
  Timeout,  // held until the host gives up (or the adapter is unplugged); not drawn
  Fail,     // the transfer fails (LIBUSB_ERROR_IO); not drawn
  Stall,    // the endpoint halts (LIBUSB_ERROR_PIPE) until the host clears the halt
};

// Counted among non-empty packages; zero-length packets never fault.
struct BulkFaultPlan {
  BulkFault kind = BulkFault::Timeout;
  int after = 0;
  bool persistent = false;
};

struct VideoIn {
  int width = 0, height = 0;
  uint8_t colour = 0, extra = 0;
  bool operator==(const VideoIn&) const = default;
};

struct VideoOut {
  uint8_t vic = 0;  // 0: the timing uploaded at 0x7F0C, latched into `timing`
  uint8_t colour = 0;
  int width = 0, height = 0;
  std::optional<WireTiming> timing{};
};

struct FunctionCall {
  uint8_t function = 0;
  std::array<uint8_t, 6> args{};
};

// The adapter as the chip keeps it. Everything the driver sets is here; the booleans that
// stem from registers are derived from the memory after every access.
struct AdapterState {
  bool plugged = false;
  int open_handles = 0;             // as of the latest ioctl; see EmulatedAdapter::open_handles
  uint32_t claimed_interfaces = 0;  // bit n: interface n
  bool powered = false;
  std::optional<VideoIn> video_in;
  std::optional<VideoOut> video_out;
  std::optional<uint8_t> transfer_mode;
  bool transfer_started = false;
  bool video_on = false;
  bool screen_on = false;       // the chip's screen switch; chips without one are always on
  bool limited_range = false;   // the colour-range bit
  bool flash_readable = false;  // the flash is prepared for reading
  bool monitor_present = false; // status bit 0
  bool bulk_halted = false;
  int held_transfers = 0;
  std::vector<uint8_t> heartbeat_writes;  // host writes to the heartbeat register
  std::vector<uint8_t> clone_writes;      // host writes to the clone register 0xDFFD
  std::vector<FunctionCall> functions;    // device functions in arrival order
  Counters counters;
};

class EmulatedAdapter : public UsbFunction {
 public:
  EmulatedAdapter(const AdapterConfig& config, uint8_t bus, uint8_t devnum);

  const AdapterConfig& config() const { return cfg_; }
  const ChipProfile& chip() const { return profile(cfg_.chip); }
  uint8_t bus_number() const { return bus_; }
  uint8_t device_address() const { return devnum_; }
  uint16_t vendor_id() const;
  uint16_t product_id() const;

  // ---- the monitor ----
  void plug_monitor(const std::vector<uint8_t>& edid);  // at most 512 bytes are kept
  void unplug_monitor();  // status bit 0 cleared, the EDID area zeroed
  void set_rotation(int rotation);
  void set_usb2_1080p(bool on);

  // ---- the chip's memories; the test's own accesses are not recorded ----
  std::vector<uint8_t> read_xdata(uint16_t address, size_t length) const;
  void write_xdata(uint16_t address, std::span<const uint8_t> bytes);
  uint8_t read_sfr(uint8_t reg) const;
  void write_sfr(uint8_t reg, uint8_t value);
  std::vector<uint8_t> read_flash(uint32_t address, size_t length) const;  // erased: 0xFF
  void write_flash(uint32_t address, std::span<const uint8_t> bytes);

  // ---- busy bytes of the device functions ----
  void set_busy_reads(int reads);                    // every function
  void set_busy_reads(uint8_t function, int reads);  // one function
  void release_busy();                               // clears every busy byte now

  // ---- faults ----
  void add_control_fault(ControlFaultPlan plan);
  void add_bulk_fault(BulkFaultPlan plan);
  void clear_faults();

  // ---- observation ----
  AdapterState state() const;
  std::vector<ControlRecord> controls() const;
  std::vector<BulkRecord> bulks() const;
  Picture picture() const;
  bool write_png(const std::string& path) const;
  // Handles open on the device node now (a closed one is dropped as soon as the node's
  // watcher sees its connection hang up, and at the latest when asked here).
  int open_handles();
  // Waits until `count` handles are open; polls every 2 ms.
  bool wait_for_open_handles(int count, std::chrono::milliseconds timeout);
  // Reaps that found no completed URB; low while libusb's event loop is idle.
  int empty_reaps();
  // Handles found dead by their socket (their process died in the middle of a request).
  int vanished_handles();

  struct View {
    const AdapterState& state;
    const std::vector<ControlRecord>& controls;
    const std::vector<BulkRecord>& bulks;
    const Picture& picture;
  };
  // Blocks until `condition` holds or the time-out passes; returns whether it holds. The
  // condition is tested at every change with the adapter's lock held: it reads the view
  // and must not call the adapter.
  bool wait_until(const std::function<bool(const View&)>& condition,
                  std::chrono::milliseconds timeout) const;
  bool wait_for_packages(int count, std::chrono::milliseconds timeout) const;
  bool wait_for_control_transfers(int count, std::chrono::milliseconds timeout) const;
  bool wait_for_held_transfer(std::chrono::milliseconds timeout) const;

  // ---- UsbFunction (umockdev's worker thread) ----
  TransferResult control(const ControlSetup& setup, std::span<uint8_t> data) override;
  TransferResult bulk_out(uint8_t endpoint, std::span<const uint8_t> data, BusTime& bus) override;
  void clear_halt(uint8_t endpoint) override;
  void held_transfer_ended(uint64_t token, HeldEnd how) override;
  void host_changed(int open_handles, uint32_t claimed_interfaces) override;

 private:
  friend class AdapterBus;
  struct ActiveControlFault {
    ControlFaultPlan plan;
    int seen = 0;
    bool spent = false;
  };
  struct ActiveBulkFault {
    BulkFaultPlan plan;
    int seen = 0;
    bool spent = false;
  };

  void attach(UsbfsDevice* node);  // by the bus; the node outlives this adapter's use
  void set_plugged(bool plugged);

  // All below run with mu_ held.
  void load_memory();
  void put_xdata(uint16_t address, std::span<const uint8_t> bytes);
  void place_monitor(const std::vector<uint8_t>& edid);
  const ControlFaultPlan* take_control_fault(const ControlRecord& rec);
  const BulkFaultPlan* take_bulk_fault();
  void execute(const Command& c, std::array<uint8_t, 8>& reply);
  void run_function(uint8_t function, const std::array<uint8_t, 6>& args);
  void power_off();
  uint8_t host_read_xdata(uint16_t address, bool polls_busy);
  void host_write_xdata(uint16_t address, uint8_t value);
  uint8_t flash_byte(uint32_t address) const;
  void store_flash(uint32_t address, std::span<const uint8_t> bytes);
  void refresh_derived();
  void changed();
  TransferResult finish_bulk(BulkRecord rec, TransferResult result);

  const AdapterConfig cfg_;
  const uint8_t bus_, devnum_;
  UsbfsDevice* node_ = nullptr;  // owned by the bus, which outlives every use from here

  mutable std::mutex mu_;
  mutable std::condition_variable changed_cv_;
  std::vector<uint8_t> xdata_;
  std::array<uint8_t, 256> sfr_{};
  std::map<uint32_t, std::array<uint8_t, 4096>> flash_;  // 4 KiB pages, sparse
  bool flash_unlocked_ = false;  // the flash access request (0xF4) was received
  std::map<uint16_t, int> busy_;  // busy byte -> reads that still see it set
  std::map<uint8_t, int> busy_reads_;
  int default_busy_reads_ = 0;
  std::array<uint8_t, 8> reply_{};  // payload of the latest read's reply
  bool reply_fresh_ = false;
  Command reply_command_;
  std::vector<ActiveControlFault> control_faults_;
  std::vector<ActiveBulkFault> bulk_faults_;
  AdapterState state_;
  std::vector<ControlRecord> controls_;
  std::vector<BulkRecord> bulks_;
  Picture picture_;
  uint64_t next_seq_ = 0;
};

}  // namespace emu
