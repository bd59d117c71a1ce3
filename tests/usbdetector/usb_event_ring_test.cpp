/*
 * Checks the ring's contract without a USB device: push appends an event and answers false once 64
 * are waiting, and drain passes the waiting events to a callback, oldest first. The
 * single-threaded cases cover order, refusal when full, counter wrap-around and a push made from
 * inside the drain callback. The last case pushes on one thread while another drains.
 */
#include "usbdetector/usb_event_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The ring never dereferences its devices; distinct addresses are enough here.
libusb_device* fake(uintptr_t n) { return reinterpret_cast<libusb_device*>(0x1000 + n * 16); }

std::vector<usb_event_t> drain_all(UsbEventRing& ring) {
  std::vector<usb_event_t> out;
  ring.drain([&](const usb_event_t& e) { out.push_back(e); });
  return out;
}

TEST(UsbEventRing, EventsComeOutInOrder) {
  UsbEventRing ring;
  EXPECT_EQ(drain_all(ring).size(), 0u);
  ASSERT_TRUE(ring.push(USB_EVENT_ATTACH, fake(1)));
  ASSERT_TRUE(ring.push(USB_EVENT_DETACH, fake(1)));
  EXPECT_TRUE(ring.departure_pending());
  const auto events = drain_all(ring);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, USB_EVENT_ATTACH);
  EXPECT_EQ(events[1].type, USB_EVENT_DETACH);
  EXPECT_EQ(events[1].device, fake(1));
  EXPECT_EQ(ring.pending(), 0u);
  EXPECT_FALSE(ring.departure_pending());
}

TEST(UsbEventRing, FullRingRefusesWithoutOverwriting) {
  UsbEventRing ring;
  for (uintptr_t i = 0; i < 64; ++i) ASSERT_TRUE(ring.push(USB_EVENT_ATTACH, fake(i)));
  // Device 99 is not among 0..63, so an overwritten entry would show up in the comparison below.
  EXPECT_FALSE(ring.push(USB_EVENT_DETACH, fake(99)));
  EXPECT_EQ(ring.pending(), 64u);
  const auto events = drain_all(ring);
  ASSERT_EQ(events.size(), 64u);
  for (uintptr_t i = 0; i < 64; ++i) EXPECT_EQ(events[i].device, fake(i)) << i;
  EXPECT_TRUE(ring.push(USB_EVENT_DETACH, fake(99)));  // room again
}

TEST(UsbEventRing, CountersWrapAtThirtyTwoBits) {
  UsbEventRing ring;
  // Five pushes carry the write counter past zero to 3; pending() must then be the unsigned
  // difference, 3 - 0xFFFFFFFE = 5.
  ring.reset_counters(0xFFFFFFFEu);  // index 62
  for (uintptr_t i = 0; i < 5; ++i) ASSERT_TRUE(ring.push(USB_EVENT_ATTACH, fake(i)));
  EXPECT_EQ(ring.pending(), 5u);  // 0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2
  const auto events = drain_all(ring);
  ASSERT_EQ(events.size(), 5u);
  for (uintptr_t i = 0; i < 5; ++i) EXPECT_EQ(events[i].device, fake(i));
  // Still full at 64 across the wrap.
  for (uintptr_t i = 0; i < 64; ++i) ASSERT_TRUE(ring.push(USB_EVENT_ATTACH, fake(i)));
  EXPECT_FALSE(ring.push(USB_EVENT_ATTACH, fake(64)));
}

TEST(UsbEventRing, EventAppendedWhileDrainingIsHandledInTheSameCall) {
  UsbEventRing ring;
  ASSERT_TRUE(ring.push(USB_EVENT_ATTACH, fake(1)));
  std::vector<libusb_device*> seen;
  ring.drain([&](const usb_event_t& e) {
    seen.push_back(e.device);
    // Pushing on the first event only lets the drain end; a push on each event would feed it
    // forever.
    if (seen.size() == 1) ring.push(USB_EVENT_DETACH, fake(2));
  });
  EXPECT_EQ(seen, (std::vector<libusb_device*>{fake(1), fake(2)}));
  EXPECT_EQ(ring.pending(), 0u);
}

TEST(UsbEventRing, OneProducerOneConsumerLoseNothing) {
  UsbEventRing ring;
  constexpr uintptr_t kEvents = 200000;
  std::thread producer([&] {
    // A refused push is retried with the same i, so a full ring delays events but cannot reorder
    // them.
    for (uintptr_t i = 0; i < kEvents; ++i)
      while (!ring.push(i % 2 ? USB_EVENT_DETACH : USB_EVENT_ATTACH, fake(i))) std::this_thread::yield();
  });
  uintptr_t next = 0;
  bool in_order = true;
  while (next < kEvents) {
    ring.drain([&](const usb_event_t& e) {
      // The type follows the parity of the number, so an entry mixing one event's device with
      // another's type is caught too.
      in_order = in_order && e.device == fake(next) && e.type == (next % 2 ? USB_EVENT_DETACH : USB_EVENT_ATTACH);
      ++next;
    });
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, kEvents);
}

}  // namespace
