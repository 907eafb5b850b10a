#include "usb_info/usb_ids.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace usb_info {

namespace {

constexpr std::string_view kTarget = "usb_info::usb_ids";
constexpr const char* kPathVariable = "PLUGVIGIL_USB_IDS";
constexpr std::string_view kDefaultPaths[] = {"/usr/share/misc/usb.ids", "/usr/share/hwdata/usb.ids"};

std::optional<std::uint16_t> hex_id(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::uint16_t id = 0;
  for (char c : text.substr(0, 4)) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    id = static_cast<std::uint16_t>((id << 4) | digit);
  }
  return id;
}

// "xxxx  Name": the id and the name; nothing unless four hex digits are followed by a blank.
std::optional<std::pair<std::uint16_t, std::string_view>> id_and_name(std::string_view line) {
  auto id = hex_id(line);
  if (!id || line.size() < 5 || (line[4] != ' ' && line[4] != '\t')) return std::nullopt;
  std::string_view name = line.substr(5);
  name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
  name.remove_suffix(name.size() - std::min(name.find_last_not_of(" \t\r") + 1, name.size()));
  return std::pair{*id, name};
}

// A read-only mapping of a whole file: parsing from it costs no heap, and its pages
// leave the process with the mapping.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      size_ = static_cast<std::size_t>(info.st_size);
      void* data = size_ == 0 ? nullptr : ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      ok_ = size_ == 0 || data != MAP_FAILED;
      if (ok_ && data) data_ = static_cast<const char*>(data);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::string_view text() const { return data_ ? std::string_view(data_, size_) : std::string_view(); }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

// Whether a line starts with a tab and is no deeper line (an interface: two tabs).
bool is_product_line(std::string_view line) { return line.size() > 1 && line[0] == '\t' && line[1] != '\t'; }

// The product line's id and name, when it is one whose name is UTF-8.
std::optional<std::pair<std::uint16_t, std::string_view>> product_entry(std::string_view line) {
  if (!is_product_line(line)) return std::nullopt;
  auto entry = id_and_name(line.substr(1));
  if (!entry || !common::is_valid_utf8(entry->second)) return std::nullopt;
  return entry;
}

// Calls line(text, offset of the line, the line) for every line but blank lines and comments.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.front() != '#') visit(at, line);
    at = end + 1;
  }
}

UsbIds load_system() {
  if (const char* named = std::getenv(kPathVariable); named && *named) {
    if (auto ids = UsbIds::load(named)) return std::move(*ids);
    logging::warn(kTarget, "Cannot read the USB ID database {} named by {}; vendor and product names stay empty", named,
                  kPathVariable);
    return {};
  }
  for (std::string_view path : kDefaultPaths) {
    if (auto ids = UsbIds::load(path)) return std::move(*ids);
  }
  logging::warn(kTarget, "No USB ID database found ({} or {}); vendor and product names stay empty", kDefaultPaths[0],
                kDefaultPaths[1]);
  return {};
}

}  // namespace

std::optional<UsbIds> UsbIds::load(const std::filesystem::path& path) {
  auto file = std::make_shared<const MappedFile>(path);
  if (!file->ok()) return std::nullopt;
  UsbIds ids;
  ids.index(file->text());
  ids.owner_ = std::move(file);
  return ids;
}

UsbIds UsbIds::parse(std::string_view text) {
  auto copy = std::make_shared<const std::string>(text);
  UsbIds ids;
  ids.index(*copy);
  ids.owner_ = std::move(copy);
  return ids;
}

const UsbIds& UsbIds::system() {
  static const UsbIds ids = load_system();
  return ids;
}

// Vendors come first in the list; a line of another section ("C 00  ...") ends the
// current vendor, so that the section's indented lines are not taken for products.
void UsbIds::index(std::string_view text) {
  text_ = text;
  std::size_t vendors = 0;
  for_each_line(text, [&vendors](std::size_t, std::string_view line) {
    vendors += line.front() != '\t' && id_and_name(line) ? 1 : 0;
  });
  vendors_.reserve(vendors);
  blocks_.reserve(vendors);
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t current = kNone;  // the block of the vendor whose lines these are
  for_each_line(text, [&](std::size_t at, std::string_view line) {
    if (line.front() != '\t') {
      const auto entry = id_and_name(line);
      current = kNone;
      if (!entry) return;
      if (common::is_valid_utf8(entry->second)) {
        vendors_.push_back({entry->first, static_cast<std::uint32_t>(entry->second.data() - text.data()),
                            static_cast<std::uint32_t>(entry->second.size())});
      }
      current = blocks_.size();
      blocks_.push_back({entry->first, static_cast<std::uint32_t>(at + line.size()), 0});
    } else if (current != kNone) {
      Entry& block = blocks_[current];
      block.length = static_cast<std::uint32_t>(at + line.size() - block.offset);
      product_count_ += product_entry(line) ? 1 : 0;
    }
  });
  auto by_vid = [](const Entry& a, const Entry& b) { return a.vid < b.vid; };
  std::stable_sort(vendors_.begin(), vendors_.end(), by_vid);
  vendors_.erase(
      std::unique(vendors_.begin(), vendors_.end(), [](const Entry& a, const Entry& b) { return a.vid == b.vid; }),
      vendors_.end());
  std::stable_sort(blocks_.begin(), blocks_.end(), by_vid);
  std::erase_if(blocks_, [](const Entry& empty) { return empty.length == 0; });
  vendors_.shrink_to_fit();
  blocks_.shrink_to_fit();
}

std::string_view UsbIds::vendor(std::uint16_t vid) const {
  auto found = std::ranges::lower_bound(vendors_, std::uint32_t{vid}, {}, &Entry::vid);
  if (found == vendors_.end() || found->vid != vid) return {};
  return text_.substr(found->offset, found->length);
}

std::string_view UsbIds::product(std::uint16_t vid, std::uint16_t pid) const {
  // The first entry in the list's order: a vendor listed twice has its blocks in order.
  const auto [first, last] = std::ranges::equal_range(blocks_, std::uint32_t{vid}, {}, &Entry::vid);
  for (auto block = first; block != last; ++block) {
    std::string_view found;
    for_each_line(text_.substr(block->offset, block->length), [&](std::size_t, std::string_view line) {
      if (!found.data()) {
        if (auto entry = product_entry(line); entry && entry->first == pid) found = entry->second;
      }
    });
    if (found.data()) return found;
  }
  return {};
}

std::size_t UsbIds::memory_bytes() const { return (vendors_.capacity() + blocks_.capacity()) * sizeof(Entry); }

}  // namespace usb_info
