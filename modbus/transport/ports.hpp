#pragma once

// The computer's serial ports as the user picks them. Listing never opens a port: opening
// has side effects on some adapters and devices.

#include <string>
#include <vector>

#include "util/json.hpp"

namespace tolvane {

// One port as the operating system reports it.
struct PortInfo {
  std::string device;        // such as /dev/ttyUSB0
  std::string description;   // may be empty or "n/a"
  std::string manufacturer;  // may be empty
  bool has_vendor_id = false;
};

// One entry of the port list, as sent to the page.
struct PortEntry {
  std::string device;
  std::string description;  // never empty: "Serial port" stands in
  std::string manufacturer;
  bool usb = false;

  // {"device", "description", "manufacturer", "usb"} in that order.
  Json as_json() const;
};

// Applies the description rule (a trailing "(device)" dropped, "Serial port" for empty or
// "n/a") and sorts by the digits of the device name, stably, so ttyUSB2 comes before ttyUSB10.
std::vector<PortEntry> port_entries(const std::vector<PortInfo>& ports);

// The ports udev knows: USB adapters with their maker and vendor id, and on-board ports
// that are really there. Empty when udev cannot be asked.
std::vector<PortEntry> list_ports();

}  // namespace tolvane
