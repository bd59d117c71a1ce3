/*
 * Translates bus profile names to the enum and back, and lets the environment choose a profile;
 * the two lists of names must stay in step so that a printed name parses back to the same profile.
 */
#include "bus_rate.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace emu {

std::optional<BusProfile> parse_bus_profile(std::string_view name) {
  if (name == "off") return BusProfile::Off;
  if (name == "usb2") return BusProfile::Usb2High;
  if (name == "usb3") return BusProfile::Usb3;
  return std::nullopt;
}

const char* to_string(BusProfile p) {
  switch (p) {
    case BusProfile::Off: return "off";
    case BusProfile::Usb2High: return "usb2";
    case BusProfile::Usb3: return "usb3";
  }
  // Reached only by a value outside the enum.
  return "?";
}

BusProfile bus_profile_from_environment() {
  const char* value = std::getenv(kBusProfileVariable);
  if (!value || !*value) return BusProfile::Off;
  if (auto p = parse_bus_profile(value)) return *p;
  throw std::runtime_error(std::string(kBusProfileVariable) + "=" + value +
                           " names no bus profile (off, usb2 or usb3)");
}

}  // namespace emu
