/*
 * Checks Message as a value type. It covers the defaults given on construction, deep copies,
 * from_value encoding by content type and compressing by content encoding, and decompress on
 * success, failure and unknown encodings. It also covers expiry from the attributes, the
 * diagnostic to_string, and a message built as a temporary inside a co_await.
 */
#include "corvane/message.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

using corvane::Attributes;
using corvane::Bytes;
using corvane::CompressionType;
using corvane::Duration;
using corvane::ErrorKind;
using corvane::Message;
using corvane::Timestamp;
using corvane::Value;

namespace {

// Starts from with_content_type's defaults and then sets only the encoding. Passing nullopt leaves
// the payload uncompressed.
Attributes encoded_as(std::string_view content_type, std::optional<std::string> encoding) {
  auto attr = Attributes::with_content_type(content_type);
  attr.content_encoding = std::move(encoding);
  return attr;
}

// Holds an integer, a string and a float. The JSON test expects this key order and 480.0 written
// with its decimal point.
const Value kRecord = {{"idVendor", 1133}, {"product", "Keyboard"}, {"speed", 480.0}};

}  // namespace

TEST(Message, MadeWithoutAttributesGetsTheDefaults) {
  const auto before = Timestamp::now();
  const Message message("events/x", Bytes{1, 2, 3});
  EXPECT_EQ(message.topic, "events/x");
  EXPECT_EQ(message.payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(message.attr.content_type, "application/json");
  EXPECT_FALSE(message.attr.content_encoding);
  EXPECT_FALSE(message.attr.expiration);
  EXPECT_TRUE(message.attr.user.empty());
  // The timestamp falls between the readings taken before and after, so it is set at construction.
  EXPECT_LE(before, message.attr.timestamp);
  EXPECT_LE(message.attr.timestamp, Timestamp::now());
  // A message with no expiration is never expired.
  EXPECT_FALSE(message.is_expired());
}

TEST(Message, CopiesAreIndependent) {
  Message original("t", Bytes{1});
  original.attr.insert_user("k", "v");
  // Only the copy is changed: its payload, its user map and its topic. The original must keep all
  // three.
  Message copy = original;
  copy.payload.push_back(2);
  copy.attr.insert_user("k", "changed");
  copy.topic += "/more";
  EXPECT_EQ(original.payload, Bytes{1});
  EXPECT_EQ(original.attr.user.at("k"), "v");
  EXPECT_EQ(original.topic, "t");
}

TEST(Message, FromValueEncodesByContentTypeAndCompressesByContentEncoding) {
  const auto json = Message::from_value("t", kRecord);
  ASSERT_TRUE(json);
  // The JSON is compact, with no spaces, and the float keeps its ".0".
  EXPECT_EQ(std::string(json->payload.begin(), json->payload.end()),
            R"({"idVendor":1133,"product":"Keyboard","speed":480.0})");

  const auto msgpack = Message::from_value_content_type("t", kRecord, "application/msgpack");
  ASSERT_TRUE(msgpack);
  EXPECT_EQ(msgpack->attr.content_type, "application/msgpack");
  // The msgpack payload must equal what serialize produces for the same value and content type.
  EXPECT_EQ(msgpack->payload, corvane::serialize(kRecord, "application/msgpack"));

  // The encoding is matched without regard to case ("GZIP"), and both "deflate" and "zlib" parse
  // to a compression type.
  for (const auto* encoding : {"gzip", "GZIP", "deflate", "zlib"}) {
    auto message = Message::from_value("t", kRecord, encoded_as("application/msgpack", encoding));
    ASSERT_TRUE(message) << encoding;
    // The attribute keeps the spelling the caller gave and is not normalized.
    EXPECT_EQ(message->attr.content_encoding, encoding);  // stays as given
    const auto type = *corvane::parse_compression_type(encoding);
    EXPECT_EQ(corvane::decompress(message->payload, type), msgpack->payload) << encoding;

    // On success, decompress returns the type it undid, clears content_encoding, and leaves the
    // serialized bytes in the payload.
    const auto undone = message->decompress();
    ASSERT_TRUE(undone) << encoding;
    EXPECT_EQ(*undone, type);
    EXPECT_FALSE(message->attr.content_encoding);
    EXPECT_EQ(corvane::deserialize(message->payload, message->attr.content_type), kRecord);
  }
}

TEST(Message, FromValueReportsEncodingErrors) {
  const auto unknown = Message::from_value_content_type("t", kRecord, "text/html");
  ASSERT_FALSE(unknown);
  // An unknown content type yields an error that names it; image/png instead fails with the Blob
  // kind.
  EXPECT_EQ(unknown.error().text(), "Unsupported Encoding: text/html");
  const auto blob = Message::from_value_content_type("t", kRecord, "image/png");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().kind(), ErrorKind::Blob);

  // Null encodes to the empty payload, which stays empty when compressed.
  const auto empty = Message::from_value("t", Value(), encoded_as("application/json", "gzip"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
}

TEST(Message, DecompressLeavesUnknownOrUncompressedMessagesAlone) {
  // Both an unrecognized encoding ("br") and no encoding succeed with nullopt and leave the
  // message exactly as it was.
  for (const auto& encoding : {std::optional<std::string>("br"), std::optional<std::string>()}) {
    Message message("t", Bytes{1, 2, 3}, encoded_as("application/octet-stream", encoding));
    const Message before = message;
    const auto undone = message.decompress();
    ASSERT_TRUE(undone);
    EXPECT_EQ(*undone, std::nullopt);
    EXPECT_EQ(message, before);
  }
}

TEST(Message, FailedDecompressKeepsThePayloadAndEncoding) {
  auto message = *Message::from_value("t", kRecord, encoded_as("application/json", "gzip"));
  // Cutting 3 bytes breaks the gzip trailer. Decompress then fails with Io but keeps the payload
  // and encoding, so the message can still be handled as compressed.
  message.payload.resize(message.payload.size() - 3);
  const Message before = message;
  const auto undone = message.decompress();
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error().kind(), ErrorKind::Io);
  EXPECT_EQ(message, before);
  EXPECT_EQ(message.attr.content_encoding, "gzip");
}

TEST(Message, ExpiryUsesTheAttributes) {
  Message message("t", {});
  // The timestamp is set to 2 seconds in the to_string test below, so the first field is seconds.
  // A 60 s expiration after 1 s lies long in the past, so the message is expired; with no
  // expiration it is not.
  message.attr.timestamp = Timestamp{Duration{1, 0}};
  EXPECT_FALSE(message.is_expired());
  message.attr.expiration = Duration{60, 0};
  EXPECT_TRUE(message.is_expired());
}

TEST(Message, DiagnosticRenderingListsTopicPayloadAndAttributes) {
  Message message("a/b", Bytes{'{', '"', 'x', '"', '}', 0xff});
  message.attr.timestamp = Timestamp{Duration{2, 0}};
  // The payload is shown as escaped text, with the non-text byte 0xff as \xff. Unset optional
  // attributes print as None, and the empty user map prints as {}.
  EXPECT_EQ(corvane::to_string(message),
            R"(Message { topic: "a/b", payload: "{\"x\"}\xff", attr: Attributes { timestamp: Timestamp(2s), )"
            R"(content_type: "application/json", content_encoding: None, reply_to: None, correlation_id: None, )"
            R"(status: None, code: None, expiration: None, user: {} } })");
}

namespace {
// The Message is taken by value, so the argument built in publish_inline lives in this coroutine's
// frame until it returns.
asio::awaitable<std::size_t> topic_length(corvane::Message message) { co_return message.topic.size(); }
asio::awaitable<std::size_t> publish_inline(corvane::Bytes payload) {
  // A message made inside the co_await expression with the default attributes: GCC 12
  // destroyed a braced default argument twice here (caught by the sanitizer build).
  co_return co_await topic_length(corvane::Message(std::string(40, 't'), payload));
}
}  // namespace

TEST(Message, MadeInsideACoAwaitWithDefaultAttributesIsDestroyedOnce) {
  asio::io_context io;
  // io.run drives the coroutine to completion before the future is read. The expected 40 is the
  // length of the 40-character topic.
  auto result = asio::co_spawn(io, publish_inline(corvane::Bytes(10, 1)), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 40U);
}
