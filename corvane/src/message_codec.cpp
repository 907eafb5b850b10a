// The payload encodings, selected by the content type.

#include "codec.hpp"
#include "common/utf8.hpp"

#include <fmt/core.h>
#include <optional>
#include <stdexcept>

namespace corvane {
namespace {

enum class Encoding : std::uint8_t { Json, MsgPack, Text, Bytes };

// The comparison is exact, so "application/json; charset=utf-8" or "Application/JSON" gives
// nullopt. serialize and decode then report that as an unsupported encoding.
std::optional<Encoding> encoding_for(std::string_view content_type) {
  if (content_type == "application/json") return Encoding::Json;
  if (content_type == "application/msgpack") return Encoding::MsgPack;
  if (content_type == "text/plain") return Encoding::Text;
  // These image types carry no structure here and are passed through as raw bytes.
  if (content_type == "application/octet-stream" || content_type == "image/png" || content_type == "image/jpeg" ||
      content_type == "image/tiff") {
    return Encoding::Bytes;
  }
  return std::nullopt;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Any exception from the packer becomes a msgpack_encode error carrying its text. The reserve only
// sets a starting capacity.
Result<Bytes> encode_msgpack(const Value& value) {
  Bytes out;
  out.reserve(256);
  try {
    detail::Packer packer(out);
    detail::pack_value(packer, value);
  } catch (const std::exception& e) {
    return std::unexpected(Error::msgpack_encode(e.what()));
  }
  return out;
}

// Only string and binary values can become a blob, so a null or a number is refused as an
// unsupported type. Under text/plain a string must also be valid UTF-8; under a byte type any
// contents pass.
Result<Bytes> encode_blob(const Value& value, Encoding encoding) {
  Bytes bytes;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    bytes.assign(text.begin(), text.end());
  } else if (value.is_binary()) {
    bytes = value.get_binary();
  } else {
    return std::unexpected(Error::blob(BlobError::unsupported_type()));
  }
  if (encoding == Encoding::Text && !common::is_valid_utf8(as_text(bytes))) {
    return std::unexpected(Error::blob(BlobError::bad_utf8()));
  }
  return bytes;
}

Result<Value> decode_blob(std::span<const std::uint8_t> payload, Encoding encoding, detail::BlobTarget target) {
  using detail::BlobTarget;
  // A Text target always yields a string and a Bytes target always binary. Any follows the
  // encoding: text/plain gives a string, and application/octet-stream gives binary.
  const bool as_string = target == BlobTarget::Text || (target == BlobTarget::Any && encoding == Encoding::Text);
  // None is refused before any copy is made.
  switch (target) {
    case BlobTarget::None: return std::unexpected(Error::blob(BlobError::unsupported_type()));
    case BlobTarget::Text:
    case BlobTarget::Bytes:
    case BlobTarget::Any: break;
  }
  if (!as_string) return Value::binary(Bytes(payload.begin(), payload.end()));
  // Reached for a string result from a byte type too, so a Text target on image/png fails unless
  // the bytes happen to be UTF-8.
  if (!common::is_valid_utf8(as_text(payload))) return std::unexpected(Error::blob(BlobError::bad_utf8()));
  return Value(std::string(as_text(payload)));
}

}  // namespace

// For JSON and MessagePack a null value becomes an empty payload. decode turns an empty payload
// back into a null Value, so null round-trips.
Result<Bytes> serialize(const Value& value, std::string_view content_type) {
  const auto encoding = encoding_for(content_type);
  if (!encoding) return std::unexpected(Error::unsupported_encoding(std::string(content_type)));
  switch (*encoding) {
    case Encoding::Json: {
      if (value.is_null()) return Bytes{};
      return detail::write_json(value);
    }
    case Encoding::MsgPack: {
      if (value.is_null()) return Bytes{};
      return encode_msgpack(value);
    }
    case Encoding::Text:
    case Encoding::Bytes: return encode_blob(value, *encoding);
  }
  // Reached only if the enum holds a value outside its listed enumerators.
  return std::unexpected(Error::unsupported_encoding(std::string(content_type)));
}

namespace detail {

Result<Value> decode(std::span<const std::uint8_t> payload, std::string_view content_type, BlobTarget target) {
  const auto encoding = encoding_for(content_type);
  if (!encoding) return std::unexpected(Error::unsupported_encoding(std::string(content_type)));
  switch (*encoding) {
    case Encoding::Json: return payload.empty() ? Value() : parse_json(payload);
    case Encoding::MsgPack: return payload.empty() ? Value() : unpack_value(payload);
    case Encoding::Text:
      // The UTF-8 check comes before the target is consulted. Invalid text/plain is therefore
      // refused even for a Bytes target, with a utf8 error rather than a blob error.
      if (!common::is_valid_utf8(as_text(payload))) {
        return std::unexpected(Error::utf8("invalid UTF-8 in a text/plain payload"));
      }
      return decode_blob(payload, *encoding, target);
    case Encoding::Bytes: return decode_blob(payload, *encoding, target);
  }
  return std::unexpected(Error::unsupported_encoding(std::string(content_type)));
}

namespace {

// For example, a signed 32-bit integer reads "a signed 32-bit integer", and a 64-bit floating
// target reads "a 64-bit float".
std::string target_name(ArithmeticTarget target) {
  switch (target.kind) {
    case ArithmeticTarget::Kind::Boolean: return "a boolean";
    case ArithmeticTarget::Kind::Integer:
      return fmt::format("{} {}-bit integer", target.is_signed ? "a signed" : "an unsigned", target.bits);
    case ArithmeticTarget::Kind::Floating: break;
  }
  return fmt::format("a {}-bit float", target.bits);
}

template <typename Found>
[[noreturn]] void refuse(const Found& found, ArithmeticTarget target, std::string_view reason) {
  // For example: "cannot read 300 as an unsigned 8-bit integer: " followed by the reason.
  throw std::invalid_argument(fmt::format("cannot read {} as {}: {}", found, target_name(target), reason));
}

}  // namespace

// Each overload forwards to the one template, so every kind of found value is formatted the same
// way and thrown as std::invalid_argument.
void refuse_number(std::uint64_t found, ArithmeticTarget target, std::string_view reason) {
  refuse(found, target, reason);
}
void refuse_number(std::int64_t found, ArithmeticTarget target, std::string_view reason) {
  refuse(found, target, reason);
}
void refuse_number(double found, ArithmeticTarget target, std::string_view reason) { refuse(found, target, reason); }
void refuse_number(std::string_view found, ArithmeticTarget target, std::string_view reason) {
  refuse(found, target, reason);
}

// The content type chooses the error category for a conversion failure. `reading` matters only for
// MessagePack (decode or encode). JSON uses one error both ways, and text or byte types get a
// custom blob error.
Error conversion_error(std::string_view content_type, bool reading, std::string text) {
  const auto encoding = encoding_for(content_type);
  if (!encoding) return Error::unsupported_encoding(std::string(content_type));
  switch (*encoding) {
    case Encoding::Json: return Error::json(std::move(text));
    case Encoding::MsgPack:
      return reading ? Error::msgpack_decode(std::move(text)) : Error::msgpack_encode(std::move(text));
    case Encoding::Text:
    case Encoding::Bytes: break;
  }
  return Error::blob(BlobError::custom(std::move(text)));
}

}  // namespace detail
}  // namespace corvane
