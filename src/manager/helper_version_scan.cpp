#include "manager/helper_version_scan.h"

#include <string.h>  // memmem (glibc and Darwin): linear-time substring search

#include <string_view>

namespace manager {
namespace {

constexpr std::string_view kMarker = "start kalvoscope ";    // 17 bytes, ends in a blank
constexpr std::string_view kBuildMarker = ", Build time ";   // 13 bytes

// First occurrence of `needle` in [from, end), or null.
const uint8_t* find(const uint8_t* from, const uint8_t* end, std::string_view needle) {
  if (static_cast<size_t>(end - from) < needle.size()) return nullptr;
  return static_cast<const uint8_t*>(memmem(from, static_cast<size_t>(end - from), needle.data(), needle.size()));
}

// Appends [from, to) to `out`, each byte as the character of the same scalar value:
// 0x00..0x7F as themselves, 0x80..0xFF as two UTF-8 bytes (U+0080..U+00FF).
void append_latin1(std::string& out, const uint8_t* from, const uint8_t* to) {
  for (const uint8_t* p = from; p != to; ++p) {
    const uint8_t b = *p;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
}

const uint8_t* version_end(const uint8_t* from, const uint8_t* end) {
  const uint8_t* p = from;
  while (p != end && *p != 0x00 && *p != 0x0A && *p != 0x2C) ++p;
  return p;
}

// The build time keeps its commas: only NUL, LF or the end stop it.
const uint8_t* build_time_end(const uint8_t* from, const uint8_t* end) {
  const uint8_t* p = from;
  while (p != end && *p != 0x00 && *p != 0x0A) ++p;
  return p;
}

}  // namespace

VersionScan scan_version_bytes(const uint8_t* data, size_t size) {
  if (size == 0) return {VersionScanOutcome::NoMarker, {}};
  const uint8_t* const end = data + size;
  const uint8_t* marker = find(data, end, kMarker);
  if (!marker) return {VersionScanOutcome::NoMarker, {}};

  const uint8_t* const after_marker = marker + kMarker.size();
  const uint8_t* const version_stop = version_end(after_marker, end);
  if (version_stop == after_marker) return {VersionScanOutcome::EmptyVersion, {}};

  VersionScan result{VersionScanOutcome::Found, {}};
  append_latin1(result.text, after_marker, version_stop);

  // Searched from the marker's end, not the version's: a version cut short by NUL or LF
  // still takes the build time that follows later.
  if (const uint8_t* build = find(after_marker, end, kBuildMarker)) {
    const uint8_t* const time_begin = build + kBuildMarker.size();
    const uint8_t* const time_stop = build_time_end(time_begin, end);
    if (time_stop != time_begin) {
      result.text += " (";
      append_latin1(result.text, time_begin, time_stop);
      result.text += ')';
    }
  }
  return result;
}

}  // namespace manager
