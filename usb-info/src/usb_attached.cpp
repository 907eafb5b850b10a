/*
 * Keeps one UsbInfo record per port, so a record for a port already held replaces the earlier one.
 */
#include "usb_info/usb_attached.hpp"

namespace usb_info {

std::optional<UsbInfo> UsbAttached::insert(UsbInfo record) {
  if (!record.port) return record;
  UsbPort key = *record.port;
  // When the key exists, try_emplace leaves record unmoved, which lets it still be assigned below.
  auto [at, inserted] = records_.try_emplace(std::move(key), std::move(record));
  if (inserted) return std::nullopt;
  std::optional<UsbInfo> previous = std::move(at->second);
  at->second = std::move(record);
  return previous;
}

std::optional<UsbInfo> UsbAttached::remove(const UsbPort& port) {
  auto found = records_.find(port);
  if (found == records_.end()) return std::nullopt;
  std::optional<UsbInfo> removed = std::move(found->second);
  records_.erase(found);
  return removed;
}

}  // namespace usb_info
