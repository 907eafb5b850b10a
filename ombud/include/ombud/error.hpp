#pragma once
// The local bus library's one error type. Each kind renders a fixed text, followed by
// the value it carries where it carries one; the texts are shared with every other
// participant of the bus, so they stay exactly as they are (misspelling included).

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace ombud {

class Error {
 public:
  enum class Kind : std::uint8_t {
    ZeroMq,
    Io,
    Utf8,
    Json,
    MsgPackEncode,
    MsgPackDecode,
    Blob,
    UnsupportedEncoding,
    UnsupportedCompression,
    AlreadyCompressed,
    RpcTimeout,
    RemoteFailure,
    MissingReplyStatus,
    UnknownReplyStatus,
    Other,
  };

  // `detail` is the carried value's text; kinds that carry nothing ignore it.
  explicit Error(Kind kind, std::string detail = std::string()) : kind_(kind), detail_(std::move(detail)) {}
  // A failing ZeroMQ call, carrying its errno (rendered as ZeroMQ's own error string).
  [[nodiscard]] static Error zero_mq(int errnum);
  [[nodiscard]] static Error io(std::error_code code) { return Error(Kind::Io, code.message()); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The errno of a ZeroMq error, 0 for every other kind.
  [[nodiscard]] int zmq_errno() const { return zmq_errno_; }
  [[nodiscard]] std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  int zmq_errno_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace ombud
