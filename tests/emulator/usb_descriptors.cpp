#include "usb_descriptors.h"

namespace emu {

namespace {

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

void interface(std::vector<uint8_t>& v, uint8_t number, uint8_t endpoints, uint8_t cls) {
  v.insert(v.end(), {9, 0x04, number, 0, endpoints, cls, 0, 0, 0});
}

void endpoint(std::vector<uint8_t>& v, uint8_t address, uint8_t type, uint16_t max_packet,
              uint8_t interval, bool super_speed, uint8_t max_burst) {
  v.insert(v.end(), {7, 0x05, address, type});
  put16(v, max_packet);
  v.push_back(interval);
  // SuperSpeed endpoints carry a companion descriptor.
  if (super_speed) v.insert(v.end(), {6, 0x30, max_burst, 0, 0, 0});
}

}  // namespace

std::vector<uint8_t> adapter_descriptors(uint16_t vendor, uint16_t product, bool super_speed) {
  std::vector<uint8_t> d = {18, 0x01};
  put16(d, super_speed ? 0x0300 : 0x0200);
  d.insert(d.end(), {0x00, 0x00, 0x00, uint8_t(super_speed ? 9 : 64)});  // class per interface
  put16(d, vendor);
  put16(d, product);
  put16(d, 0x0100);  // device release
  d.insert(d.end(), {0, 0, 0, 1});  // no strings, one configuration

  std::vector<uint8_t> c;
  interface(c, 0, 1, 0x03);  // HID: the register protocol's feature reports
  c.insert(c.end(), {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x1D, 0x00});  // HID 1.11
  endpoint(c, 0x81, 0x03, 64, super_speed ? 4 : 1, super_speed, 0);
  interface(c, 1, 0, 0xFF);
  interface(c, 2, 0, 0xFF);
  interface(c, kPackageInterface, 1, 0xFF);
  endpoint(c, kPackageEndpoint, 0x02, super_speed ? 1024 : 512, 0, super_speed, 15);

  const uint16_t total = uint16_t(9 + c.size());
  d.insert(d.end(), {9, 0x02});
  put16(d, total);
  // Four interfaces, configuration 1, bus powered, 500 mA (USB 3 counts in 8 mA).
  d.insert(d.end(), {uint8_t(kInterfaceCount), 1, 0, 0x80, uint8_t(super_speed ? 112 : 250)});
  d.insert(d.end(), c.begin(), c.end());
  return d;
}

}  // namespace emu
