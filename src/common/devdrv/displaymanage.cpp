/*
 * Serves USB plug events and the display rebuild from one array of adapter slots, where an empty
 * slot is a null pointer that each walk skips. A device is matched to its adapter by check_dev, a
 * virtual display by its id. start has to run before devices are added, because it creates the
 * libusb context and empties the slots. get_displays then removes, updates and polls the adapters
 * until their displays stop changing.
 */
#include "common/devdrv/displaymanage.h"

#include "common/devdrv/kalvoscopedevice.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"
#include "system/watchdog.h"

DisplayManager* DisplayManager::s_instance = nullptr;

DisplayManager::DisplayManager() {
  if (!s_instance) s_instance = this;
}

DisplayManager::~DisplayManager() {
  if (s_instance == this) s_instance = nullptr;
  for (auto& device : m_devices) device.reset();
  // Comes after the adapters are gone, since libusb wants devices closed before their context
  // ends.
  if (m_usb_context) libusb_exit(m_usb_context);
  m_usb_context = nullptr;
  LOG_WARN("Bye Display Manager!");
}

int DisplayManager::start() {
  LOG_WARN("Start DisplayManager");
  const int rc = libusb_init(&m_usb_context);
  if (rc != 0) {
    LOG_ERROR("libusb_init failed %d", rc);
    // Left null, so the destructor skips libusb_exit.
    m_usb_context = nullptr;
    return rc;
  }
  for (auto& device : m_devices) device.reset();
  return 0;
}

int DisplayManager::add_usbdevice(libusb_device* device) {
  LOG_WARN("usb plug-in dev_addr %p", static_cast<void*>(device));
  if (!device) return -1;
  // The search covers every slot before a free one is chosen: with slot 0 free and the device in
  // slot 2, stopping at slot 0 would add it twice.
  for (const auto& slot : m_devices) {
    if (slot && slot->check_dev(device)) {
      LOG_ERROR("usb plug-in already exist!");
      return -2;
    }
  }
  for (int i = 0; i < kSlots; ++i) {
    if (m_devices[i]) continue;
    m_devices[i] = Thread::create<KalvoscopeDevice>(i);
    if (m_devices[i]->start(device) != 0) {
      LOG_ERROR("device start failed!");
      m_devices[i].reset();
    }
    return 0;
  }
  LOG_ERROR("No room for device add!");
  return -3;
}

int DisplayManager::remove_usbdevice(libusb_device* device) {
  LOG_WARN("usb plug-out");
  for (auto& slot : m_devices) {
    if (slot && slot->check_dev(device)) {
      slot.reset();
      return 0;
    }
  }
  return -1;
}

bool DisplayManager::display_tobe_add() const {
  for (const auto& slot : m_devices)
    if (slot && slot->WaitCreateDisplay()) return true;
  return false;
}

KalvoscopeDevice* DisplayManager::get_device_by_id(uint32_t id) const {
  for (const auto& slot : m_devices)
    if (slot && slot->get_display_id() == id) return slot.get();
  return nullptr;
}

int DisplayManager::EnableScreenCopy(uint8_t mask) {
  for (const auto& slot : m_devices)
    if (slot) slot->EnableScreenCopy(mask);
  return 0;
}

std::vector<display_info_t> DisplayManager::get_displays(bool all) {
  bool removed = false;
  for (const auto& slot : m_devices)
    if (slot && slot->RemoveDisplay(all)) removed = true;
  if (removed) {
    LOG_INFO("Display remove happen, wait some time");
    osfree_msleep(500);
    watchdog_progress();  // a deliberate wait of the pass, not a stuck call
  }

  // Low 32 bits of the wall clock; 0 = no change yet.
  uint32_t last_change = 0;
  std::vector<display_info_t> running;
  for (;;) {
    running.clear();
    bool changed = false;
    for (const auto& slot : m_devices) {
      if (!slot) continue;
      display_info_t info;
      if (slot->UpdateDisplay(&info)) {
        changed = true;
        // Each change restarts the quiet period that ends the loop.
        last_change = static_cast<uint32_t>(osfree_gettime());
      }
      if (info.state == DEVICE_RUNNING && info.display_id != 0) running.push_back(info);
    }
    if (!changed) {
      if (last_change == 0) return running;
      const uint32_t now = static_cast<uint32_t>(osfree_gettime());
      // The unsigned difference survives a clock wrap: from 0xFFFFFF00 to 0x00000700 it is 2048,
      // so the wait ends.
      if (now - last_change > 2000u) return running;
    }
    // A settle round: each one is progress, however often the settle restarts.
    osfree_msleep(100);
    watchdog_progress();
  }
}
