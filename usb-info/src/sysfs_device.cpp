#include "sysfs_device.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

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

// How far below an interface a tty's directory sits: "tty/ttyACM0" for a CDC device,
// "ttyUSB0/tty/ttyUSB0" behind a USB-serial driver.
constexpr int kTtyDepth = 3;

// The names of the directories in `directory` (links, such as `driver` or `subsystem`,
// are not followed).
std::vector<std::string> subdirectories(int directory) {
  std::vector<std::string> names;
  const int copy = ::dup(directory);  // closedir closes the descriptor it was given
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      is_directory = ::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    }
    if (is_directory) names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

struct TtyFound {
  std::string path;  // below the USB device's directory
  std::string name;  // its node's name
};

// The DEVNAME of a tty device's directory; nothing for another kind of device or a tty
// without a node.
std::optional<std::string> tty_node_name(int directory) {
  std::array<char, kReadChunk> link{};
  const ssize_t length = ::readlinkat(directory, "subsystem", link.data(), link.size());
  if (length <= 0 || !std::string_view(link.data(), static_cast<std::size_t>(length)).ends_with("/tty")) {
    return std::nullopt;
  }
  const int fd = open_retrying(directory, "uevent", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto uevent = read_all(fd);
  ::close(fd);
  if (!uevent) return std::nullopt;
  constexpr std::string_view kKey = "DEVNAME=";
  for (std::size_t at = 0; at < uevent->size();) {
    const std::size_t end = std::min(uevent->find('\n', at), uevent->size());
    const std::string_view line(uevent->data() + at, end - at);
    if (line.starts_with(kKey) && line.size() > kKey.size()) return std::string(line.substr(kKey.size()));
    at = end + 1;
  }
  return std::nullopt;
}

// Adds the ttys at and below `path` (relative to `base`), `depth` levels down at most.
void find_ttys(int base, const std::string& path, int depth, std::vector<TtyFound>& found) {
  const int directory = open_retrying(base, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  if (auto name = tty_node_name(directory)) {
    found.push_back({path, std::move(*name)});
  } else if (depth > 0) {
    for (const auto& entry : subdirectories(directory)) {
      if (entry != "power") find_ttys(base, path + "/" + entry, depth - 1, found);
    }
  }
  ::close(directory);
}

}  // namespace

std::string sysfs_name(libusb_device* device) {
  const std::string place = port_text(device);
  if (place.empty() || place.find('-') != std::string::npos) return place;
  return "usb" + place;  // a root hub: its bus alone
}

std::optional<SysfsDevice> SysfsDevice::named(const std::string& sysname) {
  if (sysname.empty() || sysname.find('/') != std::string::npos) return std::nullopt;
  const std::string path = std::string(kDevices) + sysname;
  const int directory = open_retrying(-1, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return std::nullopt;
  return SysfsDevice(directory, sysname);
}

std::optional<SysfsDevice> SysfsDevice::of(libusb_device* device) {
  auto found = named(sysfs_name(device));
  if (!found) return std::nullopt;
  const auto address = found->attribute("devnum");
  unsigned number = 0;
  if (!address || std::from_chars(address->data(), address->data() + address->size(), number).ec != std::errc{} ||
      number != libusb_get_device_address(device)) {
    return std::nullopt;
  }
  return found;
}

SysfsDevice::SysfsDevice(SysfsDevice&& other) noexcept
    : directory_(std::exchange(other.directory_, -1)), sysname_(std::move(other.sysname_)) {}

SysfsDevice& SysfsDevice::operator=(SysfsDevice&& other) noexcept {
  if (this != &other) {
    if (directory_ >= 0) ::close(directory_);
    directory_ = std::exchange(other.directory_, -1);
    sysname_ = std::move(other.sysname_);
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

std::optional<std::string> SysfsDevice::first_tty() const {
  std::vector<TtyFound> found;
  for (const auto& entry : subdirectories(directory_)) {
    // The device's interfaces are named after it ("1-2:1.0"); the devices behind a hub
    // are directories of the hub itself, and are not entered.
    if (entry.starts_with(sysname_ + ":")) find_ttys(directory_, entry, kTtyDepth, found);
  }
  if (found.empty()) return std::nullopt;
  return std::ranges::min(found, {}, &TtyFound::path).name;
}

}  // namespace usb_info::detail
