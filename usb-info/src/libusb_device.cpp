/*
 * Wraps libusb's descriptor and port queries so that callers get owned or copied values and never
 * see libusb's status codes.
 */
#include "libusb_device.hpp"

#include <fmt/core.h>
#include <array>

namespace usb_info::detail {

namespace {
constexpr int kMaxPortNumbers = 7;
}

std::optional<libusb_device_descriptor> device_descriptor(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return std::nullopt;
  return descriptor;
}

ConfigDescriptor active_config(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  // On failure nothing was allocated, so an empty owner is returned.
  if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) return nullptr;
  return ConfigDescriptor(config);
}

std::string port_text(libusb_device* device) {
  std::array<std::uint8_t, kMaxPortNumbers> ports{};
  // libusb reports an error (a negative count) when the buffer is too small, and the text is then
  // empty.
  const int count = libusb_get_port_numbers(device, ports.data(), kMaxPortNumbers);
  if (count < 0) return {};
  std::string text = fmt::format("{}", libusb_get_bus_number(device));
  // Bus 1 with ports {2, 4} gives "1-2.4"; with a count of 0 only the bus, "1", is left.
  for (int i = 0; i < count; ++i) text += fmt::format("{}{}", i == 0 ? '-' : '.', ports[static_cast<std::size_t>(i)]);
  return text;
}

}  // namespace usb_info::detail
