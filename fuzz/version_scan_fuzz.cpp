// libFuzzer target: the version scan over arbitrary executable bytes. Each input is scanned
// as it stands and once more behind a marker of its own, so that the version and build-time
// rules are reached on every input. The result must be valid UTF-8, Found must carry a
// version, and it must equal a plain byte-by-byte reading of the banner rules below; a
// broken invariant aborts, so the fuzzer reports it like a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "manager/helper_version_scan.h"

namespace {

using manager::VersionScan;
using manager::VersionScanOutcome;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string kMarker = "start kalvoscope ";
const std::string kBuildMarker = ", Build time ";

// True when `word` stands in `bytes` at `at` in full.
bool stands_at(const std::vector<uint8_t>& bytes, size_t at, const std::string& word) {
  if (at + word.size() > bytes.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (bytes[at + k] != static_cast<uint8_t>(word[k])) return false;
  }
  return true;
}

// Encodes any Unicode scalar value as UTF-8.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The rules read slowly: the first marker, the version up to NUL/LF/comma, the first build
// marker anywhere after the marker, the build time up to NUL/LF; each byte the character of
// the same value.
VersionScan reference_scan(const std::vector<uint8_t>& bytes) {
  size_t marker = bytes.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (stands_at(bytes, i, kMarker)) {
      marker = i;
      break;
    }
  }
  if (marker == bytes.size()) return {VersionScanOutcome::NoMarker, ""};

  const size_t start = marker + kMarker.size();
  std::string version;
  for (size_t i = start; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    if (b == 0x00 || b == 0x0A || b == 0x2C) break;
    put_utf8(version, b);
  }
  if (version.empty()) return {VersionScanOutcome::EmptyVersion, ""};

  std::string build_time;
  for (size_t i = start; i < bytes.size(); ++i) {
    if (!stands_at(bytes, i, kBuildMarker)) continue;
    for (size_t j = i + kBuildMarker.size(); j < bytes.size(); ++j) {
      const uint8_t b = bytes[j];
      if (b == 0x00 || b == 0x0A) break;
      put_utf8(build_time, b);
    }
    break;
  }
  if (build_time.empty()) return {VersionScanOutcome::Found, version};
  return {VersionScanOutcome::Found, version + " (" + build_time + ")"};
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t cp;
    if (b < 0x80) { len = 1; cp = b; }
    else if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void check_scan(const std::vector<uint8_t>& bytes) {
  const VersionScan got = manager::scan_version_bytes(bytes.data(), bytes.size());
  check(is_valid_utf8(got.text));
  check((got.outcome == VersionScanOutcome::Found) == !got.text.empty());
  const VersionScan want = reference_scan(bytes);
  check(got.outcome == want.outcome);
  check(got.text == want.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  check_scan(bytes);
  bytes.insert(bytes.begin(), kMarker.begin(), kMarker.end());
  check_scan(bytes);
  return 0;
}
