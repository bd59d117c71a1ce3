// The version text in the service executable's bytes (see helper_version_scan.h).
#include "manager/helper_version_scan.h"

#include <algorithm>
#include <string_view>

namespace manager {
namespace {

constexpr std::string_view kMarker = "start kalvoscope ";
constexpr std::string_view kBuildMarker = ", Build time ";

// Position of the first `needle` in [from, size), or size when there is none.
size_t find(const uint8_t* data, size_t size, size_t from, std::string_view needle) {
  const auto* begin = data + from;
  const auto* end = data + size;
  const auto* at = std::search(begin, end, needle.begin(), needle.end(),
                               [](uint8_t byte, char c) { return byte == static_cast<uint8_t>(c); });
  return static_cast<size_t>(at - data);
}

// The bytes from `from` up to the first stop byte (or the end) as UTF-8 text.
std::string take(const uint8_t* data, size_t size, size_t from, bool comma_stops) {
  std::string text;
  for (size_t i = from; i < size; ++i) {
    const uint8_t byte = data[i];
    if (byte == 0x00 || byte == 0x0A || (comma_stops && byte == 0x2C)) break;
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {  // U+0080 to U+00FF: two bytes
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

}  // namespace

VersionScan scan_version_bytes(const uint8_t* data, size_t size) {
  if (!data || size < kMarker.size()) return {VersionScanOutcome::NoMarker, {}};
  const size_t marker = find(data, size, 0, kMarker);
  if (marker == size) return {VersionScanOutcome::NoMarker, {}};
  const size_t after = marker + kMarker.size();
  std::string version = take(data, size, after, /*comma_stops=*/true);
  if (version.empty()) return {VersionScanOutcome::EmptyVersion, {}};
  const size_t build = find(data, size, after, kBuildMarker);
  if (build != size) {
    const std::string time = take(data, size, build + kBuildMarker.size(), /*comma_stops=*/false);
    if (!time.empty()) version += " (" + time + ")";
  }
  return {VersionScanOutcome::Found, version};
}

}  // namespace manager
