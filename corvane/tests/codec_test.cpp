/*
 * Exercises the content-type codec end to end: serialize and deserialize pick JSON, MessagePack or
 * a raw pass-through from the exact content-type string and return a Result whose error kind names
 * the layer that failed. The local Reading and plain::Port records reach both wire formats only
 * through their to_json and from_json hooks, so one tree drives both JSON text and MessagePack
 * bytes. Helpers build nested arrays, check error kinds, and turn a JSON text into both encodings,
 * so each typed-decoding rule is checked once per format. A few tests call the detail-level
 * MessagePack pieces directly to show that length limits are judged before anything is written.
 */
#include "codec.hpp"
#include "corvane/message.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <bit>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

using corvane::BlobError;
using corvane::Bytes;
using corvane::Error;
using corvane::ErrorKind;
using corvane::Value;

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kMsgPack = "application/msgpack";

// Both helpers copy byte for byte with no encoding check, so tests can feed invalid UTF-8 straight
// into a payload.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

// A record converted field by field, in declaration order.
struct Reading {
  std::string sensor;
  std::optional<double> celsius;
  std::vector<std::uint16_t> samples;
  friend bool operator==(const Reading&, const Reading&) = default;
};
// An empty celsius is written as null, which is what lets a nullopt become JSON null and
// MessagePack nil in the record tests; keys appear in the order listed here.
void to_json(Value& json, const Reading& r) {
  json = Value{{"sensor", r.sensor}, {"celsius", r.celsius ? Value(*r.celsius) : Value()}, {"samples", r.samples}};
}
void from_json(const Value& json, Reading& r) {
  json.at("sensor").get_to(r.sensor);
  // A null celsius reads back as nullopt; at() throws when a key is absent, and the codec turns
  // that into an error of the format's kind.
  r.celsius = json.at("celsius").is_null() ? std::nullopt : std::optional(json.at("celsius").get<double>());
  json.at("samples").get_to(r.samples);
}

// A record of a library below corvane: it knows only plain ordered_json trees.
namespace plain {
// This record has only an ordered_json hook and no Value hook;
// RecordsOfPlainTreesEnterTheValueTree relies on serialize reaching it anyway, alone and inside a
// Value.
struct Port {
  std::string name;
  std::uint8_t number = 0;
};
void to_json(nlohmann::ordered_json& json, const Port& port) {
  json = nlohmann::ordered_json{{"name", port.name}, {"number", port.number}};
}
}  // namespace plain

// Depth counts every array level including the innermost empty one: nested(1) is [], nested(3) is
// [[[]]], so nested(1024) dumps as exactly 1024 opening and 1024 closing brackets.
Value nested(std::size_t depth) {
  Value value = Value::array();
  for (std::size_t i = 1; i < depth; ++i) value = Value::array({std::move(value)});
  return value;
}

// ASSERT_FALSE inside this void helper returns only from the helper, so a calling loop still goes
// on to its next case; name labels which case failed.
void expect_error(const corvane::Result<Value>& result, ErrorKind kind, std::string_view name) {
  ASSERT_FALSE(result) << name;
  EXPECT_EQ(result.error().kind(), kind) << name << ": " << result.error().text();
}

}  // namespace

TEST(JsonEncoding, IsCompactInDeclarationOrder) {
  const Reading reading{"t1", 480.0, {1, 2}};
  const auto payload = corvane::serialize(reading, kJson);
  ASSERT_TRUE(payload);
  // Output is compact with no spaces, keys stay in to_json order, and 480.0 keeps its decimal
  // point because it is stored as a double.
  EXPECT_EQ(text(*payload), R"({"sensor":"t1","celsius":480.0,"samples":[1,2]})");
  EXPECT_EQ(corvane::deserialize<Reading>(*payload, kJson), reading);

  // z before a shows that objects keep insertion order rather than sorting their keys.
  EXPECT_EQ(text(*corvane::serialize(Value{{"z", 1}, {"a", -2}}, kJson)), R"({"z":1,"a":-2})");
  // In JSON, both a Bytes vector and a binary Value come out as plain arrays of numbers.
  EXPECT_EQ(text(*corvane::serialize(Bytes{1, 255}, kJson)), "[1,255]");
  EXPECT_EQ(text(*corvane::serialize(Value{{"b", Value::binary({7})}}, kJson)), R"({"b":[7]})");

  // A lone 0xff byte is not UTF-8, so dumping it fails; the failure comes back as a Json-kind
  // error rather than an exception.
  const auto bad_text = corvane::serialize(Value("\xff"), kJson);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().kind(), ErrorKind::Json);
}

TEST(JsonEncoding, NullIsTheEmptyPayload) {
  // Null and an empty optional both serialize to zero bytes rather than the text null, and an
  // empty payload reads back as nullopt or a null Value; a plain int cannot accept it.
  EXPECT_EQ(corvane::serialize(Value(), kJson), Bytes{});
  EXPECT_EQ(corvane::serialize(std::optional<int>(), kJson), Bytes{});
  EXPECT_EQ(corvane::deserialize<std::optional<int>>(Bytes{}, kJson).value(), std::nullopt);
  EXPECT_EQ(corvane::deserialize<std::optional<int>>(bytes("5"), kJson).value(), 5);
  EXPECT_EQ(corvane::deserialize(Bytes{}, kJson), Value());
  const auto not_optional = corvane::deserialize<int>(Bytes{}, kJson);
  ASSERT_FALSE(not_optional);
  EXPECT_EQ(not_optional.error().kind(), ErrorKind::Json);
}

TEST(JsonDecoding, BadInputIsJson) {
  // The too deep case is 1025 levels; the 1024-level check below passes both ways, which pins the
  // limit at exactly 1024.
  const std::pair<const char*, std::string> cases[] = {
      {"truncated", R"({"a":)"},
      {"trailing", "1 2"},
      {"invalid UTF-8", "\"\xff\""},
      {"bare word", "nul"},
      {"too deep", std::string(1025, '[') + std::string(1025, ']')},
  };
  for (const auto& [name, input] : cases)
    expect_error(corvane::deserialize(bytes(input), kJson), ErrorKind::Json, name);
  const auto deepest = std::string(1024, '[') + std::string(1024, ']');
  EXPECT_EQ(corvane::deserialize(bytes(deepest), kJson), nested(1024));
  EXPECT_EQ(corvane::serialize(nested(1024), kJson), bytes(deepest));
  const auto wrong_type = corvane::deserialize<Reading>(bytes(R"({"sensor":1})"), kJson);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().kind(), ErrorKind::Json);
}

TEST(JsonDecoding, RepeatedKeysKeepFirstPlaceAndLastValue) {
  // Parsing and dumping again shows that a repeated key stays where it first appeared but takes
  // the last value given: a stays first with 3.
  EXPECT_EQ(text(*corvane::serialize(*corvane::deserialize(bytes(R"({"a":1,"b":2,"a":3})"), kJson), kJson)),
            R"({"a":3,"b":2})");
  // Large objects take the indexed path.
  std::string many = "{";
  // Keys k0 to k39 are all distinct, then k0 comes again as the 41st entry, so the object must
  // still hold 40 keys with k0 first.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += R"("k0":"last"})";
  const auto value = corvane::deserialize(bytes(many), kJson);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 40u);
  EXPECT_EQ(value->begin().key(), "k0");
  EXPECT_EQ((*value)["k0"], "last");
  EXPECT_EQ((*value)["k39"], 39);
}

TEST(MsgPackEncoding, IntegersUseTheSmallestForm) {
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  // Each pair sits on a boundary between MessagePack integer forms: positive fixint holds 0 to
  // 127, then come forms with 1, 2, 4 and 8 big-endian bytes after a marker; for example 256 no
  // longer fits one byte and takes the 2-byte form. Negatives use fixint down to -32, so -33 is
  // the first to need a marker.
  const std::pair<Value, Bytes> cases[] = {
      {0u, {0x00}},
      {127u, {0x7f}},
      {128u, {0xcc, 0x80}},
      {255u, {0xcc, 0xff}},
      {256u, {0xcd, 0x01, 0x00}},
      {65535u, {0xcd, 0xff, 0xff}},
      {65536u, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {4294967295u, {0xce, 0xff, 0xff, 0xff, 0xff}},
      {4294967296u, {0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {kMax64, {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {std::int64_t{200}, {0xcc, 0xc8}},  // non-negative signed values use the unsigned forms
      {std::int64_t{70000}, {0xce, 0x00, 0x01, 0x11, 0x70}},
      {-1, {0xff}},
      {-32, {0xe0}},
      {-33, {0xd0, 0xdf}},
      {-128, {0xd0, 0x80}},
      {-129, {0xd1, 0xff, 0x7f}},
      {-32768, {0xd1, 0x80, 0x00}},
      {-32769, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
      {std::int64_t{-2147483648}, {0xd2, 0x80, 0x00, 0x00, 0x00}},
      {std::int64_t{-2147483649}, {0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}},
      {kMin64, {0xd3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  // Every case is checked in both directions, so the decoder must read each form back to an equal
  // Value.
  for (const auto& [value, encoded] : cases) {
    EXPECT_EQ(corvane::serialize(value, kMsgPack), encoded) << value;
    EXPECT_EQ(corvane::deserialize(encoded, kMsgPack), value) << value;
  }
}

TEST(MsgPackEncoding, ExactShapes) {
  // Every double takes the 8-byte float form, even whole values such as 2.0, and -0.0 keeps its
  // sign bit; a 32-character string is one past the fixstr limit of 31, so it needs a length byte.
  const std::pair<Value, Bytes> cases[] = {
      {1.5, {0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
      {2.0, {0xcb, 0x40, 0, 0, 0, 0, 0, 0, 0}},  // whole numbers stay float 64
      {-0.0, {0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {true, {0xc3}},
      {false, {0xc2}},
      {"ab", {0xa2, 'a', 'b'}},
      {std::string(32, 'x'),
       [] {
         // The lambda writes the two header bytes, then resize pads the vector to 34 bytes with 32
         // 'x' characters.
         Bytes b{0xd9, 32};
         b.resize(34, 'x');
         return b;
       }()},
      {Value::binary({1, 2}), {0xc4, 0x02, 0x01, 0x02}},
      {Value::array({1, nullptr}), {0x92, 0x01, 0xc0}},
      {Value{{"z", 1}, {"a", nullptr}}, {0x82, 0xa1, 'z', 0x01, 0xa1, 'a', 0xc0}},
  };
  for (const auto& [value, encoded] : cases) {
    EXPECT_EQ(corvane::serialize(value, kMsgPack), encoded) << value;
    EXPECT_EQ(corvane::deserialize(encoded, kMsgPack), value) << value;
  }
  // Unlike JSON, MessagePack writes a Bytes vector as bin with a length, and reads it back into
  // Bytes.
  EXPECT_EQ(corvane::serialize(Bytes{9}, kMsgPack), (Bytes{0xc4, 0x01, 0x09}));
  EXPECT_EQ(corvane::deserialize<Bytes>(Bytes{0xc4, 0x01, 0x09}, kMsgPack), Bytes{9});
}

TEST(MsgPackEncoding, RecordsRoundTripAndNilIsTheEmptyPayload) {
  const Reading reading{"t1", std::nullopt, {300}};
  const auto payload = corvane::serialize(reading, kMsgPack);
  ASSERT_TRUE(payload);
  // A three-entry map in to_json order: the nullopt celsius is nil, and the single sample 300 is
  // past 255, so it takes the 2-byte unsigned form.
  EXPECT_EQ(*payload,
            (Bytes{0x83, 0xa6, 's', 'e',  'n',  's', 'o', 'r', 0xa2, 't', '1', 0xa7, 'c',  'e',  'l',  's',
                   'i',  'u',  's', 0xc0, 0xa7, 's', 'a', 'm', 'p',  'l', 'e', 's',  0x91, 0xcd, 0x01, 0x2c}));
  EXPECT_EQ(corvane::deserialize<Reading>(*payload, kMsgPack), reading);

  // The empty-payload rule for null holds here as for JSON, so an optional record target reads
  // zero bytes as nullopt.
  EXPECT_EQ(corvane::serialize(Value(), kMsgPack), Bytes{});
  EXPECT_EQ(corvane::deserialize<std::optional<Reading>>(Bytes{}, kMsgPack).value(), std::nullopt);
  EXPECT_EQ(corvane::deserialize<std::optional<std::string>>(Bytes{0xa1, 'x'}, kMsgPack).value(), "x");
  // float 32 from other writers reads as a number
  EXPECT_EQ(corvane::deserialize<double>(Bytes{0xca, 0x3f, 0xc0, 0, 0}, kMsgPack), 1.5);
  // bytes after the value are left alone
  EXPECT_EQ(corvane::deserialize(Bytes{0x01, 0xc1, 0xff}, kMsgPack), Value(1u));
  // bin keys read as text keys
  EXPECT_EQ(corvane::deserialize(Bytes{0x81, 0xc4, 0x01, 'k', 0x02}, kMsgPack), (Value{{"k", 2}}));
}

// The error text tells a bad value from a bad map key, and a bad text is found even inside an
// array inside a map; "\xc3" is a lead byte with no continuation byte after it.
TEST(MsgPackEncoding, TextsThatAreNotUtf8AreRefused) {
  const std::pair<Value, std::string> cases[] = {
      {Value("\xff"), "text is not valid UTF-8"},
      {Value::array({"ok", Value{{"k", "\xc3"}}}), "text is not valid UTF-8"},
      {Value{{"\xed\xa0\x80", 1}}, "map key is not valid UTF-8"},  // a surrogate
  };
  for (const auto& [value, text] : cases) {
    const auto encoded = corvane::serialize(value, kMsgPack);
    ASSERT_FALSE(encoded) << text;
    EXPECT_EQ(encoded.error().kind(), ErrorKind::MsgPackEncode);
    EXPECT_EQ(encoded.error().text(), text);
  }
}

// msgpack_length returns its argument when it fits in 32 bits and otherwise throws length_error;
// the what argument only names the item in the message, as the expected texts show.
TEST(MsgPackEncoding, LengthsStopAt4GiBMinusOne) {
  constexpr std::size_t kMax = 4294967295;
  for (const std::string_view what : {"text", "byte sequence", "array", "map"}) {
    EXPECT_EQ(corvane::detail::msgpack_length(0, what), 0u);
    EXPECT_EQ(corvane::detail::msgpack_length(kMax, what), kMax);
    // Both one past the limit and the largest size_t must throw, so the check cannot be fooled by
    // a size that wraps on narrowing.
    for (const std::size_t size : {kMax + 1, std::numeric_limits<std::size_t>::max()}) {
      try {
        (void)corvane::detail::msgpack_length(size, what);
        ADD_FAILURE() << what << " of " << size << " passed";
      } catch (const std::length_error& e) {
        EXPECT_EQ(e.what(), fmt::format("{} of length {} is longer than MessagePack allows (4294967295)", what, size));
      }
    }
  }
}

TEST(MsgPackEncoding, TextsAndBytesPast4GiBWriteNothing) {
  // 4 GiB + 1 of address space that is never touched: the length is judged first.
  constexpr std::size_t kSize = (std::size_t{1} << 32) + 1;
  // The pages are read-only and never touched, so any read or write of the data would show up; the
  // test passes only if the length is refused before that.
  void* region = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(region), kSize);
  Bytes out;
  // The Packer appends to out, so out staying empty after both throws shows that no header byte
  // was written before the length check.
  corvane::detail::Packer packer(out);
  EXPECT_THROW(corvane::detail::pack_str(packer, std::string_view(reinterpret_cast<const char*>(huge.data()), kSize)),
               std::length_error);
  EXPECT_THROW(corvane::detail::pack_bin(packer, huge), std::length_error);
  EXPECT_TRUE(out.empty());
  munmap(region, kSize);
}

TEST(MsgPackDecoding, BadInputIsMsgPackDecode) {
  // Each input is malformed or of an unsupported kind; the huge declared cases give lengths of
  // 4294967295 entries with only a few bytes behind them and must still fail as decode errors.
  const std::pair<const char*, Bytes> cases[] = {
      {"truncated str", {0xa2, 'a'}},
      {"reserved byte", {0xc1}},
      {"ext type", {0xd4, 0x01, 0x00}},
      {"invalid UTF-8 str", {0xa1, 0xff}},
      {"integer key", {0x81, 0x01, 0x02}},
      {"array key", {0x81, 0x90, 0x02}},
      {"invalid UTF-8 bin key", {0x81, 0xc4, 0x01, 0xff, 0x02}},
      {"huge declared array", {0xdd, 0xff, 0xff, 0xff, 0xff}},
      {"huge declared map", {0xdf, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"huge declared bin", {0xc6, 0xff, 0xff, 0xff, 0xff, 0x00}},
  };
  for (const auto& [name, input] : cases)
    expect_error(corvane::deserialize(input, kMsgPack), ErrorKind::MsgPackDecode, name);
  // A bare integer is not a map, so the Reading conversion fails; the error still carries the
  // MessagePack decode kind, not a Json one.
  const auto wrong_type = corvane::deserialize<Reading>(Bytes{0x01}, kMsgPack);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().kind(), ErrorKind::MsgPackDecode);
}

TEST(MsgPackDecoding, NestingIsLimitedTo1024Levels) {
  const auto deepest = corvane::serialize(nested(1024), kMsgPack);
  ASSERT_TRUE(deepest);
  EXPECT_EQ(corvane::deserialize(*deepest, kMsgPack), nested(1024));
  // 1025 headers for one-element arrays, with the last one turned into an empty array, makes 1025
  // levels, one past the limit.
  Bytes too_deep(1025, 0x91);
  too_deep.back() = 0x90;
  expect_error(corvane::deserialize(too_deep, kMsgPack), ErrorKind::MsgPackDecode, "1025 levels");
  Bytes maps;
  // Each pair is a one-entry map whose key is the empty string, so 1025 nested maps end in a nil
  // value and maps count toward the same depth limit.
  for (int i = 0; i < 1025; ++i) maps.insert(maps.end(), {0x81, 0xa0});
  maps.push_back(0xc0);
  expect_error(corvane::deserialize(maps, kMsgPack), ErrorKind::MsgPackDecode, "1025 maps");
}

TEST(ContentType, UnknownTypesAreUnsupportedEncodingBothWays) {
  // Matching is exact: case differs, parameters are not stripped and the empty string is not a
  // default, and both directions report the same error holding the type text.
  for (const std::string_view type : {"application/JSON", "text/html", "application/json; charset=utf-8", ""}) {
    const auto encoded = corvane::serialize(Value("x"), type);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), Error::unsupported_encoding(std::string(type)));
    const auto decoded = corvane::deserialize(bytes("\"x\""), type);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), Error::unsupported_encoding(std::string(type)));
  }
  EXPECT_EQ(corvane::serialize(Value("x"), "application/JSON").error().text(),
            "Unsupported Encoding: application/JSON");
}

// For these types a string goes out as its raw bytes, and anything else, a record or an int, gives
// the Blob unsupported-type error.
TEST(BlobEncoding, OnlyTextsAndBytesPassUnchanged) {
  for (const std::string_view type :
       {"text/plain", "application/octet-stream", "image/png", "image/jpeg", "image/tiff"}) {
    EXPECT_EQ(corvane::serialize(std::string("héllo"), type), bytes("héllo")) << type;
    EXPECT_EQ(corvane::serialize(std::string(), type), Bytes{}) << type;
    const auto structured = corvane::serialize(Reading{"t", 1.0, {}}, type);
    ASSERT_FALSE(structured) << type;
    EXPECT_EQ(structured.error(), Error::blob(BlobError::unsupported_type()));
    EXPECT_EQ(structured.error().text(), "Binary Serialization Error: trying to (de)serialize unsupported type");
    EXPECT_EQ(corvane::serialize(42, type).error(), Error::blob(BlobError::unsupported_type()));
  }
  const Bytes png{0x89, 'P', 'N', 'G', 0x00, 0xff};
  EXPECT_EQ(corvane::serialize(png, "image/png"), png);
  // The same bytes pass as image/png but fail as text/plain, because text/plain requires valid
  // UTF-8 and 0xff is not.
  EXPECT_EQ(corvane::serialize(png, "text/plain").error(), Error::blob(BlobError::bad_utf8()));
}

TEST(BlobDecoding, TextIsCheckedFirstAndStructuresAreRefused) {
  // 'a' followed by a lead byte with nothing after it.
  const Bytes bad_utf8{'a', 0xc3};
  // text/plain checks UTF-8 before the target type, so even a Reading target fails with the Utf8
  // kind rather than Blob.
  const auto text_error = corvane::deserialize<Reading>(bad_utf8, "text/plain");
  ASSERT_FALSE(text_error);
  EXPECT_EQ(text_error.error().kind(), ErrorKind::Utf8);

  EXPECT_EQ(corvane::deserialize<Reading>(bytes("x"), "text/plain").error(),
            Error::blob(BlobError::unsupported_type()));
  EXPECT_EQ(corvane::deserialize<Reading>(bytes("x"), "image/png").error(), Error::blob(BlobError::unsupported_type()));
  EXPECT_EQ(corvane::deserialize<std::string>(bytes("héllo"), "text/plain"), "héllo");
  EXPECT_EQ(corvane::deserialize<std::string>(bytes("abc"), "application/octet-stream"), "abc");
  // Under a binary type, a string target with bad UTF-8 gives the Blob bad_utf8 error, not the
  // Utf8 kind that text/plain gives.
  EXPECT_EQ(corvane::deserialize<std::string>(bad_utf8, "image/jpeg").error(), Error::blob(BlobError::bad_utf8()));
  EXPECT_EQ(corvane::deserialize<Bytes>(bad_utf8, "image/tiff"), bad_utf8);
  EXPECT_EQ(corvane::deserialize(bytes("t"), "text/plain"), Value("t"));
  // Untyped decoding gives a text Value under text/plain and a binary Value under a binary type.
  EXPECT_EQ(corvane::deserialize(bad_utf8, "application/octet-stream"), Value::binary(bad_utf8));
}

namespace {

// The error of a typed decode, or none when it succeeded.
template <typename T>
std::optional<Error> typed_error(const Bytes& payload, std::string_view content_type) {
  // Success drops the decoded value, so one function pointer type fits every target type in the
  // case table.
  auto decoded = corvane::deserialize<T>(payload, content_type);
  if (decoded) return std::nullopt;
  return decoded.error();
}
using TypedDecode = std::optional<Error> (*)(const Bytes&, std::string_view);

// The same tree as JSON text and as MessagePack.
std::pair<Bytes, Bytes> both_encodings(std::string_view json) {
  // value() throws on failure, so every input in the tables must be valid JSON; the MessagePack
  // side is the same tree packed.
  const auto tree = corvane::deserialize(bytes(json), kJson).value();
  return {bytes(json), corvane::serialize(tree, kMsgPack).value()};
}

}  // namespace

// Every row is decoded from both encodings and must give the same text, only the kind differs; as
// traced examples, 1.9 fails as not a whole number, 18446744073709551616.0 is a double equal to
// 2^64 and is shown in shortest form as 1.8446744073709552e+19, one past the uint64 maximum, and
// 9007199254740993 is 2^53+1, which no double holds exactly.
TEST(TypedDecoding, ValuesThatDoNotFitTheirTypeAreRefused) {
  const struct {
    const char* input;
    TypedDecode decode;
    std::string text;
  } cases[] = {
      {"300", typed_error<std::uint8_t>, "cannot read 300 as an unsigned 8-bit integer: out of range"},
      {"-1", typed_error<std::uint32_t>, "cannot read -1 as an unsigned 32-bit integer: out of range"},
      {"-129", typed_error<std::int8_t>, "cannot read -129 as a signed 8-bit integer: out of range"},
      {"9223372036854775808", typed_error<std::int64_t>,
       "cannot read 9223372036854775808 as a signed 64-bit integer: out of range"},
      {"-9223372036854775808", typed_error<std::uint64_t>,
       "cannot read -9223372036854775808 as an unsigned 64-bit integer: out of range"},
      {"1.9", typed_error<int>, "cannot read 1.9 as a signed 32-bit integer: not a whole number"},
      {"-0.5", typed_error<unsigned>, "cannot read -0.5 as an unsigned 32-bit integer: not a whole number"},
      {"1e30", typed_error<int>, "cannot read 1e+30 as a signed 32-bit integer: out of range"},
      {"18446744073709551616.0", typed_error<std::uint64_t>,
       "cannot read 1.8446744073709552e+19 as an unsigned 64-bit integer: out of range"},
      {"true", typed_error<int>, "cannot read true as a signed 32-bit integer: not a number"},
      {"false", typed_error<double>, "cannot read false as a 64-bit float: not a number"},
      {"1", typed_error<bool>, "cannot read 1 as a boolean: not a boolean"},
      {R"("1.5")", typed_error<double>, "cannot read string as a 64-bit float: not a number"},
      {"null", typed_error<int>, "cannot read null as a signed 32-bit integer: not a number"},
      {"9007199254740993", typed_error<double>, "cannot read 9007199254740993 as a 64-bit float: not exact"},
      {"16777217", typed_error<float>, "cannot read 16777217 as a 32-bit float: not exact"},
      {"1e39", typed_error<float>, "cannot read 1e+39 as a 32-bit float: out of range"},
      {"5", typed_error<std::string>, "[json.exception.type_error.302] type must be string, but is number"},
      {"[1,256,-1]", typed_error<Bytes>, "cannot read 256 as an unsigned 8-bit integer: out of range"},
      {"[1,-1]", typed_error<Bytes>, "cannot read -1 as an unsigned 8-bit integer: out of range"},
      {"40000", typed_error<std::optional<std::int16_t>>, "cannot read 40000 as a signed 16-bit integer: out of range"},
      {R"({"a":2.5})", typed_error<std::map<std::string, int>>,
       "cannot read 2.5 as a signed 32-bit integer: not a whole number"},
      {"[[1],[128]]", typed_error<std::vector<std::vector<std::int8_t>>>,
       "cannot read 128 as a signed 8-bit integer: out of range"},
      // Records convert through their own from_json, which meets the same rules.
      {R"({"sensor":"t","celsius":true,"samples":[]})", typed_error<Reading>,
       "cannot read true as a 64-bit float: not a number"},
      {R"({"sensor":"t","celsius":null,"samples":[1,70000]})", typed_error<Reading>,
       "cannot read 70000 as an unsigned 16-bit integer: out of range"},
  };
  for (const auto& c : cases) {
    // The same JSON text is checked as JSON and as MessagePack, each paired with the error kind
    // expected from that format.
    const auto [json, msgpack] = both_encodings(c.input);
    for (const auto& [payload, type, kind] :
         {std::tuple(json, kJson, ErrorKind::Json), std::tuple(msgpack, kMsgPack, ErrorKind::MsgPackDecode)}) {
      const auto error = c.decode(payload, type);
      ASSERT_TRUE(error) << c.input << " as " << type;
      EXPECT_EQ(error->kind(), kind) << c.input << " as " << type;
      EXPECT_EQ(error->text(), c.text) << c.input << " as " << type;
    }
  }
}

TEST(TypedDecoding, ValuesThatFitExactlyAreRead) {
  for (const auto type : {kJson, kMsgPack}) {
    // The template lambda takes its target type through a type_identity tag and picks the payload
    // that matches the format under test.
    const auto read = [&]<typename T>(std::string_view input, std::type_identity<T>) {
      const auto [json, msgpack] = both_encodings(input);
      return corvane::deserialize<T>(type == kJson ? json : msgpack, type);
    };
    EXPECT_EQ(read("255", std::type_identity<std::uint8_t>()), 255) << type;
    EXPECT_EQ(read("-128", std::type_identity<std::int8_t>()), -128) << type;
    // A double with a whole value converts to an integer, -0.0 reads as 0 for an unsigned target,
    // and 1e19 is a double that fits uint64 exactly.
    EXPECT_EQ(read("2.0", std::type_identity<int>()), 2) << type;  // a whole number fits
    EXPECT_EQ(read("-0.0", std::type_identity<unsigned>()), 0u) << type;
    EXPECT_EQ(read("1e19", std::type_identity<std::uint64_t>()), 10'000'000'000'000'000'000u) << type;
    EXPECT_EQ(read("18446744073709551615", std::type_identity<std::uint64_t>()),
              std::numeric_limits<std::uint64_t>::max())
        << type;
    EXPECT_EQ(read("-9223372036854775808", std::type_identity<std::int64_t>()),
              std::numeric_limits<std::int64_t>::min())
        << type;
    EXPECT_EQ(read("9007199254740992", std::type_identity<double>()), 9007199254740992.0) << type;
    EXPECT_EQ(read("5", std::type_identity<double>()), 5.0) << type;
    // A fractional input rounds to the nearest float, while whole-number inputs such as 16777217
    // in the refusal table must be held exactly.
    EXPECT_EQ(read("0.1", std::type_identity<float>()), 0.1f) << type;  // a float keeps the nearest value
    EXPECT_EQ(read("true", std::type_identity<bool>()), true) << type;
    EXPECT_EQ(read("[0,255]", std::type_identity<Bytes>()), (Bytes{0, 255})) << type;
    EXPECT_EQ(read("null", std::type_identity<std::optional<std::int16_t>>()), std::nullopt) << type;
    EXPECT_EQ(read(R"({"sensor":"t","celsius":21,"samples":[65535]})", std::type_identity<Reading>()),
              (Reading{"t", 21.0, {65535}}))
        << type;
  }
}

// Port has only an ordered_json hook, yet it serializes alone, inside a vector inside a Value, and
// as a MessagePack map with fields in hook order.
TEST(JsonEncoding, RecordsOfPlainTreesEnterTheValueTree) {
  const plain::Port port{"FRONT", 3};
  EXPECT_EQ(text(*corvane::serialize(port, kJson)), R"({"name":"FRONT","number":3})");
  EXPECT_EQ(text(*corvane::serialize(Value{{"ports", std::vector{port, port}}}, kJson)),
            R"({"ports":[{"name":"FRONT","number":3},{"name":"FRONT","number":3}]})");
  EXPECT_EQ(*corvane::serialize(port, kMsgPack), (Bytes{0x82, 0xa4, 'n',  'a', 'm', 'e', 0xa5, 'F', 'R', 'O',
                                                        'N',  'T',  0xa6, 'n', 'u', 'm', 'b',  'e', 'r', 0x03}));
}
