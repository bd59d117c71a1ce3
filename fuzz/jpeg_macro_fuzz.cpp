// libFuzzer target: the JPEG index and splice over arbitrary slot and rectangle JPEGs.
//
// Input: a 16-byte head, then the slot's bytes, then the rectangle JPEG's bytes.
//   0..3    picture width and height in pixels (16-bit little-endian each)
//   4..11   rectangle left, top, right, bottom (signed 16-bit little-endian each)
//   12..15  slot length (32-bit little-endian, cut to the bytes that follow)
// Seeds are real frame and rectangle JPEGs of the adapter's encoder.
//
// Invariants (a broken one aborts, so the fuzzer reports it like a crash):
// - Init reads only inside the slot's length (it runs on an allocation of exactly that
//   length) and gives the same result and index on the slot's 4 MiB buffer; an index is
//   strictly increasing, starts past the headers and ends at the EOI.
// - A failed Merge leaves the slot (and the bytes after it) and the rectangle JPEG unchanged.
// - A successful Merge is at most the slot's capacity, padded to a multiple of 4, equal to
//   the splice written out plainly from both indexes, and indexable again.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/devdrv/JpegMacroTable.h"

namespace {

using devdrv::JpegMacroTable;
constexpr size_t kHead = 16;
constexpr size_t kCap = static_cast<size_t>(JpegMacroTable::kCapacity);
constexpr size_t kGuard = 64;  // bytes after the slot's JPEG checked on a failed merge

void check(bool ok) {
  if (!ok) std::abort();
}

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
int16_t s16(const uint8_t* p) { return static_cast<int16_t>(u16(p)); }

// Buffers of the slot size, made once (their contents are rewritten by every input).
struct Buffers {
  std::vector<uint8_t> slot = std::vector<uint8_t>(kCap + kGuard);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(kCap);
  std::vector<uint8_t> expected = std::vector<uint8_t>(kCap);
};
Buffers& buffers() {
  static Buffers b;
  return b;
}

void check_index(const JpegMacroTable& t, int32_t width, int32_t height) {
  const int32_t n = (width / 16) * (height / 8);
  const int32_t* table = t.GetTable();
  check(n >= 1 && n <= JpegMacroTable::kMaxMcus);
  check(table[0] >= 512 && table[n] == t.GetSize());
  for (int32_t k = 1; k <= n; ++k) check(table[k] > table[k - 1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // a failed index logs a line per marker
  buffers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHead) return 0;
  const int32_t width = u16(data), height = u16(data + 2);
  const Screen_Capture::ImageRect rect(s16(data + 4), s16(data + 6), s16(data + 8), s16(data + 10));
  size_t slot_len = static_cast<uint32_t>(data[12] | data[13] << 8 | data[14] << 16) |
                    static_cast<uint32_t>(data[15]) << 24;
  const uint8_t* body = data + kHead;
  const size_t body_len = size - kHead;
  if (slot_len > body_len) slot_len = body_len;
  if (slot_len > kCap) return 0;
  const uint8_t* rect_src = body + slot_len;
  const size_t rect_len = body_len - slot_len;

  // Init on an allocation of exactly the slot's length.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[slot_len]);
  std::memcpy(exact.get(), body, slot_len);
  auto exact_table = std::make_unique<JpegMacroTable>(exact.get(), static_cast<int32_t>(slot_len),
                                                      width, height);
  const int32_t init = exact_table->Init();
  check(init <= 0 && init >= -4);
  check(std::memcmp(exact.get(), body, slot_len) == 0);

  // The same on the slot buffer, with a guard pattern after the JPEG.
  Buffers& b = buffers();
  std::memcpy(b.slot.data(), body, slot_len);
  std::memset(b.slot.data() + slot_len, 0xA5, kGuard);
  auto table = std::make_unique<JpegMacroTable>(b.slot.data(), static_cast<int32_t>(slot_len),
                                                width, height);
  check(table->Init() == init);
  if (init != 0) return 0;
  check(table->GetSize() == exact_table->GetSize());
  check_index(*table, width, height);
  const int32_t n = (width / 16) * (height / 8);
  check(std::memcmp(table->GetTable(), exact_table->GetTable(), sizeof(int32_t) * (n + 1)) == 0);

  // The rectangle JPEG in an allocation of exactly its length; its own index, taken from a
  // copy, for the plain splice below.
  std::unique_ptr<uint8_t[]> rect_jpeg(new uint8_t[rect_len]);
  std::memcpy(rect_jpeg.get(), rect_src, rect_len);
  std::unique_ptr<uint8_t[]> rect_copy(new uint8_t[rect_len]);
  std::memcpy(rect_copy.get(), rect_src, rect_len);
  const int32_t rw = rect.right - rect.left, rh = rect.bottom - rect.top;
  auto rect_table = std::make_unique<JpegMacroTable>(
      rect_copy.get(), static_cast<int32_t>(rect_len > kCap ? 0 : rect_len), rw, rh);
  const bool rect_indexed = rect_len <= kCap && rw > 0 && rh > 0 && rect_table->Init() == 0;

  const int32_t merged = table->Merge(rect, rect_jpeg.get(), rect_len, b.scratch.data());
  check(merged <= 0 && merged >= -5);
  if (merged != 0) {
    check(std::memcmp(b.slot.data(), body, slot_len) == 0);
    for (size_t i = 0; i < kGuard; ++i) check(b.slot[slot_len + i] == 0xA5);
    check(std::memcmp(rect_jpeg.get(), rect_src, rect_len) == 0);
    return 0;
  }
  check(rect_indexed);
  const int32_t merged_size = table->GetSize();
  check(merged_size > 0 && static_cast<size_t>(merged_size) <= kCap && merged_size % 4 == 0);

  // The splice written out plainly: headers, then per MCU of the frame either its own
  // segment or the rectangle's (marker renumbered for its place), the last marker an EOI.
  const int32_t fcols = width / 16, rcols = rw / 16;
  const int32_t* f = table->GetTable();
  const int32_t* s = rect_table->GetTable();
  const uint8_t* old = body;
  size_t out = 0;
  std::memcpy(b.expected.data(), old, static_cast<size_t>(f[0]));
  out = static_cast<size_t>(f[0]);
  for (int32_t m = 0; m < n; ++m) {
    const int32_t row = m / fcols, col = m % fcols;
    const bool inside = row >= rect.top / 8 && row < rect.bottom / 8 && col >= rect.left / 16 &&
                        col < rect.right / 16;
    if (!inside) {
      std::memcpy(b.expected.data() + out, old + f[m], static_cast<size_t>(f[m + 1] - f[m]));
      out += static_cast<size_t>(f[m + 1] - f[m]);
      continue;
    }
    const int32_t k = (row - rect.top / 8) * rcols + (col - rect.left / 16);
    const size_t len = static_cast<size_t>(s[k + 1] - s[k]);
    check(out + len <= kCap);
    std::memcpy(b.expected.data() + out, rect_src + s[k], len);
    out += len;
    b.expected[out - 1] = static_cast<uint8_t>(m == n - 1 ? 0xD9 : 0xD0 + (m & 7));
  }
  check(out <= static_cast<size_t>(merged_size) && static_cast<size_t>(merged_size) - out < 4);
  while (out < static_cast<size_t>(merged_size)) b.expected[out++] = 0;
  check(std::memcmp(b.expected.data(), b.slot.data(), out) == 0);

  // The merged JPEG indexes again on the same grid.
  auto again = std::make_unique<JpegMacroTable>(b.slot.data(), merged_size, width, height);
  check(again->Init() == 0);
  check_index(*again, width, height);
  return 0;
}
