/*
 * Reads the unix datagram queue length from /proc on construction. When it is below the wanted
 * length, it tries to write the wanted one and records in description_ which of the four outcomes
 * happened. Only a successful write stores the old value in restore_. The destructor writes that
 * value back and ignores any error, so a length it did not change is never touched.
 */
#include "support/datagram_queue.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace drill {
namespace {

constexpr const char* kSetting = "/proc/sys/net/unix/max_dgram_qlen";

std::optional<long> read_setting() {
  std::ifstream in(kSetting);
  long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// The error text when the setting cannot be written.
std::optional<std::string> write_setting(long value) {
  std::ofstream out(kSetting);
  if (out && (out << value << '\n') && out.flush()) return std::nullopt;
  return std::string(std::strerror(errno));
}

}  // namespace

DatagramQueue::DatagramQueue(long wanted) {
  const auto current = read_setting();
  if (!current) {
    description_ = fmt::format("unknown ({} unreadable)", kSetting);
    return;
  }
  if (*current >= wanted) {
    description_ = fmt::format("{} already", *current);
    return;
  }
  if (auto failed = write_setting(wanted)) {
    description_ = fmt::format("{} (could not raise it to {}: {})", *current, wanted, *failed);
    return;
  }
  restore_ = *current;
  description_ = fmt::format("raised from {} to {} for the drill", *current, wanted);
}

DatagramQueue::~DatagramQueue() {
  if (restore_) static_cast<void>(write_setting(*restore_));
}

}  // namespace drill
