#include "usb_sim/kernel_strings.hpp"

#include <algorithm>
#include <cerrno>
#include <variant>

namespace usb_sim {

namespace {

constexpr std::uint8_t kStringDescriptor = 3;
constexpr std::size_t kLongestRequest = 255;

bool is_surrogate(unsigned unit) { return (unit & 0xf800) == 0xd800; }
bool is_low_surrogate(unsigned unit) { return (unit & 0xfc00) == 0xdc00; }

void put_utf8(char32_t character, std::string& out) {
  auto byte = [&out](unsigned value) { out += static_cast<char>(value); };
  if (character < 0x80) {
    byte(character);
  } else if (character < 0x800) {
    byte(0xc0 | (character >> 6));
    byte(0x80 | (character & 0x3f));
  } else if (character < 0x10000) {
    byte(0xe0 | (character >> 12));
    byte(0x80 | ((character >> 6) & 0x3f));
    byte(0x80 | (character & 0x3f));
  } else {
    byte(0xf0 | (character >> 18));
    byte(0x80 | ((character >> 12) & 0x3f));
    byte(0x80 | ((character >> 6) & 0x3f));
    byte(0x80 | (character & 0x3f));
  }
}

// A string read as the kernel's string reader does it: one request for up to 255
// bytes (a stall, a descriptor of another type or an empty answer failing it), the
// length cut to what bLength says and to whole units. The bytes of the descriptor, or
// the error the kernel would have.
using Read = std::variant<std::vector<std::uint8_t>, int>;

Read read_string(const StringDescriptors& strings, std::uint8_t index) {
  const auto found = strings.find(index);
  if (found == strings.end()) return -EPIPE;
  std::vector<std::uint8_t> answer = found->second;
  if (answer.size() > kLongestRequest) answer.resize(kLongestRequest);
  if (answer.size() >= 2 && answer[1] != kStringDescriptor) return -ENODATA;
  std::size_t length = answer.size();
  if (length < 2) return -EINVAL;
  length = std::min<std::size_t>(length, answer[0]);
  length -= length & 1;
  if (length < 2) return -EINVAL;
  answer.resize(length);
  return answer;
}

// Whether the kernel asks for strings at all: it falls back to US English when the
// language table is malformed, and gives up on strings when it cannot be read.
bool has_language(const StringDescriptors& strings) {
  const Read table = read_string(strings, 0);
  if (const int* error = std::get_if<int>(&table)) return *error == -ENODATA;
  return true;  // the first language, or English when the table names none
}

}  // namespace

std::string kernel_utf8_from_utf16le(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [bytes](std::size_t at) { return static_cast<unsigned>(bytes[2 * at] | (bytes[2 * at + 1] << 8)); };
  for (std::size_t at = 0; at < units;) {
    const unsigned unit = unit_at(at++);
    if (unit == 0) break;
    if (!is_surrogate(unit)) {
      put_utf8(unit, out);
      continue;
    }
    if (is_low_surrogate(unit)) continue;
    if (at >= units) break;
    const unsigned low = unit_at(at);
    if (!is_low_surrogate(low)) continue;
    ++at;
    put_utf8(0x10000 + (((unit & 0x3ff) << 10) | (low & 0x3ff)), out);
  }
  return out;
}

std::optional<std::string> kernel_string_attribute(const StringDescriptors& strings, std::uint8_t index) {
  if (index == 0 || !has_language(strings)) return std::nullopt;
  const Read read = read_string(strings, index);
  const auto* descriptor = std::get_if<std::vector<std::uint8_t>>(&read);
  if (!descriptor) return std::nullopt;
  std::string text = kernel_utf8_from_utf16le(std::span(*descriptor).subspan(2));
  if (text.empty()) return std::nullopt;
  return text + "\n";
}

}  // namespace usb_sim
