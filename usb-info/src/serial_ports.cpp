/*
 * Finds serial ports that belong to USB devices in two ways. usb_serial_ports walks every tty that
 * libudev lists and keeps those that have a node and a USB parent whose ids read as hex.
 * usb_serial_port_at reads the sysfs directory of one device, named by its port text. Both give
 * the node's path together with the parent's ids, its optional strings and its port text, and the
 * debug forms write these records out for log lines.
 */
#include "serial_ports.hpp"

#include <libudev.h>

#include <fmt/core.h>
#include <charconv>
#include <memory>
#include <string_view>

#include "common/quote.hpp"
#include "sysfs_device.hpp"

namespace usb_info::detail {

namespace {

// Each overload releases one libudev object kind with that kind's unref, so a single UdevPtr alias
// covers all three kinds.
struct UdevDeleter {
  void operator()(udev* context) const { udev_unref(context); }
  void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// Nothing means the attribute is absent, which is kept apart from an empty value.
std::optional<std::string> attribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint16_t> hex_attribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (!value) return std::nullopt;
  const std::string_view text(value);
  std::uint16_t number = 0;
  // The whole text must be hex: "0403" gives 1027, while any trailing character or a value above
  // 0xffff gives nothing.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The port of one tty device, when it has a node and sits on a USB device with readable ids.
std::optional<SerialPort> usb_serial_port(udev_device* tty) {
  const char* node = udev_device_get_devnode(tty);
  // The parent is owned by the child: no unref.
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
  if (!node || !usb) return std::nullopt;
  auto vid = hex_attribute(usb, "idVendor");
  auto pid = hex_attribute(usb, "idProduct");
  if (!vid || !pid) return std::nullopt;
  // The location is the USB parent's sysname, such as "1-2.4", which is the same form as the
  // device port text.
  return SerialPort{node,
                    {*vid, *pid, attribute(usb, "serial"), attribute(usb, "manufacturer"), attribute(usb, "product"),
                     udev_device_get_sysname(usb)}};
}

std::string optional_text(const std::optional<std::string>& text) {
  // Gives Some("...") with the value quoted, or None, for the debug lines.
  return text ? fmt::format("Some({})", common::quote(*text)) : "None";
}

// Every tty device of the system, in libudev's order, until `take` returns true for one.
template <typename Take>
bool for_each_tty(Take take) {
  UdevPtr<udev> context(udev_new());
  // Returning false when the context or the scan fails lets callers tell "no list" apart from an
  // empty list.
  if (!context) return false;
  UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0) {
    return false;
  }
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    UdevPtr<udev_device> tty(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (tty && take(tty.get())) break;  // a tty gone since the scan is skipped
  }
  return true;
}

}  // namespace

std::optional<std::vector<SerialPort>> usb_serial_ports() {
  std::vector<SerialPort> ports;
  const bool listed = for_each_tty([&ports](udev_device* tty) {
    if (auto port = usb_serial_port(tty)) ports.push_back(std::move(*port));
    // Returning false never stops the walk, so every tty gets looked at.
    return false;
  });
  // A failed listing gives nothing rather than an empty vector.
  if (!listed) return std::nullopt;
  return ports;
}

std::optional<SerialPort> usb_serial_port_at(const std::string& location) {
  // SysfsDevice::named rejects an empty location or one that contains '/'.
  const auto device = SysfsDevice::named(location);
  if (!device) return std::nullopt;
  auto node = device->first_tty();
  if (!node) return std::nullopt;
  // Attribute texts have already lost their newline, so a valid id is hex all the way to its end.
  auto hex = [&device](const char* name) -> std::optional<std::uint16_t> {
    const auto text = device->attribute(name);
    std::uint16_t number = 0;
    if (!text ||
        std::from_chars(text->data(), text->data() + text->size(), number, 16).ptr != text->data() + text->size()) {
      return std::nullopt;
    }
    return number;
  };
  const auto vid = hex("idVendor");
  const auto pid = hex("idProduct");
  if (!vid || !pid) return std::nullopt;
  // first_tty gives a node name such as "ttyUSB0", which becomes "/dev/ttyUSB0"; a name that is
  // already absolute is kept as it is.
  std::string path = node->starts_with('/') ? std::move(*node) : "/dev/" + *node;
  return SerialPort{std::move(path),
                    {*vid, *pid, device->attribute("serial"), device->attribute("manufacturer"),
                     device->attribute("product"), location}};
}

std::string debug_form(const SerialPort& port) {
  return fmt::format("SerialPortInfo {{ port_name: {} }}", common::quote(port.path));
}

std::string debug_form(const UsbSerialDetails& usb) {
  // Ids are padded to four hex digits, so a vid of 0x403 prints as 0x0403.
  return fmt::format(
      "UsbPortInfo {{ vid: 0x{:04x}, pid: 0x{:04x}, serial_number: {}, manufacturer: {}, product: {}, location: {} }}",
      usb.vid, usb.pid, optional_text(usb.serial_number), optional_text(usb.manufacturer), optional_text(usb.product),
      common::quote(usb.location));
}

}  // namespace usb_info::detail
