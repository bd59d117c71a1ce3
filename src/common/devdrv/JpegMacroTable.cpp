#include "common/devdrv/JpegMacroTable.h"

#include <cstring>
#include <memory>
#include <new>

#include "os_adapter/zt_log.h"

namespace devdrv {

namespace {

// The encoder's headers before the start of scan (JFIF, quantisation tables, frame header,
// Huffman tables, restart interval) are longer than this; the search for the start of scan
// begins here.
constexpr int32_t kScanSearchStart = 512;

bool is_marker_code(uint8_t code) { return code >= 0xD0 && code <= 0xDF; }

// Offset of the first 0xFF in data[from, end), or end.
int32_t find_ff(const uint8_t* data, int32_t from, int32_t end) {
  if (from >= end) return end;
  const void* hit = std::memchr(data + from, 0xFF, static_cast<size_t>(end - from));
  return hit ? static_cast<int32_t>(static_cast<const uint8_t*>(hit) - data) : end;
}

}  // namespace

void JpegMacroTable::move_back(uint8_t* p, int32_t len, int32_t d) {
  if (len > 0 && d != 0) std::memmove(p - d, p, static_cast<size_t>(len));
}

void JpegMacroTable::move_forward(uint8_t* p, int32_t len, int32_t d) {
  if (len > 0 && d != 0) std::memmove(p + d, p, static_cast<size_t>(len));
}

int32_t JpegMacroTable::Init() {
  indexed_ = false;
  const int32_t size = size_;
  // SOI, looking only at bytes inside the length.
  if (size >= 2 && (data_ == nullptr || data_[0] != 0xFF || data_[1] != 0xD8)) return kInitNoSoi;
  if (size < 4 || data_ == nullptr) return kInitNoEoi;

  // EOI within the last 4 bytes, only zero bytes after it.
  int32_t end = -1;
  for (int32_t i = size - 1; i >= size - 4; --i) {
    if (data_[i] == 0xD9 && i >= 1 && data_[i - 1] == 0xFF) {
      end = i + 1;
      break;
    }
    if (data_[i] != 0) return kInitNoEoi;
  }
  if (end < 0) return kInitNoEoi;
  size_ = end;

  const int32_t rows = height_ / 8, cols = width_ / 16;
  const int64_t n64 = static_cast<int64_t>(rows) * cols;
  if (rows <= 0 || cols <= 0 || n64 > kMaxMcus) return kInitMarkerCount;
  const int32_t n = static_cast<int32_t>(n64);

  // Start of scan: 0xFF 0xDA from kScanSearchStart on; a 0xFF followed by any other byte is
  // skipped together with that byte. The segment's length is in its low length byte.
  int32_t sos = -1;
  for (int32_t i = find_ff(data_, kScanSearchStart, end); i + 1 < end;
       i = find_ff(data_, i + 2, end)) {
    if (data_[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  }
  if (sos < 0 || sos + 3 >= end) return kInitMarkerCount;
  const int32_t scan = sos + 2 + data_[sos + 3];
  if (scan > end) return kInitMarkerCount;
  table_[0] = scan;

  // Markers: a 0xFF followed by 0xD0..0xDF; 0xFF 0x00 is entropy data. After each marker the
  // search resumes right at the offset just stored, so that every segment is read the same
  // way wherever it stands: a spliced JPEG then indexes into exactly the spliced segments.
  int32_t found = 0;
  int32_t i = find_ff(data_, scan, end);
  while (i + 1 < end) {
    const uint8_t code = data_[i + 1];
    if (is_marker_code(code)) {
      table_[++found] = i + 2;
      if (found == n) break;
      i = find_ff(data_, i + 2, end);
    } else {
      // 0x00 (stuffing) cannot start a marker; any other byte might be a 0xFF that does.
      i = find_ff(data_, code == 0x00 ? i + 2 : i + 1, end);
    }
  }
  if (found < n) return kInitMarkerCount;
  if (table_[n] == end) {
    indexed_ = true;
    return kOk;
  }

  LOG_ERROR("rows %d, cols %d, size %d != %d", rows, cols, table_[n], end);
  for (int32_t k = 1; k <= n; ++k) {
    const uint8_t code = data_[table_[k] - 1];
    if (code != 0xD0 + ((k - 1) % 8)) LOG_ERROR("i %d, data 0x%02x ", k, static_cast<int>(code));
  }
  return kInitMarkerEnd;
}

int32_t JpegMacroTable::Merge(const Screen_Capture::ImageRect& rect, uint8_t* rect_jpeg,
                              size_t rect_size, uint8_t* scratch) {
  const int32_t fcols = width_ / 16, frows = height_ / 8;
  if (!indexed_ || rect_jpeg == nullptr || scratch == nullptr) return kMergeBadRect;
  const bool on_grid = rect.left % 16 == 0 && rect.right % 16 == 0 && rect.top % 8 == 0 &&
                       rect.bottom % 8 == 0;
  const bool inside = rect.left >= 0 && rect.top >= 0 && rect.left < rect.right &&
                      rect.top < rect.bottom && rect.right <= fcols * 16 &&
                      rect.bottom <= frows * 8;
  if (!on_grid || !inside) return kMergeBadRect;
  const int32_t rw = rect.right - rect.left, rh = rect.bottom - rect.top;
  const int32_t r0 = rect.top / 8, c0 = rect.left / 16, rrows = rh / 8, rcols = rw / 16;
  const bool contiguous = rcols == fcols || rrows == 1;
  if (!contiguous && rrows > kMaxPartialRows) return kMergeBadRect;

  // The rectangle JPEG's object lives in the scratch buffer until the segments are copied.
  if (rect_size > static_cast<size_t>(kCapacity)) return kMergeRectNotIndexed;
  void* place = scratch;
  size_t space = static_cast<size_t>(kCapacity);
  if (std::align(alignof(JpegMacroTable), sizeof(JpegMacroTable), place, space) == nullptr) {
    return kMergeBadRect;
  }
  auto* rect_table = new (place) JpegMacroTable(rect_jpeg, static_cast<int32_t>(rect_size), rw, rh);
  if (rect_table->Init() != kOk) return kMergeRectNotIndexed;
  const int32_t* s = rect_table->table_;
  const int32_t s_count = rrows * rcols;

  // F's index of the rectangle's top-left MCU and the index just after its bottom-right MCU.
  const int32_t first = r0 * fcols + c0;
  const int32_t last = first + (rrows - 1) * fcols + rcols;
  const int32_t* f = table_;
  auto row_start = [&](int32_t i) { return f[(r0 + i) * fcols + c0]; };
  auto row_end = [&](int32_t i) { return f[(r0 + i) * fcols + c0 + rcols]; };

  int64_t old_bytes = 0;
  if (contiguous) {
    old_bytes = f[last] - f[first];
  } else {
    for (int32_t i = 0; i < rrows; ++i) old_bytes += row_end(i) - row_start(i);
  }
  const int64_t new_bytes = s[s_count] - s[0];
  const int64_t new_size = size_ + new_bytes - old_bytes;
  if (new_size > kCapacity) return kMergeTooLarge;

  int32_t gap = 0;  // bytes from the end of the first rectangle row to the start of the last
  if (!contiguous) {
    const int64_t g = static_cast<int64_t>(row_start(rrows - 1)) - row_end(0);
    if (g < 0 || g > kCapacity) return kMergeBadSpan;
    gap = static_cast<int32_t>(g);
  }

  const int32_t tail = size_ - f[last];
  // The byte that will end the result: the frame's EOI after the tail, else the rectangle's
  // final marker (renumbered below, and turned into an EOI as the frame's last MCU's marker).
  const uint8_t final_byte = tail > 0 ? data_[size_ - 1] : rect_jpeg[s[s_count] - 1];
  if (final_byte != 0xD9 && !(tail == 0 && is_marker_code(final_byte))) return kMergeNoFinalMarker;

  // Offsets of the rectangle JPEG's rows; the scratch buffer is reused for the frame's bytes
  // between the rows, which ends the rectangle object's life.
  int32_t s_rows[kMaxPartialRows + 1];
  if (!contiguous) {
    for (int32_t j = 0; j <= rrows; ++j) s_rows[j] = s[j * rcols];
  }
  const int32_t s_begin = s[0];

  // Nothing has changed so far. Renumber the rectangle's markers for their place in F.
  for (int32_t j = 0, k = 1; j < rrows; ++j) {
    const int32_t row_base = (r0 + j) * fcols + c0;
    for (int32_t c = 0; c < rcols; ++c, ++k) {
      rect_jpeg[s[k] - 1] = static_cast<uint8_t>(0xD0 + ((row_base + c) & 7));
    }
  }
  rect_table->~JpegMacroTable();
  rect_table = nullptr;
  s = nullptr;

  const int32_t delta = static_cast<int32_t>(new_bytes - old_bytes);
  if (delta > 0 && tail > 0) move_forward(data_ + f[last], tail, delta);

  if (!contiguous) {
    const int32_t gap_begin = row_end(0);
    std::memcpy(scratch, data_ + gap_begin, static_cast<size_t>(gap));
    uint8_t* out = data_ + row_start(0);
    for (int32_t i = 0; i < rrows; ++i) {
      const int32_t row_bytes = s_rows[i + 1] - s_rows[i];
      std::memcpy(out, rect_jpeg + s_rows[i], static_cast<size_t>(row_bytes));
      out += row_bytes;
      if (i + 1 == rrows) break;
      const int32_t between = row_start(i + 1) - row_end(i);
      std::memcpy(out, scratch + (row_end(i) - gap_begin), static_cast<size_t>(between));
      out += between;
    }
  } else {
    std::memcpy(data_ + f[first], rect_jpeg + s_begin, static_cast<size_t>(new_bytes));
  }

  if (delta < 0 && tail > 0) move_back(data_ + f[last], tail, -delta);
  size_ = static_cast<int32_t>(new_size);
  if (data_[size_ - 1] != 0xD9) data_[size_ - 1] = 0xD9;  // the frame's last MCU was replaced
  while (size_ % 4 != 0) data_[size_++] = 0;
  indexed_ = false;  // the table describes the JPEG before the merge
  return kOk;
}

}  // namespace devdrv
