/*
 * Converts between the library's Message and two MQTT wire forms. The v5 form (mqttv5) spreads
 * attributes over MQTT v5 properties: standard ones where a property fits, and user properties
 * under reserved names for timestamp, nanoseconds, content encoding, expiration and code. The v3
 * form (mqttv3) has no properties, so it packs payload and attributes into a MessagePack map
 * behind kEnvelopeMarker. The outer from_mqtt tells the two apart by that marker and an empty
 * property list. In both directions QoS and retain move between the message's own fields and the
 * attributes' user entries, through take_delivery on the way out and record_delivery on the way
 * in.
 */
#include "corvane/mqtt/mapping.hpp"

#include <MQTTAsync.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>

#include "codec.hpp"
#include "common/log.hpp"
#include "mqtt/paho.hpp"

namespace corvane::mqtt {
namespace {

// Log target for the trace of each decoded v5 message.
constexpr std::string_view kMappingTarget = "corvane::mqtt::mqttv5";
// QoS used when the attributes carry no readable publish QoS.
constexpr int kDefaultQos = 1;

// User property names reserved for attributes that have no standard v5 property; incoming values
// under these names never reach the user map.
constexpr std::string_view kTimestampKey = "timestamp";
constexpr std::string_view kTimestampNsecKey = "timestamp-nsec";
constexpr std::string_view kContentEncodingKey = "content-encoding";
constexpr std::string_view kExpirationKey = "expiration";
constexpr std::string_view kCodeKey = "code";
constexpr std::string_view kMsgPackContentType = "application/msgpack";

// Values of the v5 Payload Format Indicator, where 0 marks unspecified bytes and 1 marks UTF-8
// text; here 0 stands for MessagePack and 1 for the default content type.
constexpr std::uint8_t kPayloadIsMsgPack = 0;
constexpr std::uint8_t kPayloadIsJson = 1;

bool is_reserved(std::string_view name) {
  return name == kCodeKey || name == kTimestampKey || name == kExpirationKey || name == kTimestampNsecKey ||
         name == kContentEncodingKey;
}

// Digits with one optional leading sign; `allow_minus` for signed targets.
template <typename T>
std::optional<T> read_integer(std::string_view text) {
  // std::from_chars takes no leading '+', so it is stripped here, and a second sign after it, as
  // in "+-5", is refused. A '-' on an unsigned target is refused before parsing, while signed
  // targets pass it on to from_chars.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  } else if (text.starts_with('-') && std::is_unsigned_v<T>) {
    return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must parse: "12x" fails the end check, and a bare "+" leaves empty text, which
  // fails too. Out-of-range values fail through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Decimal with fraction and exponent, or inf, infinity, NaN in any case; one optional sign.
std::optional<double> read_double(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.find('(') != std::string_view::npos) return std::nullopt;  // no "nan(...)" payloads
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A status without a code travels as that code.
void fold_status(Attributes& attr) {
  // An existing code wins and the status stays. A status with no code becomes that code, and the
  // status is cleared.
  if (attr.code || !attr.status) return;
  attr.code = static_cast<std::int32_t>(*attr.status);
  attr.status.reset();
}

struct Delivery {
  int qos = kDefaultQos;
  bool retained = false;
};

// Takes both MQTT user attributes out of the map; neither travels in another form.
Result<Delivery> take_delivery(Attributes& attr) {
  // A missing or unreadable QoS gives the default, and only a number above 2 fails. On that
  // failure the function returns before the erases, so the retain and QoS entries stay in the map.
  auto qos = publish_qos(attr);
  if (!qos) return std::unexpected(std::move(qos.error()));
  Delivery delivery{*qos, attr.is_mqtt_retain()};
  attr.user.erase(std::string(kMqttRetainKey));
  attr.user.erase(std::string(kMqttPublishQosKey));
  return delivery;
}

// The inverse of take_delivery: it stores the received QoS and writes the retain entry only when
// it is set. Otherwise it erases any retain entry that arrived as an ordinary user property.
void record_delivery(Attributes& attr, int qos, bool retained) {
  attr.set_mqtt_qos(static_cast<std::uint8_t>(qos));
  if (retained) {
    attr.insert_user(std::string(kMqttRetainKey), "true");
  } else {
    attr.user.erase(std::string(kMqttRetainKey));
  }
}

Property user_property(std::string_view name, std::string value) {
  return {static_cast<std::uint8_t>(PropertyId::UserProperty), UserPair{std::string(name), std::move(value)}};
}

template <typename Value_>
Property property(PropertyId id, Value_ value) {
  return {static_cast<std::uint8_t>(id), std::move(value)};
}

// The first property with this identifier holding a value of type T.
template <typename T>
const T* find_property(const Properties& properties, PropertyId id) {
  for (const auto& prop : properties) {
    if (prop.id == static_cast<std::uint8_t>(id)) return std::get_if<T>(&prop.value);
  }
  return nullptr;
}

// Whole seconds rounded up, so 1.2 s becomes 2 and a message never expires early. Values of
// 4294967296 (2^32) or more, and NaN, which fails the comparison, saturate to the largest
// interval.
std::uint32_t expiry_interval(double seconds) {
  const double rounded = std::ceil(seconds);
  if (!(rounded < 4294967296.0)) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// Unrepresentable incoming timestamps (negative, not a number, too large) read as now.
Timestamp incoming_timestamp(const UserMap& reserved) {
  // E.g. "timestamp" "1700.5" with "timestamp-nsec" "250" goes to from_seconds_and_nanos(1700.5,
  // 250). Without a readable nanosecond entry, from_seconds(1700.5) is used alone. A missing or
  // unreadable seconds entry, or an empty result from either builder, gives now.
  const auto seconds_it = reserved.find(kTimestampKey);
  const auto seconds = seconds_it == reserved.end() ? std::nullopt : read_double(seconds_it->second);
  if (!seconds) return Timestamp::now();
  const auto nsec_it = reserved.find(kTimestampNsecKey);
  const auto nanos = nsec_it == reserved.end() ? std::nullopt : read_integer<std::uint32_t>(nsec_it->second);
  const auto timestamp =
      nanos ? Timestamp::from_seconds_and_nanos(*seconds, *nanos) : Timestamp::from_seconds(*seconds);
  return timestamp.value_or(Timestamp::now());
}

// The "expiration" user property when it reads and fits a duration, else the Message
// Expiry Interval.
std::optional<Duration> incoming_expiration(const UserMap& reserved, const Properties& properties) {
  // The user property wins because it keeps fractions and has no 32-bit cap. A value that does not
  // read or does not fit falls through to the whole-second interval; with neither, the message has
  // no expiration.
  if (const auto it = reserved.find(kExpirationKey); it != reserved.end()) {
    if (const auto seconds = read_double(it->second)) {
      if (auto duration = Duration::from_seconds(*seconds)) return duration;
    }
  }
  if (const auto* interval = find_property<std::uint32_t>(properties, PropertyId::MessageExpiryInterval)) {
    return Duration{*interval, 0};
  }
  return std::nullopt;
}

std::string incoming_content_type(const Properties& properties) {
  // An explicit Content Type wins. Otherwise indicator 0 reads as MessagePack, and indicator 1 or
  // no indicator reads as the default type.
  if (const auto* content_type = find_property<std::string>(properties, PropertyId::ContentType)) return *content_type;
  const auto* format = find_property<std::uint32_t>(properties, PropertyId::PayloadFormatIndicator);
  if (format != nullptr && *format == kPayloadIsMsgPack) return std::string(kMsgPackContentType);
  return std::string(kDefaultContentType);
}

Attributes attributes_from_properties(const MqttMessage& message) {
  const Properties& properties = message.properties;
  UserMap reserved;  // the first value of each reserved name
  Attributes attr;
  for (const auto& prop : properties) {
    const auto* pair = std::get_if<UserPair>(&prop.value);
    // Both checks are needed, because a string pair under another id is not a user property.
    if (pair == nullptr || prop.id != static_cast<std::uint8_t>(PropertyId::UserProperty)) continue;
    // Reserved names keep their first value, since emplace does not overwrite. Other names keep
    // their last value through insert_or_assign.
    if (is_reserved(pair->first)) {
      reserved.emplace(pair->first, pair->second);
    } else {
      attr.user.insert_or_assign(pair->first, pair->second);
    }
  }
  attr.timestamp = incoming_timestamp(reserved);
  attr.content_type = incoming_content_type(properties);
  if (const auto it = reserved.find(kContentEncodingKey); it != reserved.end()) attr.content_encoding = it->second;
  if (const auto* topic = find_property<std::string>(properties, PropertyId::ResponseTopic)) attr.reply_to = *topic;
  // Binary: a requester matches its replies by these exact bytes.
  if (const auto* data = find_property<Bytes>(properties, PropertyId::CorrelationData)) {
    attr.correlation_id = std::string(data->begin(), data->end());
  }
  attr.expiration = incoming_expiration(reserved, properties);
  // An unreadable code leaves code empty rather than failing the message.
  if (const auto it = reserved.find(kCodeKey); it != reserved.end()) attr.code = read_integer<std::int32_t>(it->second);
  // QoS and retain come from the message itself and override any user properties of the same
  // names.
  record_delivery(attr, message.qos, message.retained);
  return attr;
}

void append_bin(detail::Packer& packer, const Bytes& bytes) {
  // MessagePack bin 32 carries at most 2^32-1 bytes. The throw is caught in mqttv3::to_mqtt and
  // becomes an encode error.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("payload too large for bin 32");
  packer.pack_bin(static_cast<std::uint32_t>(bytes.size()));
  packer.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
}

Result<Bytes> envelope_payload(const Value& field) {
  if (field.is_binary()) return Bytes(field.get_binary().begin(), field.get_binary().end());
  return std::unexpected(Error::msgpack_decode("invalid type: expected bytes for field `payload`"));
}

struct Envelope {
  Bytes payload;
  Attributes meta;
};

// Accepts the map form with "payload" and "meta" keys, ignoring other keys, or a two-element array
// [payload, meta]. Anything else is a decode error, as are a missing key, a non-binary payload or
// unreadable meta.
Result<Envelope> read_envelope(std::span<const std::uint8_t> bytes) {
  auto tree = detail::unpack_value(bytes);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const Value* payload = nullptr;
  const Value* meta = nullptr;
  if (tree->is_object()) {
    if (auto it = tree->find("payload"); it != tree->end()) payload = &*it;
    if (auto it = tree->find("meta"); it != tree->end()) meta = &*it;
  } else if (tree->is_array() && tree->size() == 2) {
    payload = &(*tree)[0];
    meta = &(*tree)[1];
  } else {
    return std::unexpected(Error::msgpack_decode("invalid type: expected an MqttV3Payload map or array"));
  }
  if (payload == nullptr) return std::unexpected(Error::msgpack_decode("missing field `payload`"));
  if (meta == nullptr) return std::unexpected(Error::msgpack_decode("missing field `meta`"));
  auto body = envelope_payload(*payload);
  if (!body) return std::unexpected(std::move(body.error()));
  auto attr = detail::attributes_from_value(*meta);
  if (!attr) return std::unexpected(std::move(attr.error()));
  return Envelope{std::move(*body), std::move(*attr)};
}

}  // namespace

// E.g. "2" gives 2, "abc" or a missing entry gives 1, and "5" fails with the library's bad-QoS
// error.
Result<int> publish_qos(const Attributes& attr) {
  const auto it = attr.user.find(kMqttPublishQosKey);
  if (it == attr.user.end()) return kDefaultQos;
  const auto qos = read_integer<std::uint8_t>(it->second);
  if (!qos) return kDefaultQos;
  if (*qos > 2) return std::unexpected(paho_error(MQTTASYNC_BAD_QOS));
  return static_cast<int>(*qos);
}

std::string seconds_text(double seconds) {
  char text[400];  // the fixed form of the largest double has 309 digits
  const auto [end, ec] = std::to_chars(text, text + sizeof(text), seconds, std::chars_format::fixed);
  // On a conversion failure the text falls back to "0".
  if (ec != std::errc()) return "0";
  return std::string(text, end);
}

// A message counts as an envelope only when it has no properties and its payload starts with the
// marker. A v5 message carrying properties is read as v5 even if its payload begins with the
// marker bytes.
bool is_envelope(const MqttMessage& message) {
  return message.properties.empty() && message.payload.size() >= kEnvelopeMarker.size() &&
         std::equal(kEnvelopeMarker.begin(), kEnvelopeMarker.end(), message.payload.begin());
}

Result<Message> from_mqtt(MqttMessage message) {
  if (is_envelope(message)) return mqttv3::from_mqtt(std::move(message));
  return mqttv5::from_mqtt(std::move(message));
}

namespace mqttv3 {

// Order matters here. The status folds into the code before packing so that it travels, and
// take_delivery removes the QoS and retain entries so they go out as MQTT fields and are not also
// packed into meta.
Result<Mqttv3Message> to_mqtt(Message message) {
  fold_status(message.attr);
  auto delivery = take_delivery(message.attr);
  if (!delivery) return std::unexpected(std::move(delivery.error()));
  Bytes envelope(kEnvelopeMarker.begin(), kEnvelopeMarker.end());
  envelope.reserve(kEnvelopeMarker.size() + message.payload.size() + 96);
  try {
    detail::Packer packer(envelope);
    // Exactly two keys, the shape read_envelope expects in its map form.
    packer.pack_map(2);
    detail::pack_str(packer, "payload");
    append_bin(packer, message.payload);
    detail::pack_str(packer, "meta");
    detail::pack_attributes(packer, message.attr);
  } catch (const std::exception& e) {
    return std::unexpected(Error::msgpack_encode(e.what()));
  }
  return Mqttv3Message{std::move(message.topic), std::move(envelope), delivery->qos, delivery->retained, {}};
}

Result<Message> from_mqtt(Mqttv3Message message) {
  // Checked here as well because this overload can be called directly, not only through the outer
  // from_mqtt.
  if (message.payload.size() < kEnvelopeMarker.size() ||
      !std::equal(kEnvelopeMarker.begin(), kEnvelopeMarker.end(), message.payload.begin())) {
    return std::unexpected(Error::serialization_error());
  }
  auto envelope = read_envelope(std::span(message.payload).subspan(kEnvelopeMarker.size()));
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  fold_status(envelope->meta);
  // After folding, QoS and retain from the received message replace whatever the sender packed
  // into meta.
  record_delivery(envelope->meta, message.qos, message.retained);
  return Message(std::move(message.topic), std::move(envelope->payload), std::move(envelope->meta));
}

}  // namespace mqttv3

namespace mqttv5 {

Result<Mqttv5Message> to_mqtt(Message message) {
  Attributes& attr = message.attr;
  Properties props;
  props.reserve(8 + attr.user.size());
  // The timestamp travels twice: once as decimal seconds and once as a separate nanosecond count.
  // incoming_timestamp combines the two when both read.
  props.push_back(user_property(kTimestampKey, seconds_text(attr.timestamp.as_wire_seconds())));
  props.push_back(user_property(kTimestampNsecKey, std::to_string(attr.timestamp.since_epoch.nanos)));
  // MessagePack and the default content type map to the compact Payload Format Indicator. Any
  // other type needs the Content Type string, mirroring incoming_content_type.
  if (attr.content_type == kMsgPackContentType) {
    props.push_back(property(PropertyId::PayloadFormatIndicator, std::uint32_t{kPayloadIsMsgPack}));
  } else if (attr.content_type == kDefaultContentType) {
    props.push_back(property(PropertyId::PayloadFormatIndicator, std::uint32_t{kPayloadIsJson}));
  } else {
    props.push_back(property(PropertyId::ContentType, std::move(attr.content_type)));
  }
  if (attr.content_encoding) props.push_back(user_property(kContentEncodingKey, std::move(*attr.content_encoding)));
  if (attr.reply_to) props.push_back(property(PropertyId::ResponseTopic, std::move(*attr.reply_to)));
  if (attr.correlation_id) {
    props.push_back(
        property(PropertyId::CorrelationData, Bytes(attr.correlation_id->begin(), attr.correlation_id->end())));
  }
  if (attr.expiration) {
    // Expiration also travels twice: as the standard interval rounded up to whole seconds, and as
    // the exact seconds in text, which incoming_expiration prefers.
    const double seconds = attr.expiration->as_seconds();
    props.push_back(property(PropertyId::MessageExpiryInterval, expiry_interval(seconds)));
    props.push_back(user_property(kExpirationKey, seconds_text(seconds)));
  }
  // Folding must come before the code check so that a status on its own still travels as a code.
  fold_status(attr);
  if (attr.code) props.push_back(user_property(kCodeKey, std::to_string(*attr.code)));
  // Taken out before the loop below, so the QoS and retain entries leave as MQTT fields and never
  // as user properties.
  auto delivery = take_delivery(attr);
  if (!delivery) return std::unexpected(std::move(delivery.error()));
  for (auto& [name, value] : attr.user) {
    // User entries under reserved names are dropped so they cannot stand in for the values written
    // above.
    if (!is_reserved(name)) props.push_back(user_property(name, std::move(value)));
  }
  return Mqttv5Message{std::move(message.topic), std::move(message.payload), delivery->qos, delivery->retained,
                       std::move(props)};
}

Result<Message> from_mqtt(Mqttv5Message message) {
  Message result(std::move(message.topic), std::move(message.payload));
  // With no properties, the attributes stay as the two-argument constructor leaves them, and
  // attributes_from_properties is not called.
  if (!message.properties.empty()) {
    result.attr = attributes_from_properties(message);
  }
  // Checking first avoids building the string when trace logging is off.
  if (logging::enabled(kMappingTarget, logging::Level::Trace)) {
    logging::trace(kMappingTarget, "{}", to_string(result));
  }
  return result;
}

}  // namespace mqttv5
}  // namespace corvane::mqtt
