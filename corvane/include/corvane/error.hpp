#pragma once
// The one error type of the messaging library: a closed list of kinds, each rendering
// a fixed text. The texts travel to RPC callers, so they are part of the wire contract.
//
// Wrapped kinds (Mqtt to VersionError, and Refused) carry a lower layer's error and
// render as that error's own text, with nothing added. The lower error is kept as its
// text plus the lower library's numeric code where it has one (MQTT library return
// code, errno, ...).
//
// A failed publish is one of two things, and callers must tell them apart: Refused when
// the broker or the encoder refused this one message (it goes no further, the
// connection stays usable, the next message may well go out), anything else when the
// transport failed (connection lost, client disconnected, buffers full while
// disconnected).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace corvane {

enum class BlobErrorKind : std::uint8_t { Custom, UnexpectedEnd, BadUtf8, UnsupportedType, TrailingData };

// The error of the blob payload encoding (raw text, bytes and images).
class BlobError {
 public:
  [[nodiscard]] static BlobError custom(std::string text) { return BlobError(BlobErrorKind::Custom, std::move(text)); }
  [[nodiscard]] static BlobError unexpected_end() { return BlobError(BlobErrorKind::UnexpectedEnd, {}); }
  [[nodiscard]] static BlobError bad_utf8() { return BlobError(BlobErrorKind::BadUtf8, {}); }
  [[nodiscard]] static BlobError unsupported_type() { return BlobError(BlobErrorKind::UnsupportedType, {}); }
  [[nodiscard]] static BlobError trailing_data() { return BlobError(BlobErrorKind::TrailingData, {}); }

  [[nodiscard]] BlobErrorKind kind() const { return kind_; }
  [[nodiscard]] std::string text() const;

  friend bool operator==(const BlobError&, const BlobError&) = default;

 private:
  BlobError(BlobErrorKind kind, std::string custom) : kind_(kind), custom_(std::move(custom)) {}
  BlobErrorKind kind_;
  std::string custom_;
};

enum class ErrorKind : std::uint8_t {
  Mqtt,
  Ombu,
  Io,
  Utf8,
  Json,
  MsgPackEncode,
  MsgPackDecode,
  MsgPackValueDecode,
  TomlDecode,
  VersionError,
  Disconnected,
  ChannelError,
  Timeout,
  SerializationError,
  Blob,
  BadUrl,
  UnsupportedEncoding,
  UnsupportedCompression,
  AlreadyCompressed,
  EmptyAdapter,
  BadRpcRequest,
  UnknownFunction,
  Remote,
  ServiceBusy,
  MissingReplyCode,
  ReplyDeserialization,
  NoReply,
  UnsupportedFeature,
  ParseError,
  BadTopicChar,
  BadType,
  General,
  Refused,
};

class Error {
 public:
  // Wrapped lower-level errors: `text` is the lower error's own text.
  [[nodiscard]] static Error mqtt(int library_code, std::string text);
  [[nodiscard]] static Error ombu(std::string text, int lower_code = 0);
  [[nodiscard]] static Error io(const std::error_code& code);
  [[nodiscard]] static Error io(std::string text);
  [[nodiscard]] static Error utf8(std::string text);
  [[nodiscard]] static Error json(std::string text);
  [[nodiscard]] static Error msgpack_encode(std::string text);
  [[nodiscard]] static Error msgpack_decode(std::string text);
  [[nodiscard]] static Error msgpack_value_decode(std::string text);
  [[nodiscard]] static Error toml_decode(std::string text);
  [[nodiscard]] static Error version_error(std::string text);

  [[nodiscard]] static Error disconnected() { return Error(ErrorKind::Disconnected); }
  // Also what a failed send on an internal channel becomes; the undelivered item is dropped.
  [[nodiscard]] static Error channel_error() { return Error(ErrorKind::ChannelError); }
  [[nodiscard]] static Error timeout() { return Error(ErrorKind::Timeout); }
  [[nodiscard]] static Error serialization_error() { return Error(ErrorKind::SerializationError); }
  [[nodiscard]] static Error blob(BlobError error);
  [[nodiscard]] static Error bad_url() { return Error(ErrorKind::BadUrl); }
  [[nodiscard]] static Error unsupported_encoding(std::string content_type);
  [[nodiscard]] static Error unsupported_compression(std::string name);
  [[nodiscard]] static Error already_compressed() { return Error(ErrorKind::AlreadyCompressed); }
  [[nodiscard]] static Error empty_adapter() { return Error(ErrorKind::EmptyAdapter); }
  [[nodiscard]] static Error bad_rpc_request() { return Error(ErrorKind::BadRpcRequest); }
  [[nodiscard]] static Error unknown_function(std::string name);
  [[nodiscard]] static Error remote(std::string text);
  [[nodiscard]] static Error service_busy(std::string queue_name);
  [[nodiscard]] static Error missing_reply_code() { return Error(ErrorKind::MissingReplyCode); }
  [[nodiscard]] static Error reply_deserialization() { return Error(ErrorKind::ReplyDeserialization); }
  [[nodiscard]] static Error no_reply() { return Error(ErrorKind::NoReply); }
  [[nodiscard]] static Error unsupported_feature(std::string feature);
  [[nodiscard]] static Error parse_error() { return Error(ErrorKind::ParseError); }
  [[nodiscard]] static Error bad_topic_char(char32_t c);
  [[nodiscard]] static Error bad_type() { return Error(ErrorKind::BadType); }
  [[nodiscard]] static Error general(std::string text);
  // One message refused by the broker (an MQTT 5 reason code of 0x80 or more in its
  // acknowledgement: `code` is that reason code) or by the encoder (over a protocol
  // limit, not encodable: `code` is the MQTT library's negative return code, or 0 for our
  // own checks). `text` says what was refused and why.
  [[nodiscard]] static Error refused(int code, std::string text);

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  // The carried text: the wrapped error's text, the content type, the name, ...;
  // empty for kinds that carry no text.
  [[nodiscard]] std::string_view detail() const;
  // The lower library's code for wrapped kinds that have one, else 0.
  [[nodiscard]] int lower_code() const;
  // Only for Blob and BadTopicChar respectively.
  [[nodiscard]] const BlobError* blob_error() const { return std::get_if<BlobError>(&value_); }
  [[nodiscard]] const char32_t* topic_char() const { return std::get_if<char32_t>(&value_); }

  // The full text, exactly as callers and peers see it.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  struct Wrapped {
    std::string text;
    int code = 0;
    friend bool operator==(const Wrapped&, const Wrapped&) = default;
  };
  using Value = std::variant<std::monostate, std::string, Wrapped, BlobError, char32_t>;

  explicit Error(ErrorKind kind) : kind_(kind) {}
  // Builds the carried alternative in place (moving a whole variant trips GCC 12's
  // maybe-uninitialized analysis under the sanitizers).
  template <typename Carried>
  Error(ErrorKind kind, Carried&& carried) : kind_(kind), value_(std::forward<Carried>(carried)) {}
  ErrorKind kind_;
  Value value_;
};

// Refused: the failure concerns one message only and its transport goes on.
[[nodiscard]] inline bool is_refusal(const Error& error) { return error.kind() == ErrorKind::Refused; }

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace corvane
