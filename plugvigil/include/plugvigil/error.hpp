#pragma once
// The service's own error: a closed list of kinds, each rendering a fixed text.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace plugvigil {

enum class ErrorKind : std::uint8_t { Io, Toml, Json, Usb, Parser, AlreadySet, UnknownType, InternalChannel, Messaging };

class Error {
 public:
  [[nodiscard]] static Error io(const std::error_code& code);
  [[nodiscard]] static Error io(std::string description);  // the system's description
  [[nodiscard]] static Error toml(std::string description);
  [[nodiscard]] static Error json(std::string description);
  [[nodiscard]] static Error usb(std::string libusb_text);
  [[nodiscard]] static Error parser(std::string text);
  [[nodiscard]] static Error already_set() { return Error(ErrorKind::AlreadySet, {}); }
  [[nodiscard]] static Error unknown_type() { return Error(ErrorKind::UnknownType, {}); }
  [[nodiscard]] static Error internal_channel() { return Error(ErrorKind::InternalChannel, {}); }
  [[nodiscard]] static Error messaging(std::string messaging_error_text);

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

}  // namespace plugvigil
