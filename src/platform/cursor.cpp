// The simulated machine's cursor: its position through CoreGraphics events, its picture
// through AppKit, and the ImageIO decoding of that picture.
#include <AppKit/AppKit.h>
#include <CoreGraphics/CoreGraphics.h>
#include <ImageIO/ImageIO.h>

#include <cstring>
#include <limits>

#include "cgimage.h"
#include "displays.h"

namespace {

// The stand-in's own "TIFF" encoding: an 8-byte tag, width and height as little-endian
// uint32, then the pixels, B, G, R, A, rows packed. Only CGImageSourceCreateWithData reads it.
constexpr char kTag[8] = {'S', 'I', 'M', 'I', 'M', 'G', '0', '1'};
// The 8-byte tag plus two 4-byte sizes; the pixels start at this offset.
constexpr size_t kHeader = 16;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  // Lowest byte first, whatever the machine's byte order: 258 is written as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The top byte is made unsigned before the shift, because 128 or more shifted by 24 does not fit
// in a signed int.
uint32_t get_u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Writes the pixels without checking them. set_cursor_image lets in only pictures whose byte count
// matches their size, which is what the decoder requires.
std::vector<uint8_t> encode(const simmac::Picture& picture) {
  std::vector<uint8_t> out(kTag, kTag + sizeof kTag);
  put_u32(out, picture.width);
  put_u32(out, picture.height);
  out.insert(out.end(), picture.bgra.begin(), picture.bgra.end());
  return out;
}

// What a picture that ImageIO cannot read looks like: a TIFF header and nothing after it.
std::vector<uint8_t> unreadable() { return {'I', 'I', 42, 0, 8, 0, 0, 0}; }

// Runs `read` on the screen with the model locked. The result comes back by value, so a caller
// holds no reference into the screen once the lock is gone.
template <typename Read>
auto with_cursor(Read read) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  return read(m.screen);
}

}  // namespace

CGEventRef CGEventCreate(CGEventSourceRef) {
  auto* event = new CGEvent();
  const simmac::DisplayPoint at = with_cursor([](simmac::ScreenState& s) { return s.cursor_now(); });
  // The location is fixed when the event is made; later cursor movement does not change it.
  event->location = {at.x, at.y};
  return event;
}

CGPoint CGEventGetLocation(CGEventRef event) { return event ? event->location : CGPoint{}; }

// Returns a snapshot: picture and hot spot are copied under one lock, so they belong together, and
// later changes do not reach a cursor already handed out.
std::shared_ptr<NSCursor> NSCursor::currentSystemCursor() {
  return with_cursor([](simmac::ScreenState& s) -> std::shared_ptr<NSCursor> {
    const simmac::CursorState& c = s.cursor;
    if (!c.present) return nullptr;
    // The unreadable form lacks the tag, so CGImageSourceCreateWithData returns null for it.
    auto tiff = new __CFData(c.unreadable ? unreadable() : encode(c.picture));
    return std::make_shared<NSCursor>(std::make_unique<NSImage>(tiff), NSPoint{c.hot_spot.x, c.hot_spot.y});
  });
}

CGImageSourceRef CGImageSourceCreateWithData(CFDataRef data, CFDictionaryRef) {
  const size_t length = static_cast<size_t>(CFDataGetLength(data));
  const uint8_t* bytes = CFDataGetBytePtr(data);
  // The length test comes before the tag and sizes are read, so short data is never read past its
  // end. Null data arrives here as a null pointer.
  if (!bytes || length < kHeader || std::memcmp(bytes, kTag, sizeof kTag) != 0) return nullptr;
  const uint32_t width = get_u32(bytes + 8);
  // A 2 x 3 picture has 24 pixel bytes: 24 / 4 / 2 = 3 matches the height and 24 % 8 leaves
  // nothing. With one byte more, the remainder is 1 and the data is refused.
  const uint32_t height = get_u32(bytes + 12);
  // The pixel count must match exactly; the product cannot overflow 64 bits.
  if (width == 0 || height == 0 || (length - kHeader) / 4 / width != height || (length - kHeader) % (4ull * width))
    return nullptr;
  auto* source = new CGImageSource();
  source->width = width;
  source->height = height;
  // The pixels are copied, so the source does not depend on the data object afterwards.
  source->pixels.assign(bytes + kHeader, bytes + length);
  return source;
}

CGImageRef CGImageSourceCreateImageAtIndex(CGImageSourceRef source, size_t index, CFDictionaryRef) {
  if (!source || index != 0) return nullptr;
  // The format is the one set at the time of this call, not when the cursor was fetched. The lock
  // is released before the image is built.
  const simmac::ImageFormat format = with_cursor([](simmac::ScreenState& s) { return s.cursor.format; });
  return simmac::new_image(simmac::Picture{source->width, source->height, source->pixels}, format);
}

namespace simmac {

void set_cursor_position(double x, double y) {
  with_cursor([&](ScreenState& s) {
    s.cursor.position = {x, y};
    // Placing the cursor also ends its animation, under the same lock, so no reader sees the new
    // position with the animation still on.
    s.cursor.animated = false;
    return 0;
  });
}

DisplayPoint cursor_position() {
  return with_cursor([](ScreenState& s) { return s.cursor_now(); });
}

void set_cursor_animated(bool animated) {
  with_cursor([&](ScreenState& s) {
    if (s.cursor.animated && !animated) s.cursor.position = s.cursor_now();  // stop where it is
    // Changed only after the position has been read from the running animation.
    s.cursor.animated = animated;
    return 0;
  });
}

bool set_cursor_image(const Picture& picture, DisplayPoint hot_spot) {
  // Checked before anything is stored, so a refused picture leaves the old one in place. The
  // product is computed in size_t, since two 32-bit sides could overflow.
  if (picture.width == 0 || picture.height == 0 ||
      picture.bgra.size() != static_cast<size_t>(picture.width) * picture.height * 4)
    return false;
  return with_cursor([&](ScreenState& s) {
    s.cursor.picture = picture;
    s.cursor.hot_spot = hot_spot;
    return true;
  });
}

void set_cursor_present(bool present) {
  with_cursor([&](ScreenState& s) {
    // Picture, hot spot and position are kept, so showing the cursor again brings back the same
    // one.
    s.cursor.present = present;
    return 0;
  });
}

bool set_cursor_image_format(const ImageFormat& format) {
  // new_image accepts only supported formats, so others are turned away before they can reach
  // CGImageSourceCreateImageAtIndex.
  if (!image_format_supported(format)) return false;
  return with_cursor([&](ScreenState& s) {
    s.cursor.format = format;
    return true;
  });
}

void set_cursor_image_unreadable(bool unreadable) {
  with_cursor([&](ScreenState& s) {
    // The stored picture stays intact: only what currentSystemCursor encodes changes, and
    // compose_frame still draws the cursor.
    s.cursor.unreadable = unreadable;
    return 0;
  });
}

}  // namespace simmac
