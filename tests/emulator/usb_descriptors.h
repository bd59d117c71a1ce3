// The USB descriptors of an emulated adapter: one configuration of four interfaces, the
// first a HID interface whose feature reports carry the register protocol, the last with
// the bulk OUT endpoint 0x04 for picture packages.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

constexpr uint8_t kPackageEndpoint = 0x04;
constexpr int kPackageInterface = 3;
constexpr int kInterfaceCount = 4;

// The device descriptor followed by the configuration descriptor with everything it holds,
// as the kernel's sysfs "descriptors" attribute has them.
std::vector<uint8_t> adapter_descriptors(uint16_t vendor, uint16_t product, bool super_speed);

}  // namespace emu
