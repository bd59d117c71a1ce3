// What an emulated adapter records of its traffic, for assertions: every control transfer
// and every bulk transfer in arrival order, and counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "feature_report.h"
#include "package_decoder.h"

namespace emu {

enum class Outcome {
  Completed,  // the transfer completed normally
  Stalled,    // the adapter answered with a stall
  Failed,     // an injected transfer error
  Pending,    // held by an injected time-out; still in flight
  TimedOut,   // held, then given up by the host
  Unplugged,  // held, then cut by an unplug
};

const char* to_string(Outcome outcome);

struct ControlRecord {
  uint64_t seq = 0;  // position among all transfers of the adapter, control and bulk
  ControlSetup setup;
  bool is_report = false;  // a feature report of the register protocol (else stalled)
  ReportDirection direction = ReportDirection::Set;
  int form = 0;  // 8 or 9; 0 when not a report
  // The report bytes: for a SET as the host sent them, for a GET as the adapter returned
  // them (only the bytes actually returned).
  std::vector<uint8_t> report;
  // SET: the command the payload carries. GET: the command of the request it answers (kind
  // Unknown when no read request was waiting for it).
  Command command;
  Outcome outcome = Outcome::Completed;

  // The 8-byte payload (report without the report ID in the 9-byte form).
  std::vector<uint8_t> payload() const;
};

struct BulkRecord {
  uint64_t seq = 0;
  uint8_t endpoint = 0;
  size_t length = 0;  // bytes of the transfer; 0 for a zero-length packet
  PackageKind kind = PackageKind::Unknown;
  Rect rect;          // where the package drew
  std::string error;  // why the package was refused; empty when it was drawn (or is a ZLP)
  Outcome outcome = Outcome::Completed;
  // When the transfer reached the adapter (its bytes crossed the bus; a package also drawn,
  // when accepted): steady clock.
  std::chrono::steady_clock::time_point arrived{};
  bool zero_length() const { return length == 0; }
  bool accepted() const { return outcome == Outcome::Completed && length > 0 && error.empty(); }
};

struct Counters {
  int control_transfers = 0;  // every control transfer, reports or not
  int sets = 0;               // feature-report SETs, also failed ones
  int gets = 0;
  int stalls = 0;             // control transfers answered with a stall
  int failed_controls = 0;    // injected control errors
  int unpaired_gets = 0;      // GETs that no read request preceded
  int bulk_transfers = 0;     // every bulk OUT transfer, zero-length ones included
  int zero_length_packets = 0;
  int packages = 0;           // non-empty bulk transfers
  int accepted = 0;           // packages decoded and drawn
  int package_errors = 0;     // packages refused for their format or the adapter's state
  int jpeg_packages = 0;      // accepted JPEG packages
  int block_packages = 0;     // accepted block packages
  int clear_halts = 0;
  int timed_out = 0;          // held transfers given up by the host
  uint64_t bulk_bytes = 0;
};

}  // namespace emu
