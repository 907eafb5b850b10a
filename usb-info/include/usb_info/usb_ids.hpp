#pragma once
// Vendor and product names from the public USB ID database (the usb.ids list).
//
// Kept compact: the names in one string arena and two arrays of ids sorted for
// binary search (vendors; vendor-and-product pairs). Names are the list's entries
// as they stand; entries that are not valid UTF-8 are left out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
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
  [[nodiscard]] std::size_t product_count() const { return products_.size(); }
  // The bytes held: arena and both arrays.
  [[nodiscard]] std::size_t memory_bytes() const;

 private:
  struct Entry {
    std::uint32_t key;  // vid, or vid << 16 | pid
    std::uint32_t offset;
    std::uint32_t length;
  };
  [[nodiscard]] std::string_view lookup(const std::vector<Entry>& entries, std::uint32_t key) const;
  void add(std::vector<Entry>& entries, std::uint32_t key, std::string_view name);
  void finish();

  std::string arena_;
  std::vector<Entry> vendors_;
  std::vector<Entry> products_;
};

}  // namespace usb_info
