/*
 * Pins the exact text, kind and carried data of each Error factory, including the nested BlobError
 * texts, the escaping of a bad topic character, the lower codes kept from wrapped errors,
 * equality, and the is_refusal check. Each table pairs a constructed error with the kind and text
 * expected, so a changed message fails its row.
 */
#include "corvane/error.hpp"

#include <gtest/gtest.h>

using corvane::BlobError;
using corvane::Error;
using corvane::ErrorKind;

TEST(Error, EveryKindRendersItsExactText) {
  const struct {
    Error error;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {Error::mqtt(-3, "Bad QoS"), ErrorKind::Mqtt, "Bad QoS"},
      {Error::ombu("ZeroMq Error: Resource temporarily unavailable"), ErrorKind::Ombu,
       "ZeroMq Error: Resource temporarily unavailable"},
      {Error::io("inflate: unexpected end of stream"), ErrorKind::Io, "inflate: unexpected end of stream"},
      {Error::utf8("invalid utf-8 sequence"), ErrorKind::Utf8, "invalid utf-8 sequence"},
      {Error::json("[json.exception.parse_error.101] x"), ErrorKind::Json, "[json.exception.parse_error.101] x"},
      {Error::msgpack_encode("too long"), ErrorKind::MsgPackEncode, "too long"},
      {Error::msgpack_decode("missing field `content-type`"), ErrorKind::MsgPackDecode, "missing field `content-type`"},
      {Error::msgpack_value_decode("bad value"), ErrorKind::MsgPackValueDecode, "bad value"},
      {Error::toml_decode("duplicate key"), ErrorKind::TomlDecode, "duplicate key"},
      {Error::version_error("unexpected character"), ErrorKind::VersionError, "unexpected character"},
      {Error::disconnected(), ErrorKind::Disconnected, "Client disconnected"},
      {Error::channel_error(), ErrorKind::ChannelError, "Internal channel error"},
      {Error::timeout(), ErrorKind::Timeout, "RPC Timeout"},
      {Error::serialization_error(), ErrorKind::SerializationError, "Serialization Error"},
      {Error::blob(BlobError::unsupported_type()), ErrorKind::Blob,
       "Binary Serialization Error: trying to (de)serialize unsupported type"},
      {Error::bad_url(), ErrorKind::BadUrl, "Bad URL"},
      {Error::unsupported_encoding("text/html"), ErrorKind::UnsupportedEncoding, "Unsupported Encoding: text/html"},
      {Error::unsupported_compression("br"), ErrorKind::UnsupportedCompression, "Unsupported Compression: br"},
      {Error::already_compressed(), ErrorKind::AlreadyCompressed, "Already compressed"},
      {Error::empty_adapter(), ErrorKind::EmptyAdapter, "Empty network adapter"},
      {Error::bad_rpc_request(), ErrorKind::BadRpcRequest, "Bad RPC request"},
      {Error::unknown_function("reboot"), ErrorKind::UnknownFunction, "Unknown Function: reboot"},
      {Error::remote("it broke"), ErrorKind::Remote, "it broke"},
      {Error::remote(""), ErrorKind::Remote, ""},
      {Error::service_busy("jobs"), ErrorKind::ServiceBusy, "Service busy. Request queue full on 'jobs'"},
      {Error::missing_reply_code(), ErrorKind::MissingReplyCode, "Missing reply code"},
      {Error::reply_deserialization(), ErrorKind::ReplyDeserialization, "Error deserializing reply"},
      {Error::no_reply(), ErrorKind::NoReply, "No Reply"},
      {Error::unsupported_feature("tls"), ErrorKind::UnsupportedFeature, "Unsupported feature: tls"},
      {Error::parse_error(), ErrorKind::ParseError, "Parse error"},
      {Error::bad_topic_char(U'#'), ErrorKind::BadTopicChar, "Bad topic char: '#'"},
      {Error::bad_type(), ErrorKind::BadType, "An incorrect type was used in an operation"},
      {Error::general("USB monitor stopped"), ErrorKind::General, "USB monitor stopped"},
      {Error::general(""), ErrorKind::General, ""},
      {Error::refused(0x87, "Not authorized (reason code 0x87)"), ErrorKind::Refused,
       "Not authorized (reason code 0x87)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(Error, BlobErrorsRenderTheirTextsAndBlobPrefixesThem) {
  // Each BlobError renders its own text, and wrapping it in Error adds one fixed prefix while
  // blob_error still returns the inner value unchanged.
  const std::pair<BlobError, std::string> cases[] = {
      {BlobError::custom("no such field"), "no such field"},
      {BlobError::unexpected_end(), "unexpected end of input"},
      {BlobError::bad_utf8(), "bad UTF-8 string"},
      {BlobError::unsupported_type(), "trying to (de)serialize unsupported type"},
      {BlobError::trailing_data(), "didn't process all deserialization data"},
  };
  for (const auto& [blob, text] : cases) {
    EXPECT_EQ(blob.text(), text);
    const auto error = Error::blob(blob);
    EXPECT_EQ(error.text(), "Binary Serialization Error: " + text);
    ASSERT_NE(error.blob_error(), nullptr);
    EXPECT_EQ(*error.blob_error(), blob);
  }
}

TEST(Error, BadTopicCharQuotesTheCharacter) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'\n', R"('\n')"},
      {U'\t', R"('\t')"},
      {U'\r', R"('\r')"},
      {U'\0', R"('\0')"},
      {U'\'', R"('\'')"},
      {U'\\', R"('\\')"},
      {U'+', "'+'"},
      {U'"', "'\"'"},
      {U'\x1b', R"('\u{1b}')"},
      {U'\x7f', R"('\u{7f}')"},
      {U'é', "'é'"},
      // Invisible characters, and values that are no character at all, never go raw.
      {U'\u200b', R"('\u{200b}')"},
      {U'\u202e', R"('\u{202e}')"},
      {U'\u00a0', R"('\u{a0}')"},
      {char32_t{0xD800}, R"('\u{d800}')"},
      {char32_t{0x110000}, R"('\u{110000}')"},
  };
  for (const auto& [c, quoted] : cases) {
    const auto error = Error::bad_topic_char(c);
    EXPECT_EQ(error.text(), "Bad topic char: " + quoted);
    // topic_char gives back the original code point even when the text shows it escaped.
    EXPECT_EQ(*error.topic_char(), c);
  }
  // A newline renders as four characters, quote, backslash, n and quote, so no raw newline reaches
  // the text.
  EXPECT_EQ(Error::bad_topic_char(U'\n').text().size(), std::string("Bad topic char: ").size() + 4);
}

TEST(Error, WrappedErrorsKeepTheLowerErrorWhole) {
  // Built from an error_code, the text is that code's message and lower_code keeps ENOENT.
  const auto io = Error::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.kind(), ErrorKind::Io);
  EXPECT_EQ(io.text(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(io.lower_code(), ENOENT);

  const auto mqtt = Error::mqtt(-9, "Bad QoS");
  EXPECT_EQ(mqtt.text(), "Bad QoS");
  EXPECT_EQ(mqtt.detail(), "Bad QoS");
  EXPECT_EQ(mqtt.lower_code(), -9);

  EXPECT_EQ(Error::ombu("I/O Error: gone", 2).lower_code(), 2);
  EXPECT_EQ(Error::refused(0x87, "Not authorized (reason code 0x87)").lower_code(), 0x87);
  EXPECT_EQ(Error::unsupported_encoding("text/html").detail(), "text/html");
  // Errors that carry no lower code report 0, and one with no carried text reports an empty
  // detail.
  EXPECT_EQ(Error::unsupported_encoding("text/html").lower_code(), 0);
  EXPECT_EQ(Error::timeout().detail(), "");
}

TEST(Error, EqualityComparesKindAndCarriedValue) {
  // Errors differ when the kind differs or when the carried value differs, whether a text, a code
  // or a character.
  EXPECT_EQ(Error::remote("a"), Error::remote("a"));
  EXPECT_NE(Error::remote("a"), Error::general("a"));
  EXPECT_NE(Error::remote("a"), Error::remote("b"));
  EXPECT_NE(Error::mqtt(1, "x"), Error::mqtt(2, "x"));
  EXPECT_NE(Error::bad_topic_char(U'#'), Error::bad_topic_char(U'+'));
}

TEST(Error, OnlyRefusedConcernsASingleMessage) {
  // Only the Refused kind counts, even when a transport failure carries the very same library
  // text.
  EXPECT_TRUE(corvane::is_refusal(Error::refused(-8, "Bad structure")));
  // The same library texts as transport failures: what counts is the kind.
  for (const auto& failure : {Error::mqtt(-3, "Disconnected"), Error::mqtt(-8, "Bad structure"), Error::disconnected(),
                              Error::channel_error(), Error::ombu("ZeroMq Error: Resource temporarily unavailable")}) {
    EXPECT_FALSE(corvane::is_refusal(failure)) << failure.text();
  }
}
