#pragma once
// Thin owners and readers over libusb's device calls, shared by the record and the
// subsystem checks.

#include <libusb.h>

#include <memory>
#include <optional>
#include <string>

namespace usb_info::detail {

struct HandleCloser {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleCloser>;

struct ConfigFreer {
  void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, ConfigFreer>;

[[nodiscard]] std::optional<libusb_device_descriptor> device_descriptor(libusb_device* device);
[[nodiscard]] ConfigDescriptor active_config(libusb_device* device);  // null when unreadable

// The bus number, then "-" and the port numbers joined by "." (1-2.4); the bus alone
// for a device without port numbers (a root hub); empty when they cannot be read.
[[nodiscard]] std::string port_text(libusb_device* device);

}  // namespace usb_info::detail
