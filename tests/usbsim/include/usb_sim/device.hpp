#pragma once
// A simulated USB device described in a few lines: ids, class codes, interfaces,
// strings, speed, place on the bus, an optional serial tty, and ways to make it
// misbehave (an unopenable node, raw descriptor bytes).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace usb_sim {

// The link speeds as the kernel writes them to sysfs ("1.5", "12", "480", ...).
enum class Speed : std::uint8_t { Unknown, Low, Full, High, Super, SuperPlus };

struct Interface {
  Interface(std::uint8_t class_code = 0xff, std::uint8_t subclass_code = 0, std::uint8_t protocol_code = 0)
      : interface_class(class_code), subclass(subclass_code), protocol(protocol_code) {}

  std::uint8_t interface_class;
  std::uint8_t subclass;
  std::uint8_t protocol;
  // Alternate settings 1, 2, ... of the interface; this one is setting 0.
  std::vector<Interface> alternates;
};

struct Device {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint8_t device_class = 0;
  std::uint8_t device_subclass = 0;
  std::uint8_t device_protocol = 0;
  std::vector<Interface> interfaces;
  // An empty text gives the descriptor index 0 (no string).
  std::string manufacturer;
  std::string product;
  std::string serial;
  Speed speed = Speed::Full;
  std::uint8_t bus = 1;
  // Port numbers from the root hub down; every hub on the way must have been added first.
  std::vector<std::uint8_t> ports;
  // A serial node ("ttyUSB0", "ttyACM0") below the first interface.
  std::optional<std::string> tty;
  // False: opening the device fails (LIBUSB_ERROR_IO), as it would without permission.
  // Each failed open takes one of the 50 slots that umockdev's preload library has per
  // process and never gives it back (the 51st aborts the process): keep a process to a
  // few dozen attempts on such a device.
  bool openable = true;
  // False: requests for string descriptors are taken and never answered, as by a device
  // whose firmware has hung; libusb gives up after the transfer's time-out and cancels
  // them. Every other request is still answered.
  bool answers_strings = true;
  // True: the first fetch of a request's result from the node fails (EINVAL), as from a
  // node that hiccups; libusb's event handling reports an I/O error for that pass, and
  // the result is there at the next fetch.
  bool first_reap_fails = false;
  // Replaces the device and configuration descriptors built from the fields above.
  std::optional<std::vector<std::uint8_t>> raw_descriptors;
  // String descriptors sent as they stand (bLength and type included), by index;
  // they win over the strings above and may name indexes the descriptor does not.
  std::map<std::uint8_t, std::vector<std::uint8_t>> raw_strings;

  // The kernel's name of the device's place: "1-2.4" (bus 1, ports 2 then 4), or "usb1".
  [[nodiscard]] std::string sysname() const;
};

// Common kinds, filled in with plausible codes; change fields after the call as needed.
[[nodiscard]] Device hub(std::uint8_t bus, std::vector<std::uint8_t> ports);
[[nodiscard]] Device keyboard(std::uint8_t bus, std::vector<std::uint8_t> ports);
[[nodiscard]] Device mouse(std::uint8_t bus, std::vector<std::uint8_t> ports);
// A vendor-class adapter (FTDI-like, 0403:6001) whose tty is `tty`.
[[nodiscard]] Device serial_adapter(std::uint8_t bus, std::vector<std::uint8_t> ports, std::optional<std::string> tty);
// A CDC device (class 0x02) with a communications and a data interface.
[[nodiscard]] Device cdc_acm(std::uint8_t bus, std::vector<std::uint8_t> ports, std::optional<std::string> tty);
// A webcam: interface association (0xEF/0x02) with video control and streaming and an audio interface.
[[nodiscard]] Device webcam(std::uint8_t bus, std::vector<std::uint8_t> ports);
[[nodiscard]] Device mass_storage(std::uint8_t bus, std::vector<std::uint8_t> ports);

// The device descriptor followed by the one configuration descriptor with its interfaces.
[[nodiscard]] std::vector<std::uint8_t> descriptors(const Device& device);
// A string descriptor: bLength, type 3, the UTF-8 text as UTF-16LE (a character
// outside the Basic Multilingual Plane as a pair of surrogates), cut to the 126 units
// that fit; a byte that starts no UTF-8 character is taken as the unit of its value.
[[nodiscard]] std::vector<std::uint8_t> string_descriptor(const std::string& text);

}  // namespace usb_sim
