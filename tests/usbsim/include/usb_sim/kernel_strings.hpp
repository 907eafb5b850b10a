#pragma once
// The device strings that the kernel keeps when it enumerates a device, as the simulated
// tree writes them to sysfs (`manufacturer`, `product`, `serial`).
//
// The kernel reads each string once, in the first language of the device's table, and
// keeps it as UTF-8 followed by a newline. It keeps nothing when the read fails (a stall,
// a descriptor of another type, an empty or one-byte answer), when the text is empty,
// or when the language table cannot be read at all (then it asks for no string).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace usb_sim {

// Whole string descriptors by index, as the device answers them (0: the language table).
using StringDescriptors = std::map<std::uint8_t, std::vector<std::uint8_t>>;

// The attribute's contents for string `index` (newline included), or nothing when the
// kernel would not have the attribute. Index 0 has none.
[[nodiscard]] std::optional<std::string> kernel_string_attribute(const StringDescriptors& strings, std::uint8_t index);

// UTF-16LE bytes as the kernel turns them into UTF-8: up to the first zero unit, a pair
// of surrogates as one character, a low surrogate alone or a high one not followed by a
// low one left out, a high surrogate in the last unit ending the text. A last odd byte
// is no unit.
[[nodiscard]] std::string kernel_utf8_from_utf16le(std::span<const std::uint8_t> bytes);

}  // namespace usb_sim
