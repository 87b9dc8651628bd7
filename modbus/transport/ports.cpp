/*
 * Turns udev's tty devices into the port list the page shows. list_ports enumerates the tty
 * subsystem and drops entries that have no parent or device node, or whose parent is in the
 * platform subsystem. It fills a PortInfo from udev properties for each remaining device.
 * port_entries then cleans each description and sorts the entries by the digits in the device
 * name.
 */
#include "transport/ports.hpp"

#include "util/text.hpp"

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tolvane {

namespace {

std::string port_description(const PortInfo& port) {
  std::string description = port.description;
  const std::string suffix = "(" + port.device + ")";
  // With device "/dev/ttyUSB0", the description "USB Serial (/dev/ttyUSB0)" becomes "USB Serial";
  // if the trimmed rest is empty, it falls to "Serial port".
  if (description.size() >= suffix.size() && description.ends_with(suffix)) {
    description = std::string(trimmed(std::string_view(description).substr(0, description.size() - suffix.size())));
  }
  return description.empty() || description == "n/a" ? "Serial port" : description;
}

unsigned long long port_number(const std::string& device) {
  std::string digits;
  // Joins every digit in the name, not just a trailing run: "/dev/ttyUSB10" gives 10. A name with
  // no digits gives 0 and sorts first.
  for (char c : device) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  if (digits.empty()) return 0;
  if (digits.size() > 18) digits.resize(18);  // far beyond any real port name; keeps the number in range
  return std::stoull(digits);
}

std::string property(udev_device* device, const char* name) {
  const char* value = udev_device_get_property_value(device, name);
  return value ? value : "";
}

std::string first_of(udev_device* device, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value = property(device, name);
    if (!value.empty()) {
      // Underscores in udev's values are shown as spaces, so "FT232R_USB_UART" reads "FT232R USB
      // UART".
      std::replace(value.begin(), value.end(), '_', ' ');
      return value;
    }
  }
  return "";
}

}  // namespace

Json PortEntry::as_json() const {
  return {{"device", device}, {"description", description}, {"manufacturer", manufacturer}, {"usb", usb}};
}

std::vector<PortEntry> port_entries(const std::vector<PortInfo>& ports) {
  std::vector<PortEntry> entries;
  entries.reserve(ports.size());
  for (const auto& port : ports) {
    entries.push_back({port.device, port_description(port), port.manufacturer, port.has_vendor_id});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const PortEntry& a, const PortEntry& b) {
    return port_number(a.device) < port_number(b.device);
  });
  return entries;
}

std::vector<PortEntry> list_ports() {
  // Each udev handle is released by its unref function when it leaves scope, including on the
  // early empty returns.
  std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), udev_unref);
  if (!context) return {};
  std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> enumerate(udev_enumerate_new(context.get()),
                                                                             udev_enumerate_unref);
  if (!enumerate) return {};
  udev_enumerate_add_match_subsystem(enumerate.get(), "tty");
  udev_enumerate_scan_devices(enumerate.get());

  std::vector<PortInfo> ports;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    std::unique_ptr<udev_device, decltype(&udev_device_unref)> device(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)), udev_device_unref);
    if (!device) continue;
    // Virtual terminals have no parent device; the "platform" ones are the legacy ttyS slots
    // the kernel reserves whether or not a UART sits behind them.
    udev_device* parent = udev_device_get_parent(device.get());
    const char* node = udev_device_get_devnode(device.get());
    if (!parent || !node) continue;
    const char* parent_subsystem = udev_device_get_subsystem(parent);
    if (parent_subsystem && std::string(parent_subsystem) == "platform") continue;

    PortInfo port;
    port.device = node;
    // This becomes the entry's usb flag in port_entries.
    port.has_vendor_id = !property(device.get(), "ID_VENDOR_ID").empty();
    port.description = first_of(device.get(), {"ID_MODEL_FROM_DATABASE", "ID_MODEL"});
    port.manufacturer = first_of(device.get(), {"ID_VENDOR_FROM_DATABASE", "ID_VENDOR"});
    // Marked "n/a" so that port_entries shows "Serial port" for it.
    if (port.description.empty()) port.description = "n/a";
    ports.push_back(std::move(port));
  }
  return port_entries(ports);
}

}  // namespace tolvane
