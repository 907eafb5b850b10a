#include "usb_info/usb_info.hpp"

#include <array>
#include <fmt/core.h>

#include "common/utf8.hpp"
#include "libusb_device.hpp"
#include "text.hpp"
#include "usb_info/usb_ids.hpp"

namespace usb_info {

namespace {

constexpr std::size_t kStringBuffer = 128;
constexpr std::string_view kDevPrefix = "/dev/";

// One string descriptor in ASCII, cut at its first zero byte and trimmed; empty for
// index 0, a failed read or bytes that are not UTF-8.
std::string read_string(libusb_device_handle* handle, std::uint8_t index) {
  if (index == 0) return {};
  std::array<unsigned char, kStringBuffer> buffer{};
  const int length = libusb_get_string_descriptor_ascii(handle, index, buffer.data(), static_cast<int>(buffer.size()));
  if (length < 0) return {};
  std::string_view text(reinterpret_cast<const char*>(buffer.data()),
                        std::min(static_cast<std::size_t>(length), buffer.size()));
  text = text.substr(0, text.find('\0'));
  if (!common::is_valid_utf8(text)) return {};
  return std::string(detail::trim_white_space(text));
}

}  // namespace

double speed_mbps(int libusb_speed) {
  switch (libusb_speed) {
    case LIBUSB_SPEED_LOW: return 1.5;
    case LIBUSB_SPEED_FULL: return 12;
    case LIBUSB_SPEED_HIGH: return 480;
    case LIBUSB_SPEED_SUPER: return 5000;
    case LIBUSB_SPEED_SUPER_PLUS: return 10000;
    default: return 0;
  }
}

UsbInfo UsbInfo::from_ids(std::uint16_t vid, std::uint16_t pid) {
  const UsbIds& names = UsbIds::system();
  UsbInfo info;
  info.vid = vid;
  info.pid = pid;
  info.idVendor = fmt::format("{:04X}", vid);
  info.idProduct = fmt::format("{:04X}", pid);
  info.vendorFromDb = names.vendor(vid);
  info.productFromDb = names.product(vid, pid);
  return info;
}

UsbInfo UsbInfo::basic_info(libusb_device* device) {
  const auto descriptor = detail::device_descriptor(device);
  UsbInfo info = descriptor ? from_ids(descriptor->idVendor, descriptor->idProduct) : UsbInfo{};
  info.subsystem = name(UsbSubsystem::Usb);
  info.port = UsbPort::from_port(detail::port_text(device));
  info.speed = speed_mbps(libusb_get_device_speed(device));
  return info;
}

UsbInfo UsbInfo::from(libusb_device* device) {
  libusb_device_handle* raw = nullptr;
  if (libusb_open(device, &raw) != LIBUSB_SUCCESS) return basic_info(device);
  const detail::Handle handle(raw);
  return from(handle.get());
}

UsbInfo UsbInfo::from(libusb_device_handle* handle) {
  libusb_device* device = libusb_get_device(handle);
  UsbInfo info = basic_info(device);
  if (const auto descriptor = detail::device_descriptor(device)) {
    info.manufacturer = read_string(handle, descriptor->iManufacturer);
    info.product = read_string(handle, descriptor->iProduct);
    info.serialNumber = read_string(handle, descriptor->iSerialNumber);
  }
  return info;
}

UsbInfo UsbInfo::from_specific(libusb_device* device) {
  UsbInfo info = from(device);
  const UsbSubsystems kinds = device_subsystems(device);
  if (!kinds.empty()) info.update_subsystem(*kinds.rbegin());
  return info;
}

void UsbInfo::update_subsystem(UsbSubsystem kind) {
  subsystem = name(kind);
  if (kind != UsbSubsystem::UsbSerial) {
    devName.reset();
    devPath.reset();
    return;
  }
  const std::string_view place = port ? std::string_view(port->devport) : std::string_view();
  auto path = find_serial_port_name_at(place, vid, pid);
  if (!path) return;
  if (path->starts_with(kDevPrefix)) {
    devName = path->substr(kDevPrefix.size());
    devPath = std::move(*path);
  } else {
    devName = std::move(*path);
    devPath.reset();
  }
}

void to_json(nlohmann::ordered_json& json, const UsbInfo& info) {
  json = nlohmann::ordered_json::object();
  for_each_entry(info, [&json](const char* key, const auto& value) { json[key] = value; });
}

}  // namespace usb_info
