/*
 * Checks the MessagePack attributes wire format against byte strings built by hand. One set of
 * tests covers the writer: key order, map length, refusing non-UTF-8 text, and the smallest
 * integer form for code. The rest cover the reader: binary keys, unknown entries of any shape
 * skipped, trailing bytes ignored, the positional array form, the timestamp and expiration rules,
 * nil as absent, and the exact error text for each kind of bad input.
 */
#include "corvane/attributes.hpp"
#include "corvane/message.hpp"

#include <gtest/gtest.h>
#include <bit>

using corvane::Attributes;
using corvane::Bytes;
using corvane::Duration;
using corvane::ErrorKind;
using corvane::Status;
using corvane::Timestamp;
using corvane::Value;

namespace {

// Hand-written MessagePack pieces, so expectations do not come from the code under test.
Bytes str(std::string_view text) {
  // This is a MessagePack fixstr: 0xa0 OR-ed with the length in one byte. It only fits texts
  // shorter than 32 bytes.
  Bytes out{static_cast<std::uint8_t>(0xa0 | text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
Bytes bin(std::string_view text) {
  // This is a MessagePack bin 8: 0xc4 then a one-byte length. It fits up to 255 bytes.
  Bytes out{0xc4, static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
Bytes f64(double value) {
  // This is a MessagePack float 64: 0xcb then the eight IEEE bytes, most significant first.
  Bytes out{0xcb};
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Timestamp at(std::uint64_t secs, std::uint32_t nanos) { return Timestamp{Duration{secs, nanos}}; }

// A fixed timestamp keeps the written bytes the same on every run, which Attributes() with its
// current time would not.
Attributes defaults_at(std::uint64_t secs, std::uint32_t nanos) {
  Attributes attr;
  attr.timestamp = at(secs, nanos);
  return attr;
}

// Uses the serializer under test, so it only builds reader inputs, never writer expectations. Its
// value() throws if serialization fails.
Bytes msgpack(const Value& value) { return corvane::serialize(value, "application/msgpack").value(); }

}  // namespace

TEST(AttributesWire, DefaultsAreAMapOfExactlyThreeEntries) {
  // The map header 0x83 means three entries. The float is cut to microseconds, and the exact
  // nanoseconds follow in the uint32 form (0xce).
  const auto wire = corvane::to_attributes_wire(defaults_at(5, 123456789)).value();
  // clang-format off: one key and its value per line
  EXPECT_EQ(wire, cat({{0x83},
                       str("timestamp"),
                       f64(5.123456),
                       str("timestamp-nsec"),
                       {0xce, 0x07, 0x5b, 0xcd, 0x15},
                       str("content-type"),
                       str("application/json")}));
  // clang-format on

  const auto read = corvane::from_attributes_wire(wire);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->timestamp, at(5, 123456789));
  EXPECT_EQ(*read, defaults_at(5, 123456789));
}

TEST(AttributesWire, EveryFieldIsWrittenInOrderAndReadBack) {
  // Setting every field makes the header 0x8a, ten entries. The expected bytes also fix the order
  // in which the writer emits keys.
  Attributes attr = defaults_at(1700000000, 42);
  attr.content_type = "application/msgpack";
  attr.content_encoding = "gzip";
  attr.reply_to = "replies/7";
  attr.correlation_id = "c-1";
  attr.status = Status::Continue;
  attr.code = -1;
  attr.expiration = Duration{30, 500};
  attr.insert_user("k", "v");
  const auto wire = corvane::to_attributes_wire(attr).value();
  // clang-format off: one key and its value per line
  EXPECT_EQ(wire, cat({{0x8a},
                       str("timestamp"),
                       f64(1700000000.0),
                       str("timestamp-nsec"),
                       {0x2a},
                       str("content-type"),
                       str("application/msgpack"),
                       str("content-encoding"),
                       str("gzip"),
                       str("reply-to"),
                       str("replies/7"),
                       str("correlation-id"),
                       str("c-1"),
                       str("status"),
                       str("continue"),
                       str("code"),
                       {0xff},
                       str("expiration"),
                       {0x82},
                       str("secs"),
                       {0x1e},
                       str("nanos"),
                       {0xcd, 0x01, 0xf4},
                       str("user"),
                       {0x81},
                       str("k"),
                       str("v")}));
  // clang-format on
  const auto read = corvane::from_attributes_wire(wire);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, attr);
}

TEST(AttributesWire, MapLengthCountsOnlyWhatIsWritten) {
  Attributes attr = defaults_at(1, 0);
  attr.user.clear();
  EXPECT_EQ(corvane::to_attributes_wire(attr)->front(), 0x83);  // an empty user map writes no "user"
  attr.insert_user("a", "b");
  // Adding a user entry makes four entries, and setting a status makes five. Only fields that are
  // present are counted.
  EXPECT_EQ(corvane::to_attributes_wire(attr)->front(), 0x84);
  attr.status = Status::Ok;
  EXPECT_EQ(corvane::to_attributes_wire(attr)->front(), 0x85);
}

TEST(AttributesWire, WriterRefusesTextsThatAreNotUtf8) {
  const std::string bad = "caf\xc3";  // cut inside a two-byte sequence
  const struct {
    const char* name;
    void (*spoil)(Attributes&, const std::string&);
    std::string text;
  } cases[] = {
      {"content type", [](Attributes& a, const std::string& t) { a.content_type = t; },
       "attribute `content-type` is not valid UTF-8"},
      {"content encoding", [](Attributes& a, const std::string& t) { a.content_encoding = t; },
       "attribute `content-encoding` is not valid UTF-8"},
      {"reply-to", [](Attributes& a, const std::string& t) { a.reply_to = t; },
       "attribute `reply-to` is not valid UTF-8"},
      {"correlation id", [](Attributes& a, const std::string& t) { a.correlation_id = t; },
       "attribute `correlation-id` is not valid UTF-8"},
      {"user key", [](Attributes& a, const std::string& t) { a.insert_user(t, "v"); },
       "user attribute key is not valid UTF-8"},
      {"user value", [](Attributes& a, const std::string& t) { a.insert_user("k", t); },
       "user attribute value is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    Attributes attr = defaults_at(1, 0);
    attr.insert_user("a", "b");
    c.spoil(attr, bad);
    // Every bad field fails as MsgPackEncode, with a text that names the field or the user key or
    // value.
    const auto wire = corvane::to_attributes_wire(attr);
    ASSERT_FALSE(wire) << c.name;
    EXPECT_EQ(wire.error().kind(), ErrorKind::MsgPackEncode) << c.name;
    EXPECT_EQ(wire.error().text(), c.text) << c.name;

    Bytes out{0x01, 0x02};  // what was there before stays, and nothing is added
    EXPECT_FALSE(corvane::write_attributes_wire(attr, out)) << c.name;
    EXPECT_EQ(out, (Bytes{0x01, 0x02})) << c.name;
  }
}

TEST(AttributesWire, CodeUsesTheSmallestIntegerForm) {
  const std::pair<std::int32_t, Bytes> cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0xcc, 0x80}},
      {65535, {0xcd, 0xff, 0xff}},
      {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {-32, {0xe0}},
      {-33, {0xd0, 0xdf}},
      {-129, {0xd1, 0xff, 0x7f}},
      {-2147483648, {0xd2, 0x80, 0x00, 0x00, 0x00}},
  };
  for (const auto& [code, encoded] : cases) {
    Attributes attr = defaults_at(1, 0);
    attr.code = code;
    const auto wire = corvane::to_attributes_wire(attr).value();
    // With default attributes and no user entries, code is the last value written, so the tail of
    // the wire holds exactly its encoding.
    const Bytes tail(wire.end() - static_cast<std::ptrdiff_t>(encoded.size()), wire.end());
    EXPECT_EQ(tail, encoded) << code;
    EXPECT_EQ(corvane::from_attributes_wire(wire)->code, code);
  }
}

TEST(AttributesWire, ReaderAcceptsBinaryKeysSkipsUnknownKeysAndLaterBytes) {
  // clang-format off: one key and its value per line
  const auto wire = cat({{0x84},
                         bin("content-type"),
                         str("text/plain"),
                         str("x-unknown"),
                         {0x92, 0x01, 0xc0},
                         bin("reply-to"),
                         str("r"),
                         str("status"),
                         str("error"),
                         {0xc1, 0xc1}});
  // clang-format on  // after the value: ignored
  const auto read = corvane::from_attributes_wire(wire);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->content_type, "text/plain");
  EXPECT_EQ(read->reply_to, "r");
  EXPECT_EQ(read->status, Status::Error);
  EXPECT_TRUE(read->user.empty());
}

TEST(AttributesWire, ReaderSkipsUnknownEntriesWhateverTheirKeyOrValue) {
  // A MessagePack fixext 1 (0xd4, type 1, one data byte). The reader refuses it inside known
  // fields but must skip it here.
  const Bytes ext{0xd4, 0x01, 0x00};
  const std::pair<const char*, Bytes> entries[] = {
      {"extension value", cat({str("x-ext"), ext})},
      {"map with integer keys", cat({str("x-map"), {0x81, 0x01, 0x02}})},
      {"string that is not UTF-8", cat({str("x-bad"), {0xa1, 0xff}})},
      {"extension deep inside", cat({str("x-deep"), {0x92, 0x01, 0x81, 0xa1, 'k'}, ext})},
      {"integer key", cat({{0x07}, str("v")})},
      {"negative key, extension value", cat({{0xff}, ext})},
      {"nil key", {0xc0, 0xc0}},
      {"float key", cat({f64(1.5), {0x01}})},
      {"extension key", cat({ext, {0x01}})},
      {"array key", cat({{0x92, 0x01, 0xa1, 0xff}, str("v")})},
      {"map key", cat({{0x81, 0x01}, ext, {0x01}})},
      {"key that is not UTF-8", cat({{0xa2, 0xc3, 0x28}, {0x01}})},
      {"binary key that is not UTF-8", cat({{0xc4, 0x01, 0xff}, {0x01}})},
      {"unknown key repeating a known one in another case", cat({str("Reply-To"), ext})},
  };
  for (const auto& [name, entry] : entries) {
    // The unknown entry sits between two known ones and counts as one of the three. So the reader
    // must skip it exactly to find "reply-to" after it.
    const auto wire = cat({{0x83}, str("content-type"), str("a/b"), entry, str("reply-to"), str("r")});
    const auto read = corvane::from_attributes_wire(wire);
    ASSERT_TRUE(read) << name << ": " << read.error().text();
    EXPECT_EQ(read->content_type, "a/b") << name;
    EXPECT_EQ(read->reply_to, "r") << name;
    EXPECT_TRUE(read->user.empty()) << name;
  }
}

TEST(AttributesWire, ReaderAcceptsThePositionalForm) {
  // An array of seven read by position: timestamp float, nanoseconds, content type, encoding
  // (nil), reply-to, correlation id, status.
  const auto wire = cat({{0x97},
                         f64(5.123456),
                         {0xce, 0x07, 0x5b, 0xcd, 0x15},
                         str("text/plain"),
                         {0xc0},
                         str("r"),
                         str("c"),
                         str("ok")});
  const auto read = corvane::from_attributes_wire(wire);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->timestamp, at(5, 123456789));
  EXPECT_EQ(read->content_type, "text/plain");
  EXPECT_FALSE(read->content_encoding);
  EXPECT_EQ(read->reply_to, "r");
  EXPECT_EQ(read->correlation_id, "c");
  EXPECT_EQ(read->status, Status::Ok);
}

TEST(AttributesWire, TimestampRules) {
  const auto read = [](const Value& wire) { return corvane::from_attributes_wire(msgpack(wire)); };
  const auto with = [](Value fields) {
    fields["content-type"] = "application/json";
    return fields;
  };
  // Both present: the float truncated, the exact nanoseconds, excess nanoseconds carried.
  EXPECT_EQ(read(with({{"timestamp", 7.9}, {"timestamp-nsec", 2'000'000'001u}}))->timestamp, at(9, 1));
  EXPECT_EQ(read(with({{"timestamp", -7.9}, {"timestamp-nsec", 3u}}))->timestamp, at(0, 3));
  // Only the float: cut to microseconds.
  EXPECT_EQ(read(with({{"timestamp", 1.0000019}}))->timestamp, at(1, 1000));
  // An integer timestamp is accepted as a number, the same as a float.
  EXPECT_EQ(read(with({{"timestamp", 12}}))->timestamp, at(12, 0));
  // No float: now, whether or not the nanoseconds are there.
  for (const auto& fields : {with(Value::object()), with({{"timestamp-nsec", 5u}})}) {
    const auto before = Timestamp::now();
    const auto attr = read(fields);
    ASSERT_TRUE(attr) << attr.error().text();
    EXPECT_LE(before, attr->timestamp);
    EXPECT_LE(attr->timestamp, Timestamp::now());
  }
}

TEST(AttributesWire, NilMeansAbsentForOptionalFields) {
  const auto read = corvane::from_attributes_wire(msgpack(
      {{"content-type", "a/b"}, {"reply-to", nullptr}, {"code", nullptr}, {"user", nullptr}, {"timestamp", 3.0}}));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->reply_to);
  EXPECT_FALSE(read->code);
  EXPECT_TRUE(read->user.empty());
  EXPECT_EQ(read->timestamp, at(3, 0));
}

// Every case must fail as MsgPackDecode, with the exact text that tells the cases apart.
TEST(AttributesWire, BadInputIsMsgPackDecode) {
  const struct {
    const char* name;
    Bytes wire;
    std::string text;
  } cases[] = {
      {"missing content-type", msgpack({{"timestamp", 1.0}, {"reply-to", "r"}}), "missing field `content-type`"},
      {"content-type nil", msgpack({{"content-type", nullptr}}), "invalid type for `content-type`: expected a string"},
      {"short positional form", msgpack({1.0, 5u}), "missing field `content-type`"},
      {"long positional form",
       msgpack(Value::array({1.0, 5u, "a", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})),
       "invalid type: expected an AttributesWire map or array"},
      {"not a map", msgpack("content-type"), "invalid type: expected an AttributesWire map or array"},
      {"unknown status", msgpack({{"content-type", "a"}, {"status", "OK"}}),
       "invalid type for `status`: expected one of `ok`, `continue`, `error`"},
      {"code too large", msgpack({{"content-type", "a"}, {"code", 2147483648u}}),
       "invalid type for `code`: expected a 32-bit signed integer"},
      {"code as text", msgpack({{"content-type", "a"}, {"code", "1"}}),
       "invalid type for `code`: expected a 32-bit signed integer"},
      {"nanoseconds beyond 32 bits", msgpack({{"content-type", "a"}, {"timestamp-nsec", 4294967296u}}),
       "invalid type for `timestamp-nsec`: expected an unsigned integer up to 4294967295"},
      {"nanoseconds beyond 63 bits",
       msgpack({{"content-type", "a"}, {"timestamp-nsec", std::numeric_limits<std::uint64_t>::max()}}),
       "invalid type for `timestamp-nsec`: expected an unsigned integer up to 4294967295"},
      {"timestamp beyond 64-bit seconds",
       msgpack({{"content-type", "a"}, {"timestamp", std::numeric_limits<std::uint64_t>::max()}}),
       "`timestamp` out of range"},
      {"negative timestamp alone", msgpack({{"content-type", "a"}, {"timestamp", -1.0}}), "`timestamp` out of range"},
      {"timestamp as text", msgpack({{"content-type", "a"}, {"timestamp", "1"}}),
       "invalid type for `timestamp`: expected a number"},
      {"expiration without nanos", msgpack({{"content-type", "a"}, {"expiration", {{"secs", 1u}}}}),
       "invalid type for `expiration`: expected a map of `secs` and `nanos`"},
      {"user value not text", msgpack({{"content-type", "a"}, {"user", {{"k", 1}}}}),
       "invalid type for `user`: expected a map of strings"},
      {"truncated", Bytes{0x81, 0xac, 'c', 'o', 'n'}, "unexpected end of MessagePack data"},
      {"unknown value truncated", cat({{0x82}, str("content-type"), str("a"), str("x"), {0x92, 0x01}}),
       "unexpected end of MessagePack data"},
      {"unknown value nested too deep",
       cat({{0x82}, str("content-type"), str("a"), str("x"), Bytes(1023, 0x91), {0x90}}),
       "MessagePack nesting deeper than 1024 levels"},
      {"known value with an extension inside",
       cat({{0x82}, str("content-type"), str("a"), str("user"), {0x81, 0xa1, 'k', 0xd4, 0x01, 0x00}}),
       "MessagePack extension types are not supported"},
      {"known text not UTF-8", cat({{0x82}, str("content-type"), str("a"), str("reply-to"), {0xa1, 0xff}}),
       "MessagePack string is not valid UTF-8"},
      {"known map with an integer key",
       cat({{0x82}, str("content-type"), str("a"), str("expiration"), {0x81, 0x01, 0x01}}),
       "MessagePack map key is not a string"},
      {"empty", Bytes{}, "unexpected end of MessagePack data"},
      {"reserved byte", Bytes{0xc1}, "invalid MessagePack data at byte 0"},
  };
  for (const auto& c : cases) {
    const auto read = corvane::from_attributes_wire(c.wire);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind(), ErrorKind::MsgPackDecode) << c.name;
    EXPECT_EQ(read.error().text(), c.text) << c.name;
  }
}

TEST(AttributesWire, ExpirationReadsFromMapOrPairAndCarries) {
  const auto read = [](Value expiration) {
    return corvane::from_attributes_wire(msgpack({{"content-type", "a"}, {"expiration", std::move(expiration)}}));
  };
  EXPECT_EQ(read({{"nanos", 5u}, {"secs", 2u}})->expiration, (Duration{2, 5}));
  // The pair form is read as [secs, nanos], so 3 s and 1500000000 ns carry to 4 s and 500000000
  // ns.
  EXPECT_EQ(read({3u, 1'500'000'000u})->expiration, (Duration{4, 500'000'000}));
  // Carrying a second onto the largest seconds value overflows, so the read fails instead of
  // wrapping.
  EXPECT_FALSE(read({std::numeric_limits<std::uint64_t>::max(), 1'000'000'000u}));
}
