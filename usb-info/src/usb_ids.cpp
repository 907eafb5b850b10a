#include "usb_info/usb_ids.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Calls visit(is_product, key, name) for every vendor and product line whose name is
// UTF-8. Vendors come first in the list; a line of another section ("C 00  ...") ends
// the current vendor so that the section's indented lines are not taken for products.
template <typename Visit>
void for_each_entry(std::string_view text, Visit visit) {
  std::optional<std::uint16_t> vendor;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      auto entry = id_and_name(line);
      vendor = entry ? std::optional(entry->first) : std::nullopt;
      if (entry && common::is_valid_utf8(entry->second)) visit(false, std::uint32_t{entry->first}, entry->second);
    } else if (vendor && line.size() > 1 && line[1] != '\t') {
      auto entry = id_and_name(line.substr(1));
      if (entry && common::is_valid_utf8(entry->second)) {
        visit(true, (std::uint32_t{*vendor} << 16) | entry->first, entry->second);
      }
    }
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
  const MappedFile file(path);
  if (!file.ok()) return std::nullopt;
  return parse(file.text());
}

UsbIds UsbIds::parse(std::string_view text) {
  // Two passes: the first sizes everything exactly, so nothing is reallocated or left
  // over in the heap.
  std::size_t vendors = 0;
  std::size_t products = 0;
  std::size_t bytes = 0;
  for_each_entry(text, [&](bool product, std::uint32_t, std::string_view name) {
    ++(product ? products : vendors);
    bytes += name.size();
  });
  UsbIds ids;
  ids.arena_.reserve(bytes);
  ids.vendors_.reserve(vendors);
  ids.products_.reserve(products);
  for_each_entry(text, [&ids](bool product, std::uint32_t key, std::string_view name) {
    ids.add(product ? ids.products_ : ids.vendors_, key, name);
  });
  ids.finish();
  return ids;
}

const UsbIds& UsbIds::system() {
  static const UsbIds ids = load_system();
  return ids;
}

void UsbIds::add(std::vector<Entry>& entries, std::uint32_t key, std::string_view name) {
  entries.push_back({key, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(name.size())});
  arena_.append(name);
}

void UsbIds::finish() {
  // A repeated id keeps its first entry.
  for (auto* entries : {&vendors_, &products_}) {
    std::stable_sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    entries->erase(
        std::unique(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.key == b.key; }),
        entries->end());
  }
}

std::string_view UsbIds::lookup(const std::vector<Entry>& entries, std::uint32_t key) const {
  auto found = std::lower_bound(entries.begin(), entries.end(), key,
                                [](const Entry& entry, std::uint32_t wanted) { return entry.key < wanted; });
  if (found == entries.end() || found->key != key) return {};
  return std::string_view(arena_).substr(found->offset, found->length);
}

std::string_view UsbIds::vendor(std::uint16_t vid) const { return lookup(vendors_, vid); }

std::string_view UsbIds::product(std::uint16_t vid, std::uint16_t pid) const {
  return lookup(products_, (std::uint32_t{vid} << 16) | pid);
}

std::size_t UsbIds::memory_bytes() const {
  return arena_.capacity() + (vendors_.capacity() + products_.capacity()) * sizeof(Entry);
}

}  // namespace usb_info
