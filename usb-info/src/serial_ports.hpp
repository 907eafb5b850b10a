#pragma once
// The system's serial ports that sit on USB devices, as libudev lists them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usb_info::detail {

struct UsbSerialDetails {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::string location;  // the USB device's port text, "1-2.4"
};

struct SerialPort {
  std::string path;  // "/dev/ttyUSB0"
  UsbSerialDetails usb;
};

// In libudev's order (by sysfs path). Nothing when the list cannot be had.
[[nodiscard]] std::optional<std::vector<SerialPort>> usb_serial_ports();
// The first serial port below the USB device of that port text ("1-2.4"), looking only
// at that device's own directory in sysfs (its interfaces), not at the system's ttys.
[[nodiscard]] std::optional<SerialPort> usb_serial_port_at(const std::string& location);

// SerialPortInfo { port_name: "/dev/ttyUSB0" } and UsbPortInfo { vid: 0x0403, ... } for log lines.
[[nodiscard]] std::string debug_form(const SerialPort& port);
[[nodiscard]] std::string debug_form(const UsbSerialDetails& usb);

}  // namespace usb_info::detail
