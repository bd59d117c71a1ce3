// CGVirtualDisplay on the simulated machine's display model.
#include <CoreGraphics/CGVirtualDisplay.h>

#include "displays.h"

namespace {

simmac::DisplayPoint to_point(const CGPoint& p) { return {p.x, p.y}; }

// Copies what the descriptor fixes at creation. The hidpi flag is not part of it; applySettings
// fills that in later.
simmac::VirtualDisplayData descriptor_data(const CGVirtualDisplayDescriptor& d) {
  simmac::VirtualDisplayData data;
  data.queue = d.queue;
  data.name = d.name;
  data.serial = d.serialNum;
  data.vendor_id = d.vendorID;
  data.product_id = d.productID;
  data.width_mm = d.sizeInMillimeters.width;
  data.height_mm = d.sizeInMillimeters.height;
  data.max_pixels_wide = d.maxPixelsWide;
  data.max_pixels_high = d.maxPixelsHigh;
  data.white_point = to_point(d.whitePoint);
  data.red_primary = to_point(d.redPrimary);
  data.green_primary = to_point(d.greenPrimary);
  data.blue_primary = to_point(d.bluePrimary);
  return data;
}

}  // namespace

std::shared_ptr<CGVirtualDisplay> CGVirtualDisplay::initWithDescriptor(const CGVirtualDisplayDescriptor& descriptor) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  simmac::VirtualDisplayRecord record;
  record.data = descriptor_data(descriptor);
  // A refused attempt still goes into the history, but without taking an id.
  if (m.refusal == simmac::VirtualDisplayRefusal::kAtInit) {
    m.history.push_back(std::move(record));
    return nullptr;
  }
  record.id = m.fresh_id();
  m.history.push_back(std::move(record));
  // The record was moved from, so its id is read back from the history, where it is still the last
  // entry because the lock is held.
  return std::shared_ptr<CGVirtualDisplay>(new CGVirtualDisplay(m.history.back().id));
}

bool CGVirtualDisplay::applySettings(const CGVirtualDisplaySettings& settings) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  simmac::VirtualDisplayRecord* record = m.record(displayID_);
  if (!record || record->released) return false;  // history reset under a live object

  std::vector<simmac::DisplayMode> modes;
  // An empty list, or one mode with a zero side, makes the whole request unusable. The loop still
  // runs to its end so that the record gets the complete list.
  bool usable = !settings.modes.empty();
  for (const CGVirtualDisplayMode& mode : settings.modes) {
    modes.push_back({mode.width(), mode.height(), mode.refreshRate()});
    if (mode.width() == 0 || mode.height() == 0) usable = false;
  }
  // Stored before the refusal check, so the record shows the latest request even when it is turned
  // down. The display itself changes only after acceptance.
  record->data.hidpi = settings.hiDPI;
  record->modes = modes;
  if (!usable || m.refusal == simmac::VirtualDisplayRefusal::kAtApplySettings) {
    ++record->settings_refused;
    return false;
  }
  ++record->settings_accepted;

  // With hiDPI a point is two pixels wide and high: a 3840 x 2160 mode gives bounds of 1920 x
  // 1080.
  const double points_per_pixel = settings.hiDPI ? 0.5 : 1.0;
  simmac::DisplayState* shown = m.find(displayID_);
  // The display joins the list on the first accepted settings, not at creation. Later calls find
  // it there and keep its id and origin, replacing its modes, size and data.
  if (!shown) {
    simmac::DisplayState d;
    d.id = displayID_;
    d.kind = simmac::DisplayKind::kVirtual;
    d.image_format = simmac::kVirtualImageFormat;
    const simmac::DisplayPoint origin = m.next_extended_origin();
    d.bounds.x = origin.x;
    d.bounds.y = origin.y;
    m.list.push_back(std::move(d));
    shown = &m.list.back();
  }
  // Moving is fine here because the record took its own copy above. Entry 0 exists, since an empty
  // list was refused.
  shown->modes = std::move(modes);
  shown->current_mode = 0;
  shown->bounds.width = shown->modes[0].width * points_per_pixel;
  shown->bounds.height = shown->modes[0].height * points_per_pixel;
  shown->virtual_data = record->data;
  return true;
}

CGVirtualDisplay::~CGVirtualDisplay() {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  // The record is marked and kept, so the history outlives the object; applySettings checks the
  // mark. The erase is also reached when no settings were ever accepted and the display was never
  // listed.
  if (simmac::VirtualDisplayRecord* record = m.record(displayID_)) record->released = true;
  m.erase(displayID_);
}
