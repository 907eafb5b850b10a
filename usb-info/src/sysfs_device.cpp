#include "sysfs_device.hpp"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "libusb_device.hpp"

namespace usb_info::detail {

namespace {

constexpr std::string_view kDevices = "/sys/bus/usb/devices/";
// Larger than any string attribute (127 characters of at most three bytes, and the newline).
constexpr std::size_t kReadChunk = 512;

int open_retrying(int directory, const char* name, int flags) {
  int fd = -1;
  do {
    fd = directory < 0 ? ::open(name, flags) : ::openat(directory, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<std::string> read_all(int fd) {
  std::string text;
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string sysfs_name(libusb_device* device) {
  const std::string place = port_text(device);
  if (place.empty() || place.find('-') != std::string::npos) return place;
  return "usb" + place;  // a root hub: its bus alone
}

std::optional<SysfsDevice> SysfsDevice::of(libusb_device* device) {
  const std::string name = sysfs_name(device);
  if (name.empty()) return std::nullopt;
  const std::string path = std::string(kDevices) + name;
  const int directory = open_retrying(-1, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return std::nullopt;
  SysfsDevice found(directory);
  const auto address = found.attribute("devnum");
  unsigned number = 0;
  if (!address || std::from_chars(address->data(), address->data() + address->size(), number).ec != std::errc{} ||
      number != libusb_get_device_address(device)) {
    return std::nullopt;
  }
  return found;
}

SysfsDevice::SysfsDevice(SysfsDevice&& other) noexcept : directory_(std::exchange(other.directory_, -1)) {}

SysfsDevice& SysfsDevice::operator=(SysfsDevice&& other) noexcept {
  if (this != &other) {
    if (directory_ >= 0) ::close(directory_);
    directory_ = std::exchange(other.directory_, -1);
  }
  return *this;
}

SysfsDevice::~SysfsDevice() {
  if (directory_ >= 0) ::close(directory_);
}

std::optional<std::string> SysfsDevice::attribute(const char* name) const {
  const int fd = open_retrying(directory_, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_all(fd);
  ::close(fd);
  if (text && text->ends_with('\n')) text->pop_back();
  return text;
}

}  // namespace usb_info::detail
