#include "usb_info/usb_info.hpp"

#include <fmt/core.h>
#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "libusb_device.hpp"
#include "sysfs_device.hpp"
#include "text.hpp"
#include "usb_info/usb_ids.hpp"

namespace usb_info {

namespace {

constexpr std::size_t kStringBuffer = 128;  // libusb's ASCII reader's buffer, its terminating zero included
constexpr std::size_t kMaxDescriptor = 255;
constexpr std::uint16_t kUsEnglish = 0x0409;
constexpr std::string_view kDevPrefix = "/dev/";

// The language that string descriptors are read in: the first of the device's table.
// A device whose table cannot be read gets US English, as the kernel assumes for such
// devices, so that each string is still asked for and fails, if it does, on its own.
std::uint16_t string_language(libusb_device_handle* handle) {
  std::array<unsigned char, kMaxDescriptor> table{};
  const int length = libusb_get_string_descriptor(handle, 0, 0, table.data(), static_cast<int>(table.size()));
  if (length < 4) return kUsEnglish;
  return static_cast<std::uint16_t>(table[2] | (table[3] << 8));
}

// A device string as the record keeps it: cut at its first zero, trimmed, and empty
// unless UTF-8.
std::string finish_string(std::string text) {
  text.resize(std::min(text.find('\0'), text.size()));
  if (!common::is_valid_utf8(text)) return {};
  return std::string(detail::trim_white_space(text));
}

// A string descriptor as libusb's ASCII reader gives it (a character outside ASCII
// becomes '?', at most 127 of them), finished; empty for index 0 or a failed read. The
// language is read once per device rather than once per string: each read is a round
// trip to the device.
std::string read_string(libusb_device_handle* handle, std::uint16_t language, std::uint8_t index) {
  if (index == 0) return {};
  std::array<unsigned char, kMaxDescriptor> descriptor{};
  const int length =
      libusb_get_string_descriptor(handle, index, language, descriptor.data(), static_cast<int>(descriptor.size()));
  if (length < 2 || descriptor[1] != LIBUSB_DT_STRING || descriptor[0] > length) return {};
  const std::span<const std::uint8_t> body(descriptor.data(), std::max<std::size_t>(descriptor[0], 2));
  return finish_string(detail::ascii_from_utf16le(body.subspan(2), kStringBuffer));
}

// The same text from the UTF-8 copy that the kernel keeps in sysfs.
std::string string_from_kernel(std::string_view attribute) {
  return finish_string(detail::ascii_from_utf8(attribute, kStringBuffer));
}

// A string of the record, where the device descriptor says it is.
struct StringField {
  std::string UsbInfo::*field;
  std::uint8_t index;
  const char* attribute;  // its name in sysfs
};
using StringFields = std::vector<StringField>;

// The strings the device has (a non-zero index), in the order they are read.
StringFields string_fields(const libusb_device_descriptor& descriptor) {
  StringFields fields;
  const StringField all[] = {{&UsbInfo::manufacturer, descriptor.iManufacturer, "manufacturer"},
                             {&UsbInfo::product, descriptor.iProduct, "product"},
                             {&UsbInfo::serialNumber, descriptor.iSerialNumber, "serial"}};
  for (const auto& field : all) {
    if (field.index != 0) fields.push_back(field);
  }
  return fields;
}

// Reads `fields` from the device through libusb; a string that cannot be read stays empty.
void read_strings(libusb_device_handle* handle, const StringFields& fields, UsbInfo& info) {
  if (fields.empty()) return;
  const auto language = string_language(handle);
  for (const auto& field : fields) info.*field.field = read_string(handle, language, field.index);
}

// Takes what the kernel keeps of `fields` into `info`; returns those it does not keep.
StringFields take_kernel_strings(libusb_device* device, const StringFields& fields, UsbInfo& info) {
  const auto sysfs = detail::SysfsDevice::of(device);
  if (!sysfs) return fields;
  StringFields missing;
  for (const auto& field : fields) {
    if (auto text = sysfs->attribute(field.attribute)) {
      info.*field.field = string_from_kernel(*text);
    } else {
      missing.push_back(field);
    }
  }
  return missing;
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
  UsbInfo info = basic_info(device);
  const auto descriptor = detail::device_descriptor(device);
  if (!descriptor) return info;
  const StringFields missing = take_kernel_strings(device, string_fields(*descriptor), info);
  if (missing.empty()) return info;
  libusb_device_handle* raw = nullptr;
  if (libusb_open(device, &raw) != LIBUSB_SUCCESS) return info;
  const detail::Handle handle(raw);
  read_strings(handle.get(), missing, info);
  return info;
}

UsbInfo UsbInfo::from(libusb_device_handle* handle) {
  libusb_device* device = libusb_get_device(handle);
  UsbInfo info = basic_info(device);
  if (const auto descriptor = detail::device_descriptor(device)) read_strings(handle, string_fields(*descriptor), info);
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
