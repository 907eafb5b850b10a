/*
 * Unit tests of Attributes and its time types. They cover the defaults, user entries and MQTT
 * flags, the builder, the compression and status names, and expiry arithmetic, including overflow.
 * They also check how Timestamp and Duration convert from floating seconds, and the diagnostic
 * text rendering.
 */
#include "corvane/attributes.hpp"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

using corvane::Attributes;
using corvane::AttributesBuilder;
using corvane::CompressionType;
using corvane::Duration;
using corvane::ErrorKind;
using corvane::Status;
using corvane::Timestamp;

namespace {

// The largest seconds value, used to test saturation and overflow at the top of the range.
constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::uint64_t>::max();

Timestamp at(std::uint64_t secs, std::uint32_t nanos = 0) { return Timestamp{Duration{secs, nanos}}; }

}  // namespace

TEST(Attributes, DefaultsAreJsonWithNothingElseAndTheCurrentTime) {
  const auto before = Timestamp::now();
  const Attributes attr;
  const auto after = Timestamp::now();
  EXPECT_EQ(attr.content_type, "application/json");
  EXPECT_FALSE(attr.content_encoding || attr.reply_to || attr.correlation_id || attr.status || attr.code ||
               attr.expiration);
  EXPECT_TRUE(attr.user.empty());
  EXPECT_LE(before, attr.timestamp);
  EXPECT_LE(attr.timestamp, after);
  // A lower bound of 1.6e9 seconds shows the default timestamp is real wall-clock time, not zero.
  EXPECT_GT(attr.timestamp.since_epoch.secs, 1'600'000'000u);

  const auto msgpack = Attributes::with_content_type("application/msgpack");
  EXPECT_EQ(msgpack.content_type, "application/msgpack");
  EXPECT_FALSE(msgpack.content_encoding);
}

TEST(Attributes, UserEntriesAndMqttFlags) {
  Attributes attr;
  attr.insert_user("k", "first");
  // A second insert under the same key replaces the value rather than adding an entry.
  attr.insert_user("k", "second");
  EXPECT_EQ(attr.user.size(), 1u);
  EXPECT_EQ(attr.user.at("k"), "second");

  attr.set_mqtt_qos(2);
  EXPECT_EQ(attr.user.at("x-mqtt-publish-qos"), "2");
  attr.set_mqtt_qos(1);
  EXPECT_EQ(attr.user.at("x-mqtt-publish-qos"), "1");
  attr.set_mqtt_qos(0);
  EXPECT_EQ(attr.user.at("x-mqtt-publish-qos"), "0");
  // The QoS is written as decimal text with no range check, so 255 is stored as "255".
  attr.set_mqtt_qos(255);
  EXPECT_EQ(attr.user.at("x-mqtt-publish-qos"), "255");

  EXPECT_FALSE(attr.is_mqtt_retain());
  attr.insert_user("x-mqtt-retain", "false");  // only the key counts
  EXPECT_TRUE(attr.is_mqtt_retain());
}

TEST(Attributes, BuilderChainsAndStaysUsable) {
  AttributesBuilder builder;
  // finalize does not reset the builder, so a later finalize with no further calls gives an equal
  // result.
  const auto first = builder.mqtt_retain().finalize();
  EXPECT_EQ(first.user.at("x-mqtt-retain"), "true");
  EXPECT_TRUE(first.is_mqtt_retain());
  const auto second = builder.finalize();
  EXPECT_EQ(second, first);
  EXPECT_EQ(AttributesBuilder().finalize().user.size(), 0u);
}

TEST(Attributes, CompressionTypeComesFromTheContentEncodingName) {
  // Matching ignores case, and "deflate" is another name for zlib. Nothing is trimmed, so "gzip "
  // with a trailing space matches nothing.
  const std::pair<std::optional<std::string>, std::optional<CompressionType>> cases[] = {
      {std::nullopt, std::nullopt},
      {"gzip", CompressionType::Gzip},
      {"GZip", CompressionType::Gzip},
      {"GZIP", CompressionType::Gzip},
      {"zlib", CompressionType::Zlib},
      {"deflate", CompressionType::Zlib},
      {"Deflate", CompressionType::Zlib},
      {"br", std::nullopt},
      {"", std::nullopt},
      {"gzip ", std::nullopt},
  };
  for (const auto& [encoding, type] : cases) {
    Attributes attr;
    attr.content_encoding = encoding;
    EXPECT_EQ(attr.compression_type(), type) << encoding.value_or("<absent>");
  }
  // Parsing an unknown name directly fails as a SerializationError with a generic text that does
  // not name the encoding.
  const auto bad = corvane::parse_compression_type("br");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::SerializationError);
  EXPECT_EQ(bad.error().text(), "Serialization Error");
}

TEST(Attributes, StatusNamesAreExactAndLowercase) {
  EXPECT_EQ(corvane::status_name(Status::Error), "error");
  EXPECT_EQ(corvane::status_name(Status::Ok), "ok");
  EXPECT_EQ(corvane::status_name(Status::Continue), "continue");
  EXPECT_EQ(static_cast<int>(Status::Error), -1);
  EXPECT_EQ(static_cast<int>(Status::Continue), 1);
  EXPECT_EQ(corvane::parse_status("continue"), Status::Continue);
  // Status parsing is exact and case-sensitive, so "Ok" and "okay" both fail.
  EXPECT_EQ(corvane::parse_status("Ok"), std::nullopt);
  EXPECT_EQ(corvane::parse_status("okay"), std::nullopt);
}

TEST(Attributes, ExpiryFollowsTimestampPlusExpiration) {
  Attributes attr;
  attr.timestamp = at(1000, 500);
  EXPECT_FALSE(attr.is_expired_at(at(kMaxSecs)));  // no expiration: never
  EXPECT_FALSE(attr.is_expired());

  // A zero expiration expires exactly at the timestamp, not one nanosecond after it.
  attr.expiration = Duration{0, 0};
  EXPECT_FALSE(attr.is_expired_at(at(1000, 499)));
  EXPECT_TRUE(attr.is_expired_at(at(1000, 500)));  // as soon as the clock reaches it
  EXPECT_TRUE(attr.is_expired());

  attr.expiration = Duration{10, 999'999'600};  // carries into 1011 s 100 ns
  EXPECT_FALSE(attr.is_expired_at(at(1011, 99)));
  EXPECT_TRUE(attr.is_expired_at(at(1011, 100)));

  attr.timestamp = Timestamp::now();
  attr.expiration = Duration{3600, 0};
  EXPECT_FALSE(attr.is_expired());

  attr.timestamp = at(kMaxSecs - 1, 999'999'999);
  attr.expiration = Duration{1, 1};  // the sum overflows: never expired
  EXPECT_FALSE(attr.is_expired_at(at(kMaxSecs, 999'999'999)));
}

TEST(Timestamp, FromSecondsCutsToMicrosecondsThenRoundsNanoseconds) {
  const std::pair<double, Timestamp> cases[] = {
      {1.0000019, at(1, 1000)},
      {0.0, at(0)},
      {5.123456789, at(5, 123456000)},
      {1.5, at(1, 500'000'000)},
      {1700000000.25, at(1700000000, 250'000'000)},
      {0.0000009, at(0)},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(Timestamp::from_seconds(seconds), expected) << seconds;
  }
  // Negative, NaN, infinite, and values past the 64-bit seconds maximum (1.9e19 is above it) all
  // give nullopt.
  for (const double bad : {-0.5, std::nan(""), std::numeric_limits<double>::infinity(), 1.9e19}) {
    EXPECT_EQ(Timestamp::from_seconds(bad), std::nullopt) << bad;
  }
}

TEST(Duration, FromSecondsRoundsTheExactValueHalfToEven) {
  const std::pair<double, Duration> cases[] = {
      {0.0009765625, Duration{0, 976562}},   // 2^-10: 976562.5 ns, ties to even (down)
      {0.0029296875, Duration{0, 2929688}},  // 3 * 2^-10: 2929687.5 ns, ties to even (up)
      {0.9999999999, Duration{1, 0}},        // rounds to a whole second and carries
      {1.2, Duration{1, 200'000'000}},      {12345.000000001, Duration{12345, 1}},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(Duration::from_seconds(seconds), expected) << seconds;
  }
  EXPECT_EQ(Duration::from_seconds(-1e-9), std::nullopt);
  EXPECT_EQ(Duration::from_parts(kMaxSecs, 999'999'999), (Duration{kMaxSecs, 999'999'999}));
  // The nanoseconds must stay below one second. Even at the largest seconds value, 999999999 is
  // accepted and 1000000000 is refused.
  EXPECT_EQ(Duration::from_parts(kMaxSecs, 1'000'000'000), std::nullopt);
}

TEST(Timestamp, FromSecondsAndNanosTruncatesAndCarries) {
  const struct {
    double seconds;
    std::uint64_t nanos;
    std::optional<Timestamp> expected;
  } cases[] = {
      {5.123456, 123456789, at(5, 123456789)},
      {5.999999, 0, at(5, 0)},
      {7.0, 2'500'000'000, at(9, 500'000'000)},
      {-3.5, 7, at(0, 7)},
      {std::nan(""), 7, at(0, 7)},
      {1e30, 5, at(kMaxSecs, 5)},
      {1e30, 1'000'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Timestamp::from_seconds_and_nanos(c.seconds, c.nanos), c.expected) << c.seconds << " " << c.nanos;
  }
}

TEST(Timestamp, WireSecondsCutNanosecondsToMicroseconds) {
  // 123456789 ns is cut to 123456 microseconds before conversion, and 999 ns disappears entirely.
  EXPECT_EQ(at(5, 123456789).as_wire_seconds(), 5.0 + 123456.0 * 0.000001);
  EXPECT_EQ(at(12, 0).as_wire_seconds(), 12.0);
  EXPECT_EQ(at(0, 999).as_wire_seconds(), 0.0);
}

TEST(Attributes, DiagnosticRendering) {
  // The fraction is printed without trailing zeros: 12.5 s stays "12.5s" and a whole value prints
  // as "3s".
  EXPECT_EQ(corvane::to_string(at(5, 123456789)), "Timestamp(5.123456789s)");
  EXPECT_EQ(corvane::to_string(at(12, 500'000'000)), "Timestamp(12.5s)");
  EXPECT_EQ(corvane::to_string(at(3)), "Timestamp(3s)");

  Attributes attr;
  attr.timestamp = at(1, 5);
  attr.reply_to = "replies/1";
  attr.status = Status::Continue;
  attr.code = -1;
  attr.expiration = Duration{30, 0};
  attr.insert_user("k", "v\n");
  // Absent optionals print as None, and user strings are escaped, so the newline appears as \n.
  EXPECT_EQ(corvane::to_string(attr),
            "Attributes { timestamp: Timestamp(1.000000005s), content_type: \"application/json\", "
            "content_encoding: None, reply_to: Some(\"replies/1\"), correlation_id: None, status: Some(continue), "
            "code: Some(-1), expiration: Some(30s), user: {\"k\": \"v\\n\"} }");
}
