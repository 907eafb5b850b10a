/*
 * Tests the two ways a corvane Message maps to and from an MQTT publish. mqttv3 packs payload and
 * attributes into one envelope: the text marker VELN, then a MessagePack map of payload and meta.
 * mqttv5 sends the payload as is and carries the attributes as MQTT 5 properties, many of them
 * user pairs. Small helpers build properties, messages carrying one user attribute, a full
 * attribute set, and the attributes an incoming message is expected to have. Tests cover the
 * x-mqtt-* control keys for QoS and retain, envelope layout and decode errors, property order and
 * edge values, timestamp parsing, and how corvane::mqtt::from_mqtt picks a mapping by content.
 */
#include "corvane/mqtt/mapping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

using corvane::Attributes;
using corvane::Bytes;
using corvane::Duration;
using corvane::ErrorKind;
using corvane::Message;
using corvane::Status;
using corvane::Timestamp;
using corvane::mqtt::MqttMessage;
using corvane::mqtt::Properties;
using corvane::mqtt::Property;
using corvane::mqtt::PropertyId;
using corvane::mqtt::UserPair;
namespace mqttv3 = corvane::mqtt::mqttv3;
namespace mqttv5 = corvane::mqtt::mqttv5;

// Copies the characters as bytes, with no terminator.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

void append(Bytes& out, std::initializer_list<std::uint8_t> tail) { out.insert(out.end(), tail); }

// Builds a User Property, whose value is a name/value pair, tagged by the numeric id that Property
// stores as a byte.
Property user(std::string name, std::string value) {
  return {static_cast<std::uint8_t>(PropertyId::UserProperty), UserPair{std::move(name), std::move(value)}};
}
template <typename V>
Property prop(PropertyId id, V value) {
  return {static_cast<std::uint8_t>(id), std::move(value)};
}

Message message_with_user(std::string_view key, std::string_view value) {
  // Topic t and an empty payload, so only the one user attribute varies between uses.
  Message message("t", {});
  message.attr.insert_user(std::string(key), std::string(value));
  return message;
}

// Attributes that use every field.
Attributes full_attributes() {
  Attributes attr;
  // The nanoseconds are chosen so that the MQTT 5 text timestamp, cut to microseconds, differs
  // from the exact time and needs the separate timestamp-nsec pair.
  attr.timestamp = Timestamp{Duration{1700000000, 123456789}};
  attr.content_type = "text/plain";
  attr.content_encoding = "gzip";
  attr.reply_to = "replies/me";
  attr.correlation_id = "corr-1";
  attr.code = 7;
  attr.status = Status::Continue;
  // 30.5 s: MQTT 5 rounds this up to an expiry interval of 31 and also sends the exact text 30.5.
  attr.expiration = Duration{30, 500000000};
  // site is inserted before shift, yet the properties below list shift first, so user pairs come
  // out sorted by key.
  attr.insert_user("site", "north");
  attr.insert_user("shift", "2");
  return attr;
}

// The incoming side always records the arriving QoS; the retain mark only when set.
Attributes as_received(Attributes attr, int qos, bool retained) {
  attr.set_mqtt_qos(static_cast<std::uint8_t>(qos));
  if (retained) attr.insert_user("x-mqtt-retain", "true");
  return attr;
}

TEST(MqttMapping, PublishQosReadsOnlyAnUnsignedByteAndRefusesLevelsAboveTwo) {
  struct Case {
    std::optional<std::string> value;
    int qos;
  };
  // Absent or unreadable values fall back to QoS 1. An optional plus sign followed by digits is
  // read, but a minus sign, space, decimal point, empty text or 256 (past a byte) all give the
  // default rather than an error.
  const Case cases[] = {{std::nullopt, 1}, {"0", 0},  {"2", 2}, {"+2", 2},  {"abc", 1}, {"-1", 1},
                        {"256", 1},        {" 1", 1}, {"", 1},  {"++1", 1}, {"1.0", 1}};
  for (const auto& c : cases) {
    Attributes attr;
    if (c.value) attr.insert_user("x-mqtt-publish-qos", *c.value);
    for (const bool v5 : {false, true}) {
      // Both mappings must agree on every case.
      auto mapped = v5 ? mqttv5::to_mqtt(Message("t", {}, attr)) : mqttv3::to_mqtt(Message("t", {}, attr));
      ASSERT_TRUE(mapped) << c.value.value_or("<absent>");
      EXPECT_EQ(mapped->qos, c.qos) << c.value.value_or("<absent>") << " v5=" << v5;
    }
  }
  // Readable bytes above 2 are refused with Bad QoS instead. So 3 and 255 fail, while 256 quietly
  // defaults because it never reads as a byte.
  for (const auto* bad : {"3", "+3", "255"}) {
    for (const bool v5 : {false, true}) {
      auto message = message_with_user("x-mqtt-publish-qos", bad);
      auto mapped = v5 ? mqttv5::to_mqtt(std::move(message)) : mqttv3::to_mqtt(std::move(message));
      ASSERT_FALSE(mapped) << bad;
      EXPECT_EQ(mapped.error().kind(), ErrorKind::Mqtt);
      EXPECT_EQ(mapped.error().text(), "Bad QoS");
    }
  }
}

TEST(MqttMapping, RetainKeyCountsWhateverItsValueAndNeitherMqttKeyTravelsOn) {
  // The retain key marks the publish retained by its presence alone, so even the text false sets
  // retained.
  auto message = message_with_user("x-mqtt-retain", "false");
  message.attr.insert_user("x-mqtt-publish-qos", "0");
  auto v5 = mqttv5::to_mqtt(message);
  ASSERT_TRUE(v5);
  EXPECT_TRUE(v5->retained);
  // Neither x-mqtt- key may reach the broker: not as a user property at level 5, and not inside
  // the level 3 envelope bytes.
  for (const auto& p : v5->properties) {
    if (const auto* pair = std::get_if<UserPair>(&p.value)) {
      EXPECT_FALSE(pair->first.starts_with("x-mqtt-"));
    }
  }
  auto v3 = mqttv3::to_mqtt(message);
  ASSERT_TRUE(v3);
  EXPECT_TRUE(v3->retained);
  EXPECT_EQ(v3->qos, 0);
  const std::string envelope(v3->payload.begin(), v3->payload.end());
  EXPECT_EQ(envelope.find("x-mqtt-"), std::string::npos);
}

TEST(MqttMapping, EnvelopeIsTheMarkerThenPayloadAsBinThenTheAttributesWire) {
  Message message("a/b", bytes_of("hi"));
  auto mapped = mqttv3::to_mqtt(message);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->topic, "a/b");
  EXPECT_TRUE(mapped->properties.empty());
  // The expected bytes are: the marker, a two-entry map header, the 7-character key payload, the
  // payload as bin with length 2, the key meta, then the exact bytes to_attributes_wire gives for
  // the attributes.
  Bytes expected = bytes_of("VELN");
  expected.push_back(0x82);
  expected.push_back(0xa7);
  for (const char c : std::string_view("payload")) expected.push_back(static_cast<std::uint8_t>(c));
  append(expected, {0xc4, 0x02, 'h', 'i', 0xa4, 'm', 'e', 't', 'a'});
  const auto wire = corvane::to_attributes_wire(message.attr).value();
  expected.insert(expected.end(), wire.begin(), wire.end());
  EXPECT_EQ(mapped->payload, expected);

  // Longer payloads take the bin 16 form.
  auto large = mqttv3::to_mqtt(Message("t", Bytes(300, 0x55)));
  ASSERT_TRUE(large);
  // Offset 13 is 4 marker bytes, 1 map header byte and 8 bytes for the payload key. 300 is 0x012c,
  // so after the 0xc5 type byte the length follows as 0x01 0x2c.
  EXPECT_EQ(large->payload[13], 0xc5);
  EXPECT_EQ(large->payload[14], 0x01);
  EXPECT_EQ(large->payload[15], 0x2c);
}

TEST(MqttMapping, EnvelopeRoundTripKeepsPayloadAndAttributesAndFoldsStatus) {
  for (const bool retained : {false, true}) {
    Message message("x/y", Bytes{0, 1, 2, 255}, full_attributes());
    if (retained) message.attr.insert_user("x-mqtt-retain", "true");
    message.attr.insert_user("x-mqtt-publish-qos", "2");
    // The publish QoS and the retain mark travel as the publish's own QoS and retained flag. So
    // what comes back equals the original attributes plus what as_received adds.
    auto mapped = mqttv3::to_mqtt(message);
    ASSERT_TRUE(mapped);
    auto back = mqttv3::from_mqtt(std::move(*mapped));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->topic, "x/y");
    EXPECT_EQ(back->payload, message.payload);
    EXPECT_EQ(back->attr, as_received(full_attributes(), 2, retained));
  }
  Message failed("t", {});
  failed.attr.status = Status::Error;
  // Status Error has no field of its own in the envelope: it comes back folded into code -1 with
  // status unset.
  auto back = mqttv3::from_mqtt(*mqttv3::to_mqtt(failed));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->attr.code, -1);
  EXPECT_EQ(back->attr.status, std::nullopt);
}

TEST(MqttMapping, BadEnvelopesFailWithTheirKind) {
  const auto marker = bytes_of("VELN");
  // A real envelope, cut short below for the truncated case.
  auto good = mqttv3::to_mqtt(Message("t", bytes_of("body")))->payload;
  auto with = [&](std::initializer_list<std::uint8_t> tail) {
    Bytes b = marker;
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    std::string name;
    Bytes payload;
    ErrorKind kind;
  };
  // Payloads shorter than the marker, or starting with other bytes, fail as SerializationError
  // before any decoding. Anything after a correct marker that decoding rejects, or whose map lacks
  // meta, a binary payload or a content type in meta, fails as MsgPackDecode.
  const Case cases[] = {
      {"three bytes", bytes_of("VEL"), ErrorKind::SerializationError},
      {"other start", bytes_of("XELNabc"), ErrorKind::SerializationError},
      {"marker only", marker, ErrorKind::MsgPackDecode},
      {"not msgpack", with({0xc1, 0x00}), ErrorKind::MsgPackDecode},
      {"truncated", Bytes(good.begin(), good.end() - 3), ErrorKind::MsgPackDecode},
      {"no meta", with({0x81, 0xa7, 'p', 'a', 'y', 'l', 'o', 'a', 'd', 0xc4, 0x00}), ErrorKind::MsgPackDecode},
      {"payload is a number",
       with({0x82, 0xa7, 'p', 'a', 'y', 'l', 'o', 'a', 'd', 0x05, 0xa4, 'm', 'e', 't', 'a', 0x80}),
       ErrorKind::MsgPackDecode},
      {"meta without content type",
       with({0x82, 0xa7, 'p', 'a', 'y', 'l', 'o', 'a', 'd', 0xc4, 0x00, 0xa4, 'm', 'e', 't', 'a', 0x80}),
       ErrorKind::MsgPackDecode},
      {"a number", with({0x05}), ErrorKind::MsgPackDecode},
  };
  for (const auto& c : cases) {
    auto result = mqttv3::from_mqtt(MqttMessage{"t", c.payload, 1, false, {}});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().text();
  }
}

TEST(MqttMapping, EnvelopeReadsKeysInAnyOrderSkipsUnknownOnesAndTakesTheArrayForm) {
  const auto meta = corvane::to_attributes_wire(full_attributes()).value();
  Bytes reordered = bytes_of("VELN");
  // Meta comes first in a three-entry map, then an unknown key odd with a nested value that must
  // be skipped whole, then payload. The decoder finds keys by name, not position.
  append(reordered, {0x83, 0xa4, 'm', 'e', 't', 'a'});
  reordered.insert(reordered.end(), meta.begin(), meta.end());
  append(reordered, {0xa3, 'o', 'd', 'd', 0x92, 0xc0, 0xcb});
  for (int i = 0; i < 8; ++i) reordered.push_back(0);
  append(reordered, {0xa7, 'p', 'a', 'y', 'l', 'o', 'a', 'd', 0xc4, 0x01, 'z'});
  reordered.push_back(0xff);  // trailing bytes are ignored

  // The array form gives payload and meta by position instead of by key.
  Bytes array = bytes_of("VELN");
  append(array, {0x92, 0xc4, 0x01, 'z'});
  array.insert(array.end(), meta.begin(), meta.end());

  for (const auto& payload : {reordered, array}) {
    auto result = mqttv3::from_mqtt(MqttMessage{"t", payload, 0, false, {}});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->payload, bytes_of("z"));
    // QoS 0 is recorded as the arriving QoS, and no retain key is added because retained is false.
    EXPECT_EQ(result->attr, as_received(full_attributes(), 0, false));
  }
}

TEST(MqttMapping, Mqtt5PropertiesComeOutInTheirOrder) {
  Message message("q", bytes_of("p"), full_attributes());
  // A caller's own timestamp user key does not survive; the mapping emits its own timestamp pair
  // instead.
  message.attr.insert_user("timestamp", "spoofed");
  message.attr.insert_user("x-mqtt-publish-qos", "0");
  auto mapped = mqttv5::to_mqtt(message);
  ASSERT_TRUE(mapped);
  // The order is timestamp, content type, encoding, response topic, correlation data, expiry,
  // code, then the other user pairs by key. The timestamp text is cut to six decimals, with the
  // full nanoseconds in timestamp-nsec. Status Continue adds nothing beyond code, and the
  // x-mqtt-publish-qos key appears only as the publish QoS.
  const Properties expected = {
      user("timestamp", "1700000000.123456"),
      user("timestamp-nsec", "123456789"),
      prop(PropertyId::ContentType, std::string("text/plain")),
      user("content-encoding", "gzip"),
      prop(PropertyId::ResponseTopic, std::string("replies/me")),
      prop(PropertyId::CorrelationData, bytes_of("corr-1")),
      prop(PropertyId::MessageExpiryInterval, std::uint32_t{31}),
      user("expiration", "30.5"),
      user("code", "7"),
      user("shift", "2"),
      user("site", "north"),
  };
  EXPECT_EQ(mapped->properties, expected);
  EXPECT_EQ(mapped->payload, bytes_of("p"));
  EXPECT_EQ(mapped->qos, 0);
  EXPECT_FALSE(mapped->retained);
}

TEST(MqttMapping, Mqtt5ContentTypeExpiryAndStatus) {
  const auto find = [](const Properties& props, PropertyId id) -> const Property* {
    for (const auto& p : props) {
      if (p.id == static_cast<std::uint8_t>(id)) return &p;
    }
    return nullptr;
  };
  struct ContentCase {
    std::string content_type;
    std::optional<std::uint32_t> indicator;
    bool content_type_property;
  };
  // JSON and MessagePack content types become only a Payload Format Indicator, 1 and 0, with no
  // Content Type property. Any other type, even an empty one, goes as Content Type with no
  // indicator. Each comes back as the same content type.
  for (const auto& c : {ContentCase{"application/json", 1, false}, ContentCase{"application/msgpack", 0, false},
                        ContentCase{"text/plain", std::nullopt, true}, ContentCase{"", std::nullopt, true}}) {
    auto mapped = mqttv5::to_mqtt(Message("t", {}, Attributes::with_content_type(c.content_type)));
    ASSERT_TRUE(mapped);
    const auto* indicator = find(mapped->properties, PropertyId::PayloadFormatIndicator);
    EXPECT_EQ(indicator != nullptr, c.indicator.has_value()) << c.content_type;
    if (indicator && c.indicator) {
      EXPECT_EQ(std::get<std::uint32_t>(indicator->value), *c.indicator);
    }
    EXPECT_EQ(find(mapped->properties, PropertyId::ContentType) != nullptr, c.content_type_property);
    auto back = mqttv5::from_mqtt(std::move(*mapped));
    EXPECT_EQ(back->attr.content_type, c.content_type);
  }

  struct ExpiryCase {
    Duration expiration;
    std::uint32_t interval;
    std::string text;
  };
  // Intervals round up to whole seconds (1.2 s gives 2) and saturate at 4294967295 for 2^40
  // seconds. The exact duration still travels as the expiration text, which is what restores 2^40
  // on the way back.
  for (const auto& c : {ExpiryCase{{1, 200000000}, 2, "1.2"}, ExpiryCase{{0, 0}, 0, "0"}, ExpiryCase{{30, 0}, 30, "30"},
                        ExpiryCase{{std::uint64_t{1} << 40, 0}, 4294967295u, "1099511627776"}}) {
    Message message("t", {});
    message.attr.expiration = c.expiration;
    auto mapped = mqttv5::to_mqtt(message);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(std::get<std::uint32_t>(find(mapped->properties, PropertyId::MessageExpiryInterval)->value), c.interval);
    EXPECT_THAT(mapped->properties, ::testing::Contains(user("expiration", c.text)));
    auto back = mqttv5::from_mqtt(std::move(*mapped));
    EXPECT_EQ(back->attr.expiration, c.expiration);
  }

  Message failed("t", {});
  failed.attr.status = Status::Error;
  auto mapped = mqttv5::to_mqtt(failed);
  // Status Error with no code set is sent as the user pair code -1.
  EXPECT_THAT(mapped->properties, ::testing::Contains(user("code", "-1")));
}

TEST(MqttMapping, Mqtt5RoundTripKeepsEveryAttribute) {
  for (const int qos : {0, 1, 2}) {
    Message message("a/b", Bytes{1, 2, 3}, full_attributes());
    message.attr.status.reset();  // only the code travels at level 5
    // This QoS becomes the publish QoS and comes back as the arriving QoS.
    message.attr.set_mqtt_qos(static_cast<std::uint8_t>(qos));
    // Any value of the retain key counts; it comes back as true, as as_received expects.
    message.attr.insert_user("x-mqtt-retain", "yes");
    auto mapped = mqttv5::to_mqtt(message);
    ASSERT_TRUE(mapped);
    auto back = mqttv5::from_mqtt(std::move(*mapped));
    ASSERT_TRUE(back);
    Attributes expected = full_attributes();
    expected.status.reset();
    EXPECT_EQ(back->attr, as_received(expected, qos, true));
    EXPECT_EQ(back->payload, message.payload);
  }
}

TEST(MqttMapping, IncomingMqtt5WithoutPropertiesHasDefaultAttributes) {
  const auto before = Timestamp::now();
  auto message = mqttv5::from_mqtt(MqttMessage{"plain", bytes_of("raw"), 2, true, {}});
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, bytes_of("raw"));
  // With no properties at all, the content type defaults to application/json, the user map stays
  // empty and the timestamp is the time of arrival.
  EXPECT_EQ(message->attr.content_type, "application/json");
  EXPECT_TRUE(message->attr.user.empty());
  EXPECT_GE(message->attr.timestamp, before);
  EXPECT_EQ(message->attr.expiration, std::nullopt);
}

TEST(MqttMapping, IncomingTimestampsInEveryForm) {
  struct Case {
    std::string name;
    Properties props;
    std::optional<Timestamp> expected;  // nothing: the time of arrival
  };
  const auto at = [](std::uint64_t s, std::uint32_t ns) { return Timestamp{Duration{s, ns}}; };
  // Seconds may carry a fraction, an exponent or a plus sign. Without timestamp-nsec the fraction
  // is cut to microseconds, so 1.0000019 gives 1000 ns. With it, the nanoseconds replace the
  // fraction and carry over: 5 s plus 2500000000 ns is 7.5 s. Unreadable nanoseconds fall back to
  // the fraction, and negative seconds with nanoseconds clamp to 0 s. Any other negative,
  // non-finite, too large or unreadable seconds give the arrival time.
  const Case cases[] = {
      {"seconds and nanoseconds", {user("timestamp", "12.5"), user("timestamp-nsec", "987654321")}, at(12, 987654321)},
      {"seconds only, cut to microseconds", {user("timestamp", "1.0000019")}, at(1, 1000)},
      {"exponent", {user("timestamp", "1.55e1")}, at(15, 500000000)},
      {"plus sign", {user("timestamp", "+3")}, at(3, 0)},
      {"nanoseconds carry", {user("timestamp", "5"), user("timestamp-nsec", "2500000000")}, at(7, 500000000)},
      {"unreadable nanoseconds", {user("timestamp", "5.25"), user("timestamp-nsec", "x")}, at(5, 250000000)},
      {"negative with nanoseconds", {user("timestamp", "-5"), user("timestamp-nsec", "7")}, at(0, 7)},
      {"no known format", {user("timestamp", "yesterday")}, std::nullopt},
      {"negative", {user("timestamp", "-1")}, std::nullopt},
      {"not a number", {user("timestamp", "NaN")}, std::nullopt},
      {"infinite", {user("timestamp", "inf")}, std::nullopt},
      {"too large", {user("timestamp", "1e300")}, std::nullopt},
      {"nan payload", {user("timestamp", "nan(1)")}, std::nullopt},
      {"absent", {user("other", "1")}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Taken for each case, so the arrival-time cases can be checked against a lower bound.
    const auto before = Timestamp::now();
    auto message = mqttv5::from_mqtt(MqttMessage{"t", {}, 1, false, c.props});
    ASSERT_TRUE(message) << c.name;
    if (c.expected) {
      EXPECT_EQ(message->attr.timestamp, *c.expected) << c.name;
    } else {
      EXPECT_GE(message->attr.timestamp, before) << c.name;
    }
  }
}

TEST(MqttMapping, IncomingPropertiesOfOddValues) {
  const Properties props = {
      user("code", "twelve"),
      user("expiration", "soon"),
      prop(PropertyId::MessageExpiryInterval, std::uint32_t{0}),
      prop(PropertyId::CorrelationData, Bytes{'a', 0xff, 'b'}),
      prop(PropertyId::PayloadFormatIndicator, std::uint32_t{0}),
      user("dup", "first"),
      user("dup", "second"),
      user("x-mqtt-publish-qos", "2"),
      Property{35, std::uint32_t{7}},  // topic alias: kept, ignored
  };
  auto message = mqttv5::from_mqtt(MqttMessage{"t", {}, 0, false, props});
  ASSERT_TRUE(message);
  // An unreadable code is dropped, and it is not kept as a user pair either.
  EXPECT_EQ(message->attr.code, std::nullopt);
  EXPECT_FALSE(message->attr.user.contains("code"));
  // The expiration text is unreadable, so the Message Expiry Interval of 0 supplies the
  // expiration.
  EXPECT_EQ(message->attr.expiration, (Duration{0, 0}));
  EXPECT_EQ(message->attr.correlation_id,
            "a\xff"
            "b");  // byte for byte
  // A Payload Format Indicator of 0 with no Content Type means MessagePack.
  EXPECT_EQ(message->attr.content_type, "application/msgpack");
  // A repeated user key keeps its last value.
  EXPECT_EQ(message->attr.user.at("dup"), "second");
  // The carried value 2 is replaced by the QoS the message arrived with, 0.
  EXPECT_EQ(message->attr.user.at("x-mqtt-publish-qos"), "0");
  EXPECT_FALSE(message->attr.user.contains("x-mqtt-retain"));

  const Properties maximum = {prop(PropertyId::MessageExpiryInterval, std::uint32_t{4294967295u}),
                              user("code", "-2147483648")};
  auto longest = mqttv5::from_mqtt(MqttMessage{"t", {}, 1, false, maximum});
  // The largest interval and the smallest int32 code are both kept as they are.
  EXPECT_EQ(longest->attr.expiration, (Duration{4294967295u, 0}));
  EXPECT_EQ(longest->attr.code, std::numeric_limits<std::int32_t>::min());

  // A code one past the int32 maximum is dropped. The negative expiration text is ignored, so the
  // interval 9 is used instead.
  const Properties out_of_range = {user("code", "2147483648"), user("expiration", "-3"),
                                   prop(PropertyId::MessageExpiryInterval, std::uint32_t{9})};
  auto odd = mqttv5::from_mqtt(MqttMessage{"t", {}, 1, false, out_of_range});
  EXPECT_EQ(odd->attr.code, std::nullopt);
  EXPECT_EQ(odd->attr.expiration, (Duration{9, 0}));
}

TEST(MqttMapping, IncomingMappingIsChosenByContent) {
  auto envelope = mqttv3::to_mqtt(Message("t", bytes_of("in"), full_attributes()));
  ASSERT_TRUE(envelope);
  // The marker with no properties is what marks an envelope, so from_mqtt decodes it the level 3
  // way.
  EXPECT_TRUE(corvane::mqtt::is_envelope(*envelope));
  auto from_envelope = corvane::mqtt::from_mqtt(*envelope);
  ASSERT_TRUE(from_envelope);
  EXPECT_EQ(from_envelope->payload, bytes_of("in"));

  // The marker with properties, or a foreign plain payload, goes the MQTT 5 way unchanged.
  auto with_props = *envelope;
  with_props.properties.push_back(user("k", "v"));
  EXPECT_FALSE(corvane::mqtt::is_envelope(with_props));
  // Three bytes cannot hold the marker, so the payload is read the level 5 way and kept as is.
  auto foreign = corvane::mqtt::from_mqtt(MqttMessage{"t", bytes_of("VEL"), 1, false, {}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->payload, bytes_of("VEL"));
  // VELNx starts with the marker and has no properties, so it is taken as an envelope and fails to
  // decode instead of passing through.
  auto marker_only = corvane::mqtt::from_mqtt(MqttMessage{"t", bytes_of("VELNx"), 1, false, {}});
  EXPECT_EQ(marker_only.error().kind(), ErrorKind::MsgPackDecode);
}

TEST(MqttMapping, SecondsTextIsShortestWithoutExponent) {
  // The shortest decimal text of the seconds, never in exponent form: 1e16 is written out in full
  // and 0 has no fraction.
  const std::pair<double, std::string_view> cases[] = {{12.0, "12"}, {12.345678, "12.345678"},
                                                       {1.2, "1.2"}, {0.000001, "0.000001"},
                                                       {0.0, "0"},   {1e16, "10000000000000000"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(corvane::mqtt::seconds_text(seconds), text);
  // as_wire_seconds cuts 345678900 ns to microseconds rather than rounding, so the text ends at
  // 12.345678, not 12.345679.
  EXPECT_EQ(corvane::mqtt::seconds_text(Timestamp{Duration{12, 345678900}}.as_wire_seconds()), "12.345678");
}

TEST(MqttMapping, EmptyRetainedPayloadStaysEmptyOnlyAtLevelFive) {
  auto message = message_with_user("x-mqtt-retain", "true");
  auto v5 = mqttv5::to_mqtt(message);
  // At level 5 an empty payload stays empty, the form MQTT uses to clear a retained message. Level
  // 3 wraps even an empty payload in an envelope, so its payload is never empty.
  EXPECT_TRUE(v5->payload.empty());
  EXPECT_TRUE(v5->retained);
  auto v3 = mqttv3::to_mqtt(message);
  EXPECT_FALSE(v3->payload.empty());
  EXPECT_TRUE(v3->retained);
}

}  // namespace
