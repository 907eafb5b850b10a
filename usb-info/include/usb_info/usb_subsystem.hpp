#pragma once
// The kinds of function a USB device offers, and the serial node of an adapter.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

struct libusb_device;

namespace usb_info {

// In order of specificity: the largest member of a device's set is its most specific kind.
enum class UsbSubsystem : std::uint8_t { Usb, UsbSerial, Hid, Stdin, Camera };

// The wire name: "usb", "usb-serial", "hid", "stdin", "camera".
[[nodiscard]] std::string_view name(UsbSubsystem subsystem);
// "Usb", "UsbSerial", ... for log lines.
[[nodiscard]] std::string_view debug_name(UsbSubsystem subsystem);

using UsbSubsystems = std::set<UsbSubsystem>;

// "{Usb, UsbSerial}"
[[nodiscard]] std::string debug_form(const UsbSubsystems& subsystems);

// Class 0x06 (still image), 0x0E (video), or 0xEF (miscellaneous) with subclass 0x05 (USB3 Vision).
[[nodiscard]] bool is_camera_class(std::uint8_t class_code, std::uint8_t subclass);

// What the device offers, never empty: always Usb; UsbSerial for a CDC device or one with
// a serial node of its own; else Camera for a camera device class; else, from the
// interfaces of the active configuration, Camera, Hid and Stdin (a boot keyboard).
// Blocking (reads descriptors and the system's serial ports); any thread.
[[nodiscard]] UsbSubsystems device_subsystems(libusb_device* device);

// The path of the serial node of the first USB device with these ids, in the system's
// order. Blocking; any thread.
[[nodiscard]] std::optional<std::string> find_serial_port_name(std::uint16_t vid, std::uint16_t pid);

// The path of the serial node of the device at `devport` (its port text, "1-2.4"),
// which must carry these ids. A device that cannot be placed (empty `devport`) falls
// back to find_serial_port_name(vid, pid). With two adapters of one make attached,
// each gets its own node this way.
[[nodiscard]] std::optional<std::string> find_serial_port_name_at(std::string_view devport, std::uint16_t vid,
                                                                  std::uint16_t pid);

}  // namespace usb_info
