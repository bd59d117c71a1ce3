// The version scan of the service executable: finds the banner that MacKalvoscope carries
// as one NUL-terminated text ("start kalvoscope <version>, Build time <time>") in the
// executable's bytes and turns it into the text the manager app publishes.
//
// Pure and thread-agnostic: touches only its arguments, allocates only the result, runs in
// time linear in `size`. HelperMonitor::scanHelperVersion reads the file, calls this on its
// global-queue work item and queues the outcome to the main queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace manager {

enum class VersionScanOutcome {
  Found,         // `text` is the version, or "version (build time)"
  NoMarker,      // "start kalvoscope " does not occur; `text` is empty
  EmptyVersion,  // the marker is followed at once by NUL, LF, comma or the end; `text` empty
};

struct VersionScan {
  VersionScanOutcome outcome;
  std::string text;  // UTF-8; every input byte b became the character U+00bb
};

// `data` may be null when `size` is 0. No length limit on either part of the banner.
VersionScan scan_version_bytes(const uint8_t* data, size_t size);

}  // namespace manager
