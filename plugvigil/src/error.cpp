/*
 * Builds the service's errors, each a kind plus a detail string, and renders them as text with a
 * prefix chosen by the kind.
 */
#include "plugvigil/error.hpp"

#include <fmt/core.h>

namespace plugvigil {

Error Error::io(const std::error_code& code) {
  // Formats an OS error as its message followed by its number; a missing file, for example, gives
  // "No such file or directory (os error 2)".
  return io(fmt::format("{} (os error {})", code.message(), code.value()));
}
Error Error::io(std::string description) { return Error(ErrorKind::Io, std::move(description)); }
Error Error::toml(std::string description) { return Error(ErrorKind::Toml, std::move(description)); }
Error Error::json(std::string description) { return Error(ErrorKind::Json, std::move(description)); }
Error Error::usb(std::string libusb_text) { return Error(ErrorKind::Usb, std::move(libusb_text)); }
Error Error::parser(std::string text) { return Error(ErrorKind::Parser, std::move(text)); }
Error Error::messaging(std::string messaging_error_text) {
  return Error(ErrorKind::Messaging, std::move(messaging_error_text));
}

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::Io: return "I/O Error " + detail_;
    case ErrorKind::Toml: return "TOML Error " + detail_;
    case ErrorKind::Json: return "JSON Error " + detail_;
    // USB errors carry libusb's own text alone, with no prefix.
    case ErrorKind::Usb: return detail_;
    case ErrorKind::Parser: return "Parser Error: " + detail_;
    case ErrorKind::AlreadySet: return "Already Set";
    case ErrorKind::UnknownType: return "Unknown Type";
    case ErrorKind::InternalChannel: return "Internal Channel Error";
    case ErrorKind::Messaging: return "Messaging Error " + detail_;
  }
  // Reached only for a kind value outside the listed cases.
  return detail_;
}

}  // namespace plugvigil
