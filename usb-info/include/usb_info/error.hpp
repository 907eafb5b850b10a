#pragma once
// The library's error: a closed list of kinds, each rendering a fixed text. The USB
// failures keep libusb's own error so that callers can name it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace usb_info {

// libusb's failures, with the two that arise while decoding what a device sent.
enum class UsbError : std::uint8_t {
  Io,
  InvalidParam,
  Access,
  NoDevice,
  NotFound,
  Busy,
  Timeout,
  Overflow,
  Pipe,
  Interrupted,
  NoMem,
  NotSupported,
  BadDescriptor,
  BadUnicode,
  Other,
};

// A libusb return code (LIBUSB_ERROR_*); codes libusb does not define give Other.
[[nodiscard]] UsbError usb_error_from_libusb(int code);
// "Input/Output error", "Access denied (insufficient permissions)", ...
[[nodiscard]] std::string_view text(UsbError error);
// "Io", "InvalidParam", ... as device log lines name a failure.
[[nodiscard]] std::string_view short_name(UsbError error);

enum class ErrorKind : std::uint8_t { Usb, Io, Json, Parser, AlreadySet, UnknownType, DeviceNotFound };

class Error {
 public:
  [[nodiscard]] static Error usb(UsbError error) { return Error(ErrorKind::Usb, std::string(usb_info::text(error))); }
  [[nodiscard]] static Error io(const std::error_code& code);
  [[nodiscard]] static Error json(std::string description) { return Error(ErrorKind::Json, std::move(description)); }
  [[nodiscard]] static Error parser(std::string text) { return Error(ErrorKind::Parser, std::move(text)); }
  [[nodiscard]] static Error already_set() { return Error(ErrorKind::AlreadySet, {}); }
  [[nodiscard]] static Error unknown_type() { return Error(ErrorKind::UnknownType, {}); }
  [[nodiscard]] static Error device_not_found() { return Error(ErrorKind::DeviceNotFound, {}); }

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  // The carried value's own text (empty for kinds that carry nothing).
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The full text: the kind's fixed prefix followed by the carried value.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  ErrorKind kind_;
  std::string detail_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace usb_info
