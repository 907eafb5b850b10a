/*
 * Turns libusb's negative status codes into UsbError values and gives each value a short name and
 * a readable text, all read from one table whose rows follow UsbError's order, so a row's index is
 * the enum's value. Error builds its message from a kind and a detail: I/O errors from a
 * std::error_code, the other kinds as prefixed or fixed texts.
 */
#include "usb_info/error.hpp"

#include <libusb.h>

#include <array>

namespace usb_info {

namespace {

struct UsbErrorInfo {
  int code;  // 0 for the failures libusb has no code of its own for
  std::string_view short_name;
  std::string_view text;
};

// In the order of UsbError.
constexpr std::array<UsbErrorInfo, 15> kUsbErrors{{
    {LIBUSB_ERROR_IO, "Io", "Input/Output error"},
    {LIBUSB_ERROR_INVALID_PARAM, "InvalidParam", "Invalid parameter"},
    {LIBUSB_ERROR_ACCESS, "Access", "Access denied (insufficient permissions)"},
    {LIBUSB_ERROR_NO_DEVICE, "NoDevice", "No such device (it may have been disconnected)"},
    {LIBUSB_ERROR_NOT_FOUND, "NotFound", "Entity not found"},
    {LIBUSB_ERROR_BUSY, "Busy", "Resource busy"},
    {LIBUSB_ERROR_TIMEOUT, "Timeout", "Operation timed out"},
    {LIBUSB_ERROR_OVERFLOW, "Overflow", "Overflow"},
    {LIBUSB_ERROR_PIPE, "Pipe", "Pipe error"},
    {LIBUSB_ERROR_INTERRUPTED, "Interrupted", "System call interrupted (perhaps due to signal)"},
    {LIBUSB_ERROR_NO_MEM, "NoMem", "Insufficient memory"},
    {LIBUSB_ERROR_NOT_SUPPORTED, "NotSupported", "Operation not supported or unimplemented on this platform"},
    {0, "BadDescriptor", "Malformed descriptor"},
    {0, "BadUnicode", "Malformed Unicode string"},
    {0, "Other", "Other error"},
}};

// std::array::at throws std::out_of_range for a value past the fifteen rows, instead of reading
// outside the table.
const UsbErrorInfo& info(UsbError error) { return kUsbErrors.at(static_cast<std::size_t>(error)); }

}  // namespace

UsbError usb_error_from_libusb(int code) {
  for (std::size_t i = 0; i < kUsbErrors.size(); ++i) {
    // The code != 0 test keeps a code of 0 from matching the BadDescriptor row, the first row with
    // code 0. So 0, like any code not in the table, gives Other; LIBUSB_ERROR_TIMEOUT matches row
    // 6, which becomes the UsbError with value 6.
    if (kUsbErrors[i].code == code && code != 0) return static_cast<UsbError>(i);
  }
  return UsbError::Other;
}

std::string_view text(UsbError error) { return info(error).text; }
std::string_view short_name(UsbError error) { return info(error).short_name; }

Error Error::io(const std::error_code& code) {
  // The OS message is followed by the raw number; for ENOENT on Linux this gives "No such file or
  // directory (os error 2)".
  return Error(ErrorKind::Io, code.message() + " (os error " + std::to_string(code.value()) + ")");
}

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::Usb: return detail_;
    case ErrorKind::Io: return "I/O Error " + detail_;
    case ErrorKind::Json: return "JSON Error " + detail_;
    case ErrorKind::Parser: return "Parser Error: " + detail_;
    case ErrorKind::AlreadySet: return "Already Set";
    case ErrorKind::UnknownType: return "Unknown Type";
    case ErrorKind::DeviceNotFound: return "Device Not Found";
  }
  // Reached only for a kind value outside the listed cases; the detail is then returned as it is.
  return detail_;
}

}  // namespace usb_info
