// How fast the emulated bus carries bulk data. Off (as fast as memory) unless a profile is
// chosen: per adapter in AdapterConfig::bus, or for every adapter of a process through the
// environment variable KALVO_EMU_BUS ("off", "usb2", "usb3"), so that a parent process can
// choose the bus of the emulator it starts (the demo's runner, for example).
//
// The model: every adapter has a virtual bus clock of its own, as an adapter alone on its
// own root port has (adapters on separate ports of a host do not share their bandwidth). A
// bulk transfer occupies the bus from when it was submitted, or from when the transfer
// before it left the bus if that is later, for its bytes divided by the usable rate; it
// completes at that time at the earliest. Control transfers take no bus time.
#pragma once

#include <optional>
#include <string_view>

namespace emu {

enum class BusProfile {
  Off,           // no rate limit
  Usb2High,      // USB 2.0 high speed: about 40 MB/s usable for bulk data
  Usb3,          // USB 3 SuperSpeed: about 350 MB/s usable for bulk data
};

// Usable bulk bytes per second of a profile; 0 for Off.
constexpr double bulk_bytes_per_second(BusProfile p) {
  switch (p) {
    case BusProfile::Off: return 0;
    case BusProfile::Usb2High: return 40e6;
    case BusProfile::Usb3: return 350e6;
  }
  return 0;
}

// "off", "usb2", "usb3"; none for anything else.
std::optional<BusProfile> parse_bus_profile(std::string_view name);
const char* to_string(BusProfile p);

// The profile that KALVO_EMU_BUS names; Off when it is unset or empty. Throws
// std::runtime_error naming the variable and its value when the value is not a profile.
BusProfile bus_profile_from_environment();

inline constexpr const char* kBusProfileVariable = "KALVO_EMU_BUS";

}  // namespace emu
