#pragma once
// The devices currently attached, by their place. Owned and used by one thread (the
// monitor's event handler); no locking.

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "usb_info/usb_info.hpp"

namespace usb_info {

class UsbAttached {
 public:
  UsbAttached() = default;

  // Stores the record under its port and gives back the one stored there before; a
  // record without a port is not stored and is given back.
  std::optional<UsbInfo> insert(UsbInfo record);
  // Takes the record stored under `port` out of the table.
  std::optional<UsbInfo> remove(const UsbPort& port);

  [[nodiscard]] std::size_t size() const { return records_.size(); }

 private:
  std::unordered_map<UsbPort, UsbInfo> records_;
};

}  // namespace usb_info
