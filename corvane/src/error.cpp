/*
 * Turns Error values into text and gives back what they carry. An Error pairs a kind with one
 * payload form: plain text, Wrapped text with a lower-level code, a BlobError, a topic character,
 * or nothing. Each factory fixes which form its kind uses; detail() and lower_code() read
 * whichever form is present and give an empty view or 0 for the rest. text() returns the carried
 * text unchanged for wrapped kinds, prefixes it for a few, and uses fixed wording for kinds with
 * no payload.
 */
#include "corvane/error.hpp"

#include "common/quote.hpp"

namespace corvane {

// Only Custom carries its own text; every other kind maps to fixed wording.
std::string BlobError::text() const {
  switch (kind_) {
    case BlobErrorKind::Custom: return custom_;
    case BlobErrorKind::UnexpectedEnd: return "unexpected end of input";
    case BlobErrorKind::BadUtf8: return "bad UTF-8 string";
    case BlobErrorKind::UnsupportedType: return "trying to (de)serialize unsupported type";
    case BlobErrorKind::TrailingData: return "didn't process all deserialization data";
  }
  // Reached only for a kind value outside the enumerators, which gives empty text.
  return {};
}

// The library code becomes lower_code(); here it comes before the text, while ombu and refused
// take the text first.
Error Error::mqtt(int library_code, std::string text) {
  return Error(ErrorKind::Mqtt, Wrapped{std::move(text), library_code});
}
Error Error::ombu(std::string text, int lower_code) {
  return Error(ErrorKind::Ombu, Wrapped{std::move(text), lower_code});
}
// Keeps both the error_code's message and its numeric value, the latter as lower_code().
Error Error::io(const std::error_code& code) { return Error(ErrorKind::Io, Wrapped{code.message(), code.value()}); }
Error Error::io(std::string text) { return Error(ErrorKind::Io, Wrapped{std::move(text)}); }
Error Error::utf8(std::string text) { return Error(ErrorKind::Utf8, Wrapped{std::move(text)}); }
Error Error::json(std::string text) { return Error(ErrorKind::Json, Wrapped{std::move(text)}); }
Error Error::msgpack_encode(std::string text) { return Error(ErrorKind::MsgPackEncode, Wrapped{std::move(text)}); }
Error Error::msgpack_decode(std::string text) { return Error(ErrorKind::MsgPackDecode, Wrapped{std::move(text)}); }
Error Error::msgpack_value_decode(std::string text) {
  return Error(ErrorKind::MsgPackValueDecode, Wrapped{std::move(text)});
}
Error Error::toml_decode(std::string text) { return Error(ErrorKind::TomlDecode, Wrapped{std::move(text)}); }
Error Error::version_error(std::string text) { return Error(ErrorKind::VersionError, Wrapped{std::move(text)}); }

// A BlobError payload is neither string nor Wrapped, so detail() is empty and lower_code() is 0
// for these; text() goes through blob_error().
Error Error::blob(BlobError error) { return Error(ErrorKind::Blob, std::move(error)); }
Error Error::unsupported_encoding(std::string content_type) {
  return Error(ErrorKind::UnsupportedEncoding, std::move(content_type));
}
Error Error::unsupported_compression(std::string name) {
  return Error(ErrorKind::UnsupportedCompression, std::move(name));
}
Error Error::unknown_function(std::string name) { return Error(ErrorKind::UnknownFunction, std::move(name)); }
Error Error::remote(std::string text) { return Error(ErrorKind::Remote, std::move(text)); }
Error Error::service_busy(std::string queue_name) { return Error(ErrorKind::ServiceBusy, std::move(queue_name)); }
Error Error::unsupported_feature(std::string feature) {
  return Error(ErrorKind::UnsupportedFeature, std::move(feature));
}
// The character is kept as is; text() quotes it, and detail() stays empty.
Error Error::bad_topic_char(char32_t c) { return Error(ErrorKind::BadTopicChar, c); }
Error Error::general(std::string text) { return Error(ErrorKind::General, std::move(text)); }
Error Error::refused(int code, std::string text) { return Error(ErrorKind::Refused, Wrapped{std::move(text), code}); }

std::string_view Error::detail() const {
  // The view points into this Error's payload, so it stays valid only while the Error lives
  // unchanged.
  if (const auto* text = std::get_if<std::string>(&value_)) return *text;
  if (const auto* wrapped = std::get_if<Wrapped>(&value_)) return wrapped->text;
  return {};
}

// 0 for every kind not built from Wrapped, for example Error::general or Error::remote.
int Error::lower_code() const {
  const auto* wrapped = std::get_if<Wrapped>(&value_);
  return wrapped != nullptr ? wrapped->code : 0;
}

std::string Error::text() const {
  // Copied once before the switch because several branches both return and concatenate it.
  const std::string carried(detail());
  switch (kind_) {
    case ErrorKind::Mqtt:
    case ErrorKind::Ombu:
    case ErrorKind::Io:
    case ErrorKind::Utf8:
    case ErrorKind::Json:
    case ErrorKind::MsgPackEncode:
    case ErrorKind::MsgPackDecode:
    case ErrorKind::MsgPackValueDecode:
    case ErrorKind::TomlDecode:
    case ErrorKind::VersionError:
    case ErrorKind::Remote:
    case ErrorKind::General:
    // These kinds return their stored text unchanged: Error::json("x").text() is "x".
    case ErrorKind::Refused: return carried;
    case ErrorKind::Disconnected: return "Client disconnected";
    case ErrorKind::ChannelError: return "Internal channel error";
    case ErrorKind::Timeout: return "RPC Timeout";
    case ErrorKind::SerializationError: return "Serialization Error";
    // Built by Error::blob, so the kind's text follows, for example "Binary Serialization Error:
    // unexpected end of input".
    case ErrorKind::Blob: return "Binary Serialization Error: " + blob_error()->text();
    case ErrorKind::BadUrl: return "Bad URL";
    case ErrorKind::UnsupportedEncoding: return "Unsupported Encoding: " + carried;
    case ErrorKind::UnsupportedCompression: return "Unsupported Compression: " + carried;
    case ErrorKind::AlreadyCompressed: return "Already compressed";
    case ErrorKind::EmptyAdapter: return "Empty network adapter";
    case ErrorKind::BadRpcRequest: return "Bad RPC request";
    case ErrorKind::UnknownFunction: return "Unknown Function: " + carried;
    // Error::service_busy("jobs") gives "Service busy. Request queue full on 'jobs'".
    case ErrorKind::ServiceBusy: return "Service busy. Request queue full on '" + carried + "'";
    case ErrorKind::MissingReplyCode: return "Missing reply code";
    case ErrorKind::ReplyDeserialization: return "Error deserializing reply";
    case ErrorKind::NoReply: return "No Reply";
    case ErrorKind::UnsupportedFeature: return "Unsupported feature: " + carried;
    case ErrorKind::ParseError: return "Parse error";
    case ErrorKind::BadTopicChar: return "Bad topic char: " + common::quote_char(*topic_char());
    case ErrorKind::BadType: return "An incorrect type was used in an operation";
  }
  // Reached only for a kind outside the enumerators, which falls back to whatever text is carried.
  return carried;
}

}  // namespace corvane
