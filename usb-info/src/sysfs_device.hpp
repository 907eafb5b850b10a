#pragma once
// A USB device's directory in sysfs, where the kernel keeps what it read from the device
// when it enumerated it (its strings among them): reading it neither opens nor wakes the
// device.

#include <optional>
#include <string>

struct libusb_device;

namespace usb_info::detail {

class SysfsDevice {
 public:
  // The directory of the device that libusb lists as `device` (found by its bus and
  // ports), held open; nothing when there is none or when it is another device by now
  // (its address differs: the device left and another took its place). Blocking; any
  // thread.
  [[nodiscard]] static std::optional<SysfsDevice> of(libusb_device* device);

  SysfsDevice(SysfsDevice&& other) noexcept;
  SysfsDevice& operator=(SysfsDevice&& other) noexcept;
  SysfsDevice(const SysfsDevice&) = delete;
  SysfsDevice& operator=(const SysfsDevice&) = delete;
  ~SysfsDevice();

  // The attribute's text without the one newline the kernel ends it with; nothing when
  // the device has no such attribute or it cannot be read.
  [[nodiscard]] std::optional<std::string> attribute(const char* name) const;

 private:
  explicit SysfsDevice(int directory) : directory_(directory) {}

  int directory_ = -1;
};

// The kernel's name of the device: "usb1" for a root hub, "1-2.4" for the device on
// port 4 of the hub on port 2 of bus 1; empty when the ports cannot be read.
[[nodiscard]] std::string sysfs_name(libusb_device* device);

}  // namespace usb_info::detail
