#pragma once
// UsbInfo: the one record by which the system describes a USB device. Its JSON and
// MessagePack forms are read by other programs: keys in declaration order, empty texts
// and absent values left out, ids as numbers, the speed as a 64-bit float.

#include <cstdint>
#include <cstring>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "usb_info/usb_portmap.hpp"
#include "usb_info/usb_subsystem.hpp"

struct libusb_device;
struct libusb_device_handle;

namespace usb_info {

struct UsbInfo {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::string idVendor;                // vid as four upper-case hexadecimal digits
  std::string idProduct;               // pid in the same form
  std::string subsystem;               // a subsystem name; in the attached-device table all of them joined by ","
  std::optional<std::string> devName;  // serial node without "/dev/"
  std::optional<std::string> devPath;  // serial node's full path
  std::string manufacturer;
  std::string product;
  std::string vendorFromDb;
  std::string productFromDb;
  std::string serialNumber;
  std::optional<UsbPort> port;
  double speed = 0;  // Mbit/s; 0 when unknown

  // The ids, their texts and the database names; everything else empty.
  [[nodiscard]] static UsbInfo from_ids(std::uint16_t vid, std::uint16_t pid);
  // From what libusb holds without opening the device: ids (0 when the descriptor cannot
  // be read), subsystem "usb", port and speed.
  [[nodiscard]] static UsbInfo basic_info(libusb_device* device);
  // basic_info plus manufacturer, product and serial number: from what the kernel read
  // when it enumerated the device (its sysfs attributes, in the text the handle's read
  // gives), and through a handle only for a string the kernel does not have. The device
  // is not opened when the kernel has every string it names, so nothing is sent to it
  // and a suspended device stays asleep. A string that cannot be had stays empty.
  [[nodiscard]] static UsbInfo from(libusb_device* device);
  // basic_info plus manufacturer, product and serial number read through the handle
  // (libusb's ASCII reading: one '?' per UTF-16 unit outside ASCII, at most 127
  // characters, cut at a zero, trimmed, empty unless UTF-8); a string that cannot be
  // read stays empty.
  [[nodiscard]] static UsbInfo from(libusb_device_handle* handle);
  // The record from the device with its most specific subsystem (and serial node).
  [[nodiscard]] static UsbInfo from_specific(libusb_device* device);

  // Sets `subsystem`; for UsbSerial looks up the device's serial node (by its place, by
  // its ids when it has none) and keeps the old names when there is none; any other
  // subsystem clears them.
  void update_subsystem(UsbSubsystem kind);

  friend bool operator==(const UsbInfo&, const UsbInfo&) = default;
};

// libusb's speed code as Mbit/s: 1.5, 12, 480, 5000, 10000; 0 for unknown codes.
[[nodiscard]] double speed_mbps(int libusb_speed);

// Calls visit(key, value) for every entry of the serialized forms, in order: the ids
// always, texts when not empty, optional values when present, the speed from 1.5 up.
template <typename Visitor>
void for_each_entry(const UsbInfo& info, Visitor&& visit) {
  auto text = [&visit](const char* key, const std::string& value) {
    if (!value.empty()) visit(key, value);
  };
  auto optional = [&visit](const char* key, const auto& value) {
    if (value) visit(key, *value);
  };
  visit("vid", info.vid);
  visit("pid", info.pid);
  text("idVendor", info.idVendor);
  text("idProduct", info.idProduct);
  text("subsystem", info.subsystem);
  optional("devName", info.devName);
  optional("devPath", info.devPath);
  text("manufacturer", info.manufacturer);
  text("product", info.product);
  text("vendorFromDb", info.vendorFromDb);
  text("productFromDb", info.productFromDb);
  text("serialNumber", info.serialNumber);
  optional("port", info.port);
  if (info.speed >= 1.5) visit("speed", info.speed);
}

void to_json(nlohmann::ordered_json& json, const UsbInfo& info);

namespace detail {

// A float 64 even for whole numbers: msgpack-cxx's pack_double writes 480.0 as the
// integer 480, which the wire does not allow, so the nine bytes are appended as they are.
template <typename Stream>
void pack_float64(msgpack::packer<Stream>& out, double value) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  char bytes[9];
  bytes[0] = static_cast<char>(0xcb);
  for (int i = 0; i < 8; ++i) bytes[8 - i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  out.pack_bin_body(bytes, sizeof bytes);  // raw bytes, no header of its own
}

}  // namespace detail
}  // namespace usb_info

namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
  namespace adaptor {

  // The JSON object's entries as a map: ids as unsigned integers in their shortest
  // form, the speed as float 64, the port as its own map.
  template <>
  struct pack<usb_info::UsbInfo> {
    template <typename Stream>
    packer<Stream>& operator()(packer<Stream>& out, const usb_info::UsbInfo& info) const {
      std::uint32_t entries = 0;
      usb_info::for_each_entry(info, [&entries](const char*, const auto&) { ++entries; });
      out.pack_map(entries);
      usb_info::for_each_entry(info, [&out](const char* key, const auto& value) {
        out.pack(key);
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, double>) {
          usb_info::detail::pack_float64(out, value);
        } else {
          out.pack(value);
        }
      });
      return out;
    }
  };

  }  // namespace adaptor
}
}  // namespace msgpack
