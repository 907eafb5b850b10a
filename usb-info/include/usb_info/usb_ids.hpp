#pragma once
// Vendor and product names from the public USB ID database (the usb.ids list).
//
// Kept small in private memory: the list stays a read-only mapping of the file (pages
// the kernel shares with its cache and can drop), and the process holds only two
// arrays sorted for binary search: each vendor's name, and where each vendor's
// products are in the list (a product is looked up among its vendor's lines). Names
// are the list's entries as they stand; entries that are not valid UTF-8 are left out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usb_info {

class UsbIds {
 public:
  UsbIds() = default;  // knows no names

  // Nothing when the file cannot be read.
  [[nodiscard]] static std::optional<UsbIds> load(const std::filesystem::path& path);
  // Parses the text of a usb.ids file.
  [[nodiscard]] static UsbIds parse(std::string_view text);

  // The process's database, read once on first use: the file named by PLUGVIGIL_USB_IDS,
  // else the first of /usr/share/misc/usb.ids and /usr/share/hwdata/usb.ids. Without a
  // readable file every name is empty, with one warning. Safe from any thread.
  [[nodiscard]] static const UsbIds& system();

  // Empty when the database has no such entry.
  [[nodiscard]] std::string_view vendor(std::uint16_t vid) const;
  [[nodiscard]] std::string_view product(std::uint16_t vid, std::uint16_t pid) const;

  [[nodiscard]] std::size_t vendor_count() const { return vendors_.size(); }
  // Product entries of the list (a product listed twice counts twice).
  [[nodiscard]] std::size_t product_count() const { return product_count_; }
  // The private bytes held: both arrays (the list's text is a mapping of the file).
  [[nodiscard]] std::size_t memory_bytes() const;

 private:
  // A vendor's name, or a stretch of the list below a vendor line (its products), by
  // offsets into the text.
  struct Entry {
    std::uint32_t vid;
    std::uint32_t offset;
    std::uint32_t length;
  };
  void index(std::string_view text);

  std::shared_ptr<const void> owner_;  // keeps `text_` alive: the mapping, or a copy
  std::string_view text_;
  std::vector<Entry> vendors_;  // by vid; a repeated vid keeps its first name
  std::vector<Entry> blocks_;   // by vid, in the list's order within one vid
  std::size_t product_count_ = 0;
};

}  // namespace usb_info
