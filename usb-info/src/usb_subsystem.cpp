/*
 * Sorts a libusb device into a set of subsystems and finds the serial port path that belongs to a
 * device. The set always holds Usb. A serial match or a camera device class ends the search at
 * once; otherwise every alternate setting of the active configuration adds Camera, Hid or Stdin.
 * Names come from a table indexed by the enum's value, so the table's order follows the enum.
 * Serial lookups go through the detail serial-port functions and match on both vendor and product
 * id.
 */
#include "usb_info/usb_subsystem.hpp"

#include <array>

#include "common/log.hpp"
#include "libusb_device.hpp"
#include "serial_ports.hpp"

namespace usb_info {

namespace {

constexpr std::string_view kTarget = "usb_info::usb_subsystem";
constexpr std::uint8_t kClassCommunications = 0x02;
constexpr std::uint8_t kClassHid = 0x03;
constexpr std::uint8_t kClassStillImage = 0x06;
constexpr std::uint8_t kClassVideo = 0x0e;
constexpr std::uint8_t kClassMiscellaneous = 0xef;
constexpr std::uint8_t kSubclassUsb3Vision = 0x05;
constexpr std::uint8_t kSubclassBoot = 1;
constexpr std::uint8_t kProtocolKeyboard = 1;

// The wire name goes into records; the debug name is for logs.
struct Names {
  std::string_view wire;
  std::string_view debug;
};
constexpr std::array<Names, 5> kNames{{
    {"usb", "Usb"},
    {"usb-serial", "UsbSerial"},
    {"hid", "Hid"},
    {"stdin", "Stdin"},
    {"camera", "Camera"},
}};

// Called for every alternate setting. Any HID setting adds Hid, and only a boot-subclass setting
// with the keyboard protocol also adds Stdin.
void add_interface_kinds(const libusb_interface_descriptor& setting, UsbSubsystems& kinds) {
  if (is_camera_class(setting.bInterfaceClass, setting.bInterfaceSubClass)) kinds.insert(UsbSubsystem::Camera);
  if (setting.bInterfaceClass == kClassHid) {
    kinds.insert(UsbSubsystem::Hid);
    if (setting.bInterfaceSubClass == kSubclassBoot && setting.bInterfaceProtocol == kProtocolKeyboard) {
      kinds.insert(UsbSubsystem::Stdin);
    }
  }
}

std::string found_port(const detail::SerialPort& port) {
  logging::debug(kTarget, "USB-Serial port: {}, {}", detail::debug_form(port), detail::debug_form(port.usb));
  return port.path;
}

}  // namespace

// at throws std::out_of_range for a value past the five entries.
std::string_view name(UsbSubsystem subsystem) { return kNames.at(static_cast<std::size_t>(subsystem)).wire; }
std::string_view debug_name(UsbSubsystem subsystem) { return kNames.at(static_cast<std::size_t>(subsystem)).debug; }

std::string debug_form(const UsbSubsystems& subsystems) {
  std::string text = "{";
  for (UsbSubsystem subsystem : subsystems) {
    // A size above 1 means an entry already follows the opening brace, so {Usb, Hid} comes out as
    // "{Usb, Hid}".
    if (text.size() > 1) text += ", ";
    text += debug_name(subsystem);
  }
  return text + "}";
}

// A Miscellaneous-class code counts as a camera only with the USB3 Vision subclass.
bool is_camera_class(std::uint8_t class_code, std::uint8_t subclass) {
  return class_code == kClassStillImage || class_code == kClassVideo ||
         (class_code == kClassMiscellaneous && subclass == kSubclassUsb3Vision);
}

UsbSubsystems device_subsystems(libusb_device* device) {
  UsbSubsystems kinds{UsbSubsystem::Usb};
  const auto descriptor = detail::device_descriptor(device);
  if (!descriptor) return kinds;
  // A communications class or a matching serial port settles the device as serial, so its class
  // and interfaces are not checked for a camera.
  if (descriptor->bDeviceClass == kClassCommunications ||
      find_serial_port_name_at(detail::port_text(device), descriptor->idVendor, descriptor->idProduct)) {
    kinds.insert(UsbSubsystem::UsbSerial);
    return kinds;
  }
  if (is_camera_class(descriptor->bDeviceClass, descriptor->bDeviceSubClass)) {
    kinds.insert(UsbSubsystem::Camera);
    return kinds;
  }
  const auto config = detail::active_config(device);
  if (!config) return kinds;
  // Interfaces are only read when the device class settled nothing; without an active
  // configuration, only Usb is reported.
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    for (int alt = 0; alt < itf.num_altsetting; ++alt) add_interface_kinds(itf.altsetting[alt], kinds);
  }
  return kinds;
}

std::optional<std::string> find_serial_port_name(std::uint16_t vid, std::uint16_t pid) {
  const auto ports = detail::usb_serial_ports();
  if (!ports) return std::nullopt;
  for (const auto& port : *ports) {
    if (port.usb.vid == vid && port.usb.pid == pid) return found_port(port);
  }
  return std::nullopt;
}

std::optional<std::string> find_serial_port_name_at(std::string_view devport, std::uint16_t vid, std::uint16_t pid) {
  // Without port text, every serial port is searched by ids and the first match is taken.
  if (devport.empty()) return find_serial_port_name(vid, pid);
  // Only the device's own part of the tree is read: the lookup is cheap however many
  // serial ports the system has.
  const auto port = detail::usb_serial_port_at(std::string(devport));
  // A port at this place whose ids differ counts as not found, so another device there yields no
  // path.
  if (!port || port->usb.vid != vid || port->usb.pid != pid) return std::nullopt;
  return found_port(*port);
}

}  // namespace usb_info
