#include "ombud/message.hpp"

#include "common/utf8.hpp"

namespace ombud {

std::string Message::payload_str() const {
  return common::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace ombud
