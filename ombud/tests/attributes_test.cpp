/*
 * Checks the attributes' JSON form in both directions, plus durations, status names, the debugging
 * forms of Attributes and Message, and the text of every error kind. The JSON tests compare exact
 * frame text, so key order, escaping, null for non-finite numbers and the shortest number form are
 * all pinned down. A randomized test draws 100,000 timestamp and expiration pairs from a fixed
 * seed, so any failure repeats. The helpers stamped and full give attributes with a known
 * timestamp, so the written frames are predictable.
 */
#include "ombud/attributes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "ombud/message.hpp"

namespace {

using ombud::Attributes;
using ombud::Error;
using ombud::Status;

// Only the timestamp is fixed; every other field keeps its default, including the
// "application/json" content type.
Attributes stamped(double timestamp) {
  Attributes attributes;
  attributes.timestamp = timestamp;
  return attributes;
}

// Every optional field is set, so writing this covers every key in wire order and reading it back
// goes through every key's reader.
Attributes full() {
  auto attributes = stamped(5.5);
  attributes.content_type = "text/plain";
  attributes.content_encoding = "gzip";
  attributes.reply_to = "replies/x";
  attributes.correlation_id = "c1";
  attributes.status = Status::Error;
  attributes.code = -5;
  attributes.expiration_seconds = 30.0;
  attributes.user = {{"k", "v"}};
  return attributes;
}

TEST(AttributesJson, WritesKeysInWireOrderAndOnlyWhatIsPresent) {
  auto escaped = stamped(480.0);
  // Quote, backslash, newline and a control byte must come out escaped; the slash must come out as
  // is. The empty user map must be left out.
  escaped.content_type = "a\"b\\\n\x01/";
  escaped.user = {};
  // NaN and infinity are not JSON numbers, so both are written as null.
  auto not_finite = stamped(std::numeric_limits<double>::quiet_NaN());
  not_finite.expiration_seconds = std::numeric_limits<double>::infinity();
  auto small = stamped(0.1);
  // A field that is present but holds zero is still written: presence, not value, decides which
  // keys appear.
  small.code = 0;
  small.status = Status::Continue;
  const std::pair<Attributes, std::string> cases[] = {
      {stamped(1712345678.123456), R"({"timestamp":1712345678.123456,"content-type":"application/json"})"},
      {full(), R"({"timestamp":5.5,"content-type":"text/plain","content-encoding":"gzip","reply-to":"replies/x",)"
               R"("correlation-id":"c1","status":"error","code":-5,"expiration":30.0,"user":{"k":"v"}})"},
      {escaped, R"({"timestamp":480.0,"content-type":"a\"b\\\n\u0001/"})"},
      {not_finite, R"({"timestamp":null,"content-type":"application/json","expiration":null})"},
      {small, R"({"timestamp":0.1,"content-type":"application/json","status":"continue","code":0})"},
  };
  // to_json returns a Result; comparing it with a string compares the held text, and an error
  // never compares equal.
  for (const auto& [attributes, json] : cases) EXPECT_EQ(ombud::to_json(attributes), json);
}

TEST(AttributesJson, TextThatIsNotUtf8CannotBeWritten) {
  auto attributes = stamped(1.0);
  // A lone 0xff byte is never valid UTF-8, so the strict handler throws and to_json returns a Json
  // error instead of a frame.
  attributes.reply_to = "bad\xff";
  const auto json = ombud::to_json(attributes);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind(), Error::Kind::Json);
}

TEST(AttributesJson, ReadsBackWhatItWrites) {
  const auto json = ombud::to_json(full());
  ASSERT_TRUE(json);
  // This relies on Attributes equality covering every field, including the optionals and the user
  // map.
  EXPECT_EQ(ombud::from_json(*json), full());
}

// The text of the number that the frame `json` gives `key`.
std::string number_text(const std::string& json, std::string_view key) {
  // Relies on each number in the frame ending at a comma or the closing brace. For example, the
  // frame {"timestamp":5.5,...} with key timestamp gives 5.5.
  const std::string label = "\"" + std::string(key) + "\":";
  const auto start = json.find(label) + label.size();
  return json.substr(start, json.find_first_of(",}", start) - start);
}

// No decimal with one significant digit fewer than `text` reads back to `value`: the
// nearest such decimal is the only candidate, and printf rounds to the nearest.
bool is_shortest(const std::string& text, double value) {
  std::string digits = text.substr(0, text.find('e'));
  // For example, "480.0" becomes "480", which the trailing-zero step then turns into "48": two
  // significant digits.
  if (digits.ends_with(".0")) digits.resize(digits.size() - 2);  // the ".0" of whole numbers is no digit
  std::erase(digits, '.');
  // Zeros before the first significant digit are dropped, so "0.001" becomes "0001" and then "1".
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  digits.erase(digits.find_last_not_of('0') + 1);  // zeros before the point of a whole number
  const auto significant = digits.size();
  // A single digit cannot be shortened, so texts like "0.1" or "30.0" count as shortest.
  if (significant <= 1) return true;
  char fewer[64];
  // %.*e prints precision plus one significant digits, so a precision of significant - 2 gives
  // exactly one digit fewer. For "1880145760.120453" (16 digits) it prints 15; the text is
  // shortest only if those 15 digits read back to a different double.
  std::snprintf(fewer, sizeof fewer, "%.*e", static_cast<int>(significant) - 2, value);
  return std::strtod(fewer, nullptr) != value;
}

TEST(AttributesJson, TimesAreWrittenInTheShortestFormThatReadsBackExactly) {
  // The JSON library's own writer gave 1880145760.1204529 for this one.
  EXPECT_EQ(number_text(*ombud::to_json(stamped(1880145760.120453)), "timestamp"), "1880145760.120453");

  std::mt19937_64 random(20240521);
  // Microsecond timestamps up to the year 2100, as now_timestamp makes them.
  std::uniform_int_distribution<std::int64_t> micros(0, 4'102'444'800'000'000);
  // Expirations span up to 1e7 seconds. Alternate draws round to milliseconds, so the test sees
  // both long, arbitrary digit strings and short ones.
  std::uniform_real_distribution<double> seconds(0.0, 1e7);
  for (int i = 0; i < 100'000; ++i) {
    auto attributes = stamped(static_cast<double>(micros(random)) / 1e6);
    attributes.expiration_seconds = i % 2 == 0 ? seconds(random) : std::round(seconds(random) * 1e3) / 1e3;
    const auto json = ombud::to_json(attributes);
    ASSERT_TRUE(json);
    for (const auto& [key, value] :
         {std::pair{"timestamp", attributes.timestamp}, std::pair{"expiration", *attributes.expiration_seconds}}) {
      const auto text = number_text(*json, key);
      // Reading the text back must give the very same double, not merely a close one.
      ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << key << " " << text;
      ASSERT_TRUE(is_shortest(text, value)) << key << " " << text;
    }
    const auto timestamp = number_text(*json, "timestamp");
    // The count includes the point, so 7 allows six decimals. The draws are whole microseconds
    // divided by 1e6, and the shortest form of such a value needs no more decimals than that.
    ASSERT_LE(timestamp.size() - timestamp.find('.'), 7u) << "at most six decimals: " << timestamp;
    const auto read = ombud::from_json(*json);
    ASSERT_TRUE(read);
    // The full equality confirms that both numbers survive the round trip, along with the default
    // fields.
    ASSERT_EQ(*read, attributes);
  }
}

TEST(AttributesJson, ReadsOptionalKeysNullsAndUnknownKeys) {
  // Keys arrive out of wire order. A null reply-to and status read as absent, and the unknown key
  // with nested values is skipped without error.
  const auto read =
      ombud::from_json(R"({"content-type":"x","timestamp":7,"reply-to":null,"code":-2147483648,"status":null,)"
                       R"("expiration":1.25,"unknown":[1,{"a":2}],"user":{"a":"1","b":"2"}})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->timestamp, 7.0);
  EXPECT_EQ(read->content_type, "x");
  EXPECT_FALSE(read->reply_to);
  EXPECT_FALSE(read->status);
  // -2147483648 parses as a signed integer and sits exactly at read_code's lower bound.
  EXPECT_EQ(read->code, std::numeric_limits<std::int32_t>::min());
  // floor(1.25) is 1 second, and the remaining 0.25 times 1e9 is 250,000,000 nanoseconds.
  EXPECT_EQ(read->expiration(), (ombud::Duration{1, 250'000'000}));
  EXPECT_EQ(read->user, (ombud::UserMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(read->content_encoding);
}

TEST(AttributesJson, RejectsMalformedFramesWithJsonErrors) {
  // Each frame has a single fault, and the expected text is the exact message from the reader that
  // rejects it. "OK" fails because names are compared case-sensitively. 2147483648 fails as an
  // unsigned number above the 32-bit maximum, and 1.0 fails as a float even though it is whole.
  // null passes for the optional keys but not for timestamp, content-type or user.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"content-type":"x"})", "JSON Error: missing key \"timestamp\""},
      {R"({"timestamp":1})", "JSON Error: missing key \"content-type\""},
      {R"({"timestamp":1,"content-type":"x","code":1,"code":2})", "JSON Error: duplicate key \"code\""},
      {R"({"timestamp":1,"timestamp":1,"content-type":"x"})", "JSON Error: duplicate key \"timestamp\""},
      {R"({"timestamp":1,"content-type":"x","status":"warn"})",
       R"(JSON Error: "status" is not one of "ok", "error", "continue")"},
      {R"({"timestamp":1,"content-type":"x","status":"OK"})",
       R"(JSON Error: "status" is not one of "ok", "error", "continue")"},
      {R"({"timestamp":1,"content-type":"x","code":2147483648})", R"(JSON Error: "code" is not a 32-bit integer)"},
      {R"({"timestamp":1,"content-type":"x","code":-2147483649})", R"(JSON Error: "code" is not a 32-bit integer)"},
      {R"({"timestamp":1,"content-type":"x","code":1.0})", R"(JSON Error: "code" is not a 32-bit integer)"},
      {R"({"timestamp":"1","content-type":"x"})", R"(JSON Error: "timestamp" is not a number)"},
      {R"({"timestamp":null,"content-type":"x"})", R"(JSON Error: "timestamp" is not a number)"},
      {R"({"timestamp":1,"content-type":null})", R"(JSON Error: "content-type" is not a string)"},
      {R"({"timestamp":1,"content-type":"x","reply-to":5})", R"(JSON Error: "reply-to" is not a string)"},
      {R"({"timestamp":1,"content-type":"x","expiration":"5"})", R"(JSON Error: "expiration" is not a number)"},
      {R"({"timestamp":1,"content-type":"x","user":{"a":1}})", R"(JSON Error: user entry "a" is not a string)"},
      {R"({"timestamp":1,"content-type":"x","user":null})", R"(JSON Error: "user" is not an object)"},
      {R"([1,2])", "JSON Error: the attributes are not a JSON object"},
  };
  for (const auto& [json, text] : cases) {
    const auto read = ombud::from_json(json);
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error().kind(), Error::Kind::Json) << json;
    EXPECT_EQ(read.error().text(), text) << json;
  }
}

TEST(AttributesJson, FramesThatAreNotJsonOrNotUtf8AreJsonErrors) {
  // 1e400 overflows a double, and the parser rejects it. The last frame has a 0xff byte inside a
  // string, so from_json reads the whole frame as empty text, which then fails to parse.
  for (std::string_view frame : {"", "not json", "{\"timestamp\":1,", R"({"timestamp":1e400,"content-type":"x"})",
                                 "{\"timestamp\":1,\"content-type\":\"x\xff\"}"}) {
    const auto read = ombud::from_json(frame);
    ASSERT_FALSE(read) << frame;
    EXPECT_EQ(read.error().kind(), Error::Kind::Json) << frame;
    EXPECT_TRUE(read.error().text().starts_with("JSON Error: ")) << read.error().text();
  }
}

// `count` empty arrays, comma-separated.
std::string empty_arrays(std::size_t count) {
  std::string text;
  text.reserve(3 * count);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "[]" : ",[]";
  return text;
}

// Each empty array costs its parent's slot and its own vector, at least 40 bytes as a
// tree for 3 bytes of text: frames of a few megabytes would cost the budget many times
// over, and are refused (not built and then thrown away) wherever the arrays stand.
TEST(AttributesJson, FramesWhoseTreeWouldPassTheBudgetAreRefused) {
  // With kMaxAttributesTreeBytes / 40 arrays, each estimated at 40 bytes or more, the running cost
  // passes the budget inside the parse. The callback throws TreeTooLarge before the tree is
  // complete.
  const auto arrays = empty_arrays(ombud::kMaxAttributesTreeBytes / 40);
  const std::string head = R"({"timestamp":1,"content-type":"x",)";
  // The arrays sit under an unknown key, nested in an object, and under user, where read_field
  // would otherwise reject them by type. In all three, the budget check in the parse callback
  // fires before any field is read.
  for (const auto& frame : {head + R"("other":[)" + arrays + "]}", head + R"("other":{"a":[)" + arrays + "]}}",
                            head + R"("user":{"k":[)" + arrays + "]}}"}) {
    const auto read = ombud::from_json(frame);
    ASSERT_FALSE(read) << frame.substr(0, 60);
    EXPECT_EQ(read.error().kind(), Error::Kind::Json);
    EXPECT_TRUE(read.error().text().ends_with("the attributes take more memory than one frame may"))
        << read.error().text();
  }
}

// The budget leaves room for any frame a sender means: a hundred thousand user entries.
TEST(AttributesJson, LargeUserMapsStayWithinTheBudget) {
  ombud::UserMap user;
  // 100,000 keys of the form key-N, each with its value-N, are written and read back whole.
  for (int i = 0; i < 100'000; ++i) user.emplace("key-" + std::to_string(i), "value-" + std::to_string(i));
  auto attributes = stamped(2.0);
  attributes.user = user;
  const auto json = ombud::to_json(attributes);
  ASSERT_TRUE(json);
  const auto read = ombud::from_json(*json);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->user, user);
}

TEST(Attributes, DefaultsAreJsonContentStampedNowToTheMicrosecond) {
  // The two readings bracket the construction. The 1e-6 slack allows for now_timestamp rounding to
  // the microsecond, which can move the value past either reading.
  const auto before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Attributes attributes;
  const auto after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(attributes.content_type, "application/json");
  EXPECT_GE(attributes.timestamp, before - 1e-6);
  EXPECT_LE(attributes.timestamp, after + 1e-6);
  const double micros = attributes.timestamp * 1e6;
  // Scaled to microseconds, the timestamp must be close to a whole number, showing the rounding
  // that now_timestamp applies.
  EXPECT_NEAR(micros, std::round(micros), 1e-2);
  EXPECT_FALSE(attributes.expiration());
  EXPECT_TRUE(attributes.user.empty());
  // An empty user map is left out of the frame entirely, not written as an empty object.
  EXPECT_EQ(ombud::to_json(attributes)->find("\"user\""), std::string::npos);
}

TEST(Attributes, BuilderReplacesTheUserMapAndFinalizesCopies) {
  ombud::AttributesBuilder builder;
  // The second call replaces the map instead of merging, so only {"b","2"} remains.
  builder.user({{"a", "1"}}).user({{"b", "2"}});
  auto first = builder.finalize();
  // Changing the returned copy must not reach the builder, as the next finalize shows.
  first.user["c"] = "3";
  EXPECT_EQ(builder.finalize().user, (ombud::UserMap{{"b", "2"}}));
  EXPECT_EQ(builder.finalize().content_type, "application/json");
}

TEST(Attributes, ExpirationBecomesADurationRoundedToTheNanosecond) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 2.0000000004 keeps 0.4 ns, which rounds to 0; 2.0000000006 rounds to 1 ns. For 0.9999999999,
  // nearbyint gives 1e9 ns, which carries into a whole second. Negatives and NaN fail the seconds
  // > 0 test and give zero. 1e30 and infinity are at or past 2^64 and saturate.
  const std::pair<double, ombud::Duration> cases[] = {
      {0.0, {0, 0}},
      {1.5, {1, 500'000'000}},
      {2.0000000004, {2, 0}},
      {2.0000000006, {2, 1}},
      {0.9999999999, {1, 0}},  // rounding carries into the seconds
      {-1.0, {0, 0}},
      {std::numeric_limits<double>::quiet_NaN(), {0, 0}},
      {1e30, {kMax, 999'999'999}},
      {std::numeric_limits<double>::infinity(), {kMax, 999'999'999}},
  };
  for (const auto& [seconds, duration] : cases) {
    EXPECT_EQ(ombud::duration_from_seconds(seconds), duration) << seconds;
  }
}

TEST(Attributes, StatusNamesReadBackExactly) {
  for (auto status : {Status::Ok, Status::Error, Status::Continue}) {
    EXPECT_EQ(ombud::parse_status(ombud::status_name(status)), status);
  }
  EXPECT_EQ(ombud::status_name(Status::Continue), "continue");
  // Names are matched exactly, so a capitalised name is not a status.
  EXPECT_FALSE(ombud::parse_status("Error"));
}

TEST(Message, DebugFormQuotesTopicAndPayloadAndShowsTheAttributes) {
  auto attributes = stamped(2.5);
  // The debugging form uses the replace handler, so this invalid byte becomes the replacement
  // character instead of failing, as to_json would.
  attributes.reply_to = "r\xff";
  const ombud::Message message("requests/subscribe", std::string_view("a/\"b"), attributes);
  EXPECT_EQ(ombud::to_string(message),
            "Message { topic: \"requests/subscribe\", payload: \"a/\\\"b\", attr: "
            "{\"timestamp\":2.5,\"content-type\":\"application/json\",\"reply-to\":\"r\xef\xbf\xbd\"} }");
}

TEST(Message, PayloadAsTextReplacesMalformedBytes) {
  // A well-formed two-byte sequence passes through payload_str unchanged.
  const ombud::Message text("t", std::string_view("caf\xc3\xa9"));
  EXPECT_EQ(text.payload_str(), "caf\xc3\xa9");
  const ombud::Message bytes("t", std::vector<std::uint8_t>{'a', 0xff, 'b'});
  EXPECT_EQ(bytes.payload_str(),
            "a\xef\xbf\xbd"
            "b");
  // No attributes were passed, so the constructor's defaults apply.
  EXPECT_EQ(bytes.attr.content_type, "application/json");
}

TEST(Error, EveryKindRendersItsFixedText) {
  using Kind = Error::Kind;
  // The ZeroMq case's text comes from zmq_strerror for EAGAIN. The other cases check each kind's
  // fixed prefix, and Other prints its detail with no prefix, even when that detail is empty.
  const std::pair<Error, std::string_view> cases[] = {
      {Error::zero_mq(EAGAIN), "ZeroMq Error: Resource temporarily unavailable"},
      {Error::io(std::make_error_code(std::errc::no_such_file_or_directory)), "I/O Error: No such file or directory"},
      {Error(Kind::Utf8, "bad"), "Utf8 Error: bad"},
      {Error(Kind::Json, "eof"), "JSON Error: eof"},
      {Error(Kind::MsgPackEncode, "e"), "MsgPack Serialization Error: e"},
      {Error(Kind::MsgPackDecode, "d"), "MsgPack Deserialization Error: d"},
      {Error(Kind::Blob, "b"), "Binary Serialization Error: b"},
      {Error(Kind::UnsupportedEncoding, "text/html"), "Unsupported Encoding: text/html"},
      {Error(Kind::UnsupportedCompression, "br"), "Unsupported Compression: br"},
      {Error(Kind::AlreadyCompressed), "Already compressed"},
      {Error(Kind::RpcTimeout), "RPC timeout"},
      {Error(Kind::RemoteFailure, "boom"), "Remote failure: boom"},
      {Error(Kind::MissingReplyStatus), "Missng reply status"},
      {Error(Kind::UnknownReplyStatus, "odd"), "Unknown reply status: odd"},
      {Error(Kind::Other, "as is"), "as is"},
      {Error(Kind::Other), ""},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  // Besides the text, the errno itself is kept and can be read back.
  EXPECT_EQ(Error::zero_mq(EAGAIN).zmq_errno(), EAGAIN);
}

}  // namespace
