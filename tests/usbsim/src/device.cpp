/*
 * Builds simulated USB devices and their descriptor bytes. make() fills in ids and the device's
 * place, and the named builders add plausible class codes, strings and speed. descriptors() turns
 * a Device into the device descriptor followed by a single configuration holding every interface
 * and alternate setting. string_descriptor() encodes text as a UTF-16LE USB string descriptor, and
 * sysname() gives the kernel-style name of the device's place.
 */
#include "usb_sim/device.hpp"

#include <fmt/core.h>

#include "common/utf8.hpp"

namespace usb_sim {

namespace {

constexpr std::uint8_t kDeviceDescriptor = 1;
constexpr std::uint8_t kConfigDescriptor = 2;
constexpr std::uint8_t kStringDescriptor = 3;
constexpr std::uint8_t kInterfaceDescriptor = 4;
constexpr std::size_t kMaxDescriptorLength = 255;  // bLength is one byte

// Little-endian, as USB descriptors store multi-byte fields: 0x0403 becomes 03 04.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// String indexes follow the order manufacturer, product, serial, skipping empty ones.
std::uint8_t string_index(const std::string& text, std::uint8_t index) { return text.empty() ? 0 : index; }

// Nine bytes: length, type, interface number, alternate setting, zero endpoints, class, subclass,
// protocol, and no string.
void put_interface(std::vector<std::uint8_t>& out, std::uint8_t number, std::uint8_t alternate, const Interface& itf) {
  out.insert(out.end(),
             {9, kInterfaceDescriptor, number, alternate, 0, itf.interface_class, itf.subclass, itf.protocol, 0});
}

Device make(std::uint8_t bus, std::vector<std::uint8_t> ports, std::uint16_t vid, std::uint16_t pid) {
  Device device;
  device.vid = vid;
  device.pid = pid;
  device.bus = bus;
  device.ports = std::move(ports);
  return device;
}

}  // namespace

std::string Device::sysname() const {
  // A device with no ports is the root hub of its bus: bus 2 gives "usb2".
  if (ports.empty()) return fmt::format("usb{}", bus);
  std::string name = fmt::format("{}-{}", bus, ports.front());
  // Bus 1 with ports {2, 4} gives "1-2.4".
  for (std::size_t i = 1; i < ports.size(); ++i) name += fmt::format(".{}", ports[i]);
  return name;
}

Device hub(std::uint8_t bus, std::vector<std::uint8_t> ports) {
  Device device = make(bus, std::move(ports), 0x05e3, 0x0608);
  device.device_class = 0x09;
  // One interface of class 0x09; its subclass and protocol take the Interface defaults of 0.
  device.interfaces = {{0x09}};
  device.product = "USB2.0 Hub";
  device.speed = Speed::High;
  return device;
}

Device keyboard(std::uint8_t bus, std::vector<std::uint8_t> ports) {
  Device device = make(bus, std::move(ports), 0x046d, 0xc31c);
  // A HID boot keyboard interface (subclass 1, protocol 1) plus a second HID interface.
  device.interfaces = {{0x03, 1, 1}, {0x03, 0, 0}};
  device.manufacturer = "Logitech";
  device.product = "USB Keyboard";
  device.speed = Speed::Low;
  return device;
}

Device mouse(std::uint8_t bus, std::vector<std::uint8_t> ports) {
  Device device = make(bus, std::move(ports), 0x046d, 0xc077);
  device.interfaces = {{0x03, 1, 2}};
  device.manufacturer = "Logitech";
  device.product = "USB Optical Mouse";
  device.speed = Speed::Low;
  return device;
}

Device serial_adapter(std::uint8_t bus, std::vector<std::uint8_t> ports, std::optional<std::string> tty) {
  Device device = make(bus, std::move(ports), 0x0403, 0x6001);
  device.interfaces = {{0xff, 0xff, 0xff}};
  device.manufacturer = "FTDI";
  device.product = "FT232R USB UART";
  device.serial = "A50285BI";
  device.tty = std::move(tty);
  return device;
}

Device cdc_acm(std::uint8_t bus, std::vector<std::uint8_t> ports, std::optional<std::string> tty) {
  Device device = make(bus, std::move(ports), 0x2341, 0x0043);
  device.device_class = 0x02;
  device.interfaces = {{0x02, 0x02, 0x01}, {0x0a}};
  device.manufacturer = "Arduino (www.arduino.cc)";
  device.serial = "75833353035351A0E1A1";
  device.tty = std::move(tty);
  return device;
}

Device webcam(std::uint8_t bus, std::vector<std::uint8_t> ports) {
  Device device = make(bus, std::move(ports), 0x046d, 0x0825);
  device.device_class = 0xef;
  device.device_subclass = 0x02;
  device.device_protocol = 0x01;
  device.interfaces = {{0x0e, 1}, {0x0e, 2}, {0x01, 1}, {0x01, 2}};
  device.serial = "2B1D7F50";
  device.speed = Speed::High;
  return device;
}

Device mass_storage(std::uint8_t bus, std::vector<std::uint8_t> ports) {
  Device device = make(bus, std::move(ports), 0x0781, 0x5567);
  device.interfaces = {{0x08, 0x06, 0x50}};
  device.manufacturer = "SanDisk";
  device.product = "Cruzer Blade";
  device.serial = "4C530001230703112442";
  device.speed = Speed::High;
  return device;
}

std::vector<std::uint8_t> descriptors(const Device& device) {
  // Raw bytes are returned as they stand, with no check of their layout.
  if (device.raw_descriptors) return *device.raw_descriptors;
  const bool super_speed = device.speed == Speed::Super || device.speed == Speed::SuperPlus;
  std::vector<std::uint8_t> out{18, kDeviceDescriptor};
  // bcdUSB is 3.2 for SuperSpeed and 2.0 otherwise; bMaxPacketSize0 is 9, an exponent meaning 512
  // bytes, for SuperSpeed and 64 otherwise.
  put16(out, super_speed ? 0x0320 : 0x0200);
  out.insert(out.end(), {device.device_class, device.device_subclass, device.device_protocol,
                         static_cast<std::uint8_t>(super_speed ? 9 : 64)});
  put16(out, device.vid);
  put16(out, device.pid);
  // bcdDevice 1.00, then the string indexes and one configuration.
  put16(out, 0x0100);
  out.insert(out.end(), {string_index(device.manufacturer, 1), string_index(device.product, 2),
                         string_index(device.serial, 3), 1});

  std::vector<std::uint8_t> interfaces;
  for (std::size_t number = 0; number < device.interfaces.size(); ++number) {
    const Interface& itf = device.interfaces[number];
    const auto n = static_cast<std::uint8_t>(number);
    put_interface(interfaces, n, 0, itf);
    for (std::size_t alt = 0; alt < itf.alternates.size(); ++alt) {
      put_interface(interfaces, n, static_cast<std::uint8_t>(alt + 1), itf.alternates[alt]);
    }
  }
  out.insert(out.end(), {9, kConfigDescriptor});
  // wTotalLength covers the 9-byte configuration descriptor plus every interface descriptor: two
  // interfaces with no alternates give 27.
  put16(out, static_cast<std::uint16_t>(9 + interfaces.size()));
  // bNumInterfaces counts setting 0 of each interface only, followed by configuration value 1, no
  // string, attributes 0x80 and bMaxPower 50.
  out.insert(out.end(), {static_cast<std::uint8_t>(device.interfaces.size()), 1, 0, 0x80, 50});
  out.insert(out.end(), interfaces.begin(), interfaces.end());
  return out;
}

std::vector<std::uint8_t> string_descriptor(const std::string& text) {
  // bLength starts at 0 and is set at the end, once the size is known.
  std::vector<std::uint8_t> out{0, kStringDescriptor};
  for (std::size_t at = 0; at < text.size();) {
    // A byte that starts no character stands for itself.
    const auto decoded = common::decode_first(std::string_view(text).substr(at));
    const char32_t character = decoded ? decoded->character : static_cast<unsigned char>(text[at]);
    at += decoded ? decoded->length : 1;
    const bool pair = character >= 0x10000;
    // Stops before a character whose units would pass 255 bytes, so a surrogate pair is never
    // split: 2 header bytes plus 126 units make 254.
    if (out.size() + (pair ? 4 : 2) > kMaxDescriptorLength) break;
    if (!pair) {
      put16(out, static_cast<std::uint16_t>(character));
      continue;
    }
    // U+1F600 gives offset 0xF600, so the units 0xD83D and 0xDE00.
    const char32_t offset = character - 0x10000;
    put16(out, static_cast<std::uint16_t>(0xd800 | (offset >> 10)));
    put16(out, static_cast<std::uint16_t>(0xdc00 | (offset & 0x3ff)));
  }
  // An empty text gives the two-byte descriptor 02 03.
  out[0] = static_cast<std::uint8_t>(out.size());
  return out;
}

}  // namespace usb_sim
