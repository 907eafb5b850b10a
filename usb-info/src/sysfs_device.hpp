#pragma once
// A USB device's directory in sysfs, where the kernel keeps what it read from the device
// when it enumerated it (its strings among them): reading it neither opens nor wakes the
// device.

#include <optional>
#include <string>
#include <utility>

struct libusb_device;

namespace usb_info::detail {

class SysfsDevice {
 public:
  // The directory of the device that libusb lists as `device` (found by its bus and
  // ports), held open; nothing when there is none or when it is another device by now
  // (its address differs: the device left and another took its place). Blocking; any
  // thread.
  [[nodiscard]] static std::optional<SysfsDevice> of(libusb_device* device);
  // The directory of the device with that kernel name ("1-2.4"); nothing when there is none.
  [[nodiscard]] static std::optional<SysfsDevice> named(const std::string& sysname);

  SysfsDevice(SysfsDevice&& other) noexcept;
  SysfsDevice& operator=(SysfsDevice&& other) noexcept;
  SysfsDevice(const SysfsDevice&) = delete;
  SysfsDevice& operator=(const SysfsDevice&) = delete;
  ~SysfsDevice();

  // The attribute's text without the one newline the kernel ends it with; nothing when
  // the device has no such attribute or it cannot be read.
  [[nodiscard]] std::optional<std::string> attribute(const char* name) const;

  // The node name ("ttyUSB0") of the first tty device, in the order of their paths, that
  // sits below one of the device's own interfaces and has a node; nothing when there is
  // none. Only the device's own part of the tree is read (not the devices behind a hub,
  // not the system's other ttys).
  [[nodiscard]] std::optional<std::string> first_tty() const;

 private:
  explicit SysfsDevice(int directory, std::string sysname) : directory_(directory), sysname_(std::move(sysname)) {}

  int directory_ = -1;
  std::string sysname_;
};

// The kernel's name of the device: "usb1" for a root hub, "1-2.4" for the device on
// port 4 of the hub on port 2 of bus 1; empty when the ports cannot be read.
[[nodiscard]] std::string sysfs_name(libusb_device* device);

}  // namespace usb_info::detail
