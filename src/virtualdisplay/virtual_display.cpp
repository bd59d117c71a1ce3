/*
 * Turns a DisplayParams into a live macOS virtual display and keeps it alive by holding its shared
 * pointer in g_display_map under the id the system gave it. AddDisplay builds through
 * CreateVirtualDisplay and stores the result; RemoveDisplay and RemoveAllDisplays just drop map
 * entries, which releases the displays. None of these functions locks, so callers must hold
 * g_display_lock around them; the destructor takes it for the last emptying.
 */
#include "virtualdisplay/virtual_display.h"

#include <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>

#include <mutex>
#include <string>

#include "os_adapter/display_lock.h"

namespace display::test {

// Defined before `util`, so the map outlives the destructor that empties it.
std::map<uint32_t, std::shared_ptr<CGVirtualDisplay>> g_display_map;
VirtualDisplayMacUtil util;

std::shared_ptr<CGVirtualDisplay> CreateVirtualDisplay(const DisplayParams& params, const char* name) {
  CGVirtualDisplaySettings settings;
  settings.hiDPI = false;

  CGVirtualDisplayDescriptor descriptor;
  descriptor.queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0);
  descriptor.name = name ? name : "";
  descriptor.whitePoint = CGPoint{params.white_x, params.white_y};
  descriptor.bluePrimary = CGPoint{params.blue_x, params.blue_y};
  descriptor.greenPrimary = CGPoint{params.green_x, params.green_y};
  descriptor.redPrimary = CGPoint{params.red_x, params.red_y};
  descriptor.maxPixelsHigh = static_cast<unsigned int>(params.max_height);
  descriptor.maxPixelsWide = static_cast<unsigned int>(params.max_width);
  // Centimetres to millimetres: a physical_width of 60 becomes 600.0.
  descriptor.sizeInMillimeters = CGSize{params.physical_width * 10.0, params.physical_height * 10.0};
  descriptor.serialNum = params.serial;
  descriptor.productID = params.product_id;
  descriptor.vendorID = params.vendor_id;

  // The loop below indexes `modes` for a positive count, so a null list is refused before a
  // display exists. A count of zero or less passes and leaves the mode list empty.
  if (params.count > 0 && !params.modes) return nullptr;
  std::shared_ptr<CGVirtualDisplay> created = CGVirtualDisplay::initWithDescriptor(descriptor);
  if (!created) return nullptr;

  for (int32_t i = 0; i < params.count; ++i) {
    const DisplayModeParams& mode = params.modes[i];
    settings.modes.emplace_back(static_cast<unsigned int>(mode.width), static_cast<unsigned int>(mode.height),
                                static_cast<double>(mode.refresh));
  }
  if (!created->applySettings(settings)) return nullptr;  // the release removes it again
  return created;
}

VirtualDisplayMacUtil::~VirtualDisplayMacUtil() {
  // Normal exit may be started by another thread than the main one; the lock keeps the
  // emptying apart from a creation or removal still in progress there.
  std::lock_guard lock(g_display_lock);
  RemoveAllDisplays();
}

uint32_t VirtualDisplayMacUtil::AddDisplay(DisplayParams* params) {
  if (!params) return 0;
  const std::string name = params->name ? params->name : "";
  std::shared_ptr<CGVirtualDisplay> created = CreateVirtualDisplay(*params, name.c_str());
  if (!created) return 0;
  const uint32_t id = created->displayID();
  // 0 is the failure value callers see, so a display without an id is never stored; `created` then
  // releases it on return.
  if (id == 0) return 0;
  // Assignment, not insertion: an entry already under this id is replaced, and its display loses
  // the map's reference.
  g_display_map[id] = std::move(created);
  return id;
}

void VirtualDisplayMacUtil::RemoveDisplay(uint32_t id) { g_display_map.erase(id); }

void VirtualDisplayMacUtil::RemoveAllDisplays() { g_display_map.clear(); }

void VirtualDisplayMacUtil::startSharedApplication() { NSApplication::sharedApplication(); }

void VirtualDisplayMacUtil::refreshLoop() {
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, /*returnAfterSourceHandled=*/false);
}

}  // namespace display::test
