// The version text in the bytes of the service executable: "start kalvoscope ", the
// version up to the first NUL, line feed or comma (or the end), and the build time after
// the first ", Build time " that follows the marker, up to the first NUL or line feed (or
// the end). Bytes 0x80 to 0xFF stand for U+0080 to U+00FF. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace manager {

enum class VersionScanOutcome { Found, NoMarker, EmptyVersion };

struct VersionScan {
  VersionScanOutcome outcome;
  std::string text;  // UTF-8: the version, or the version and " (<build time>)"; Found only
};

VersionScan scan_version_bytes(const uint8_t* data, size_t size);

}  // namespace manager
