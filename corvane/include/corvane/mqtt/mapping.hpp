#pragma once
// How a Message travels over MQTT, both ways, at both protocol levels.
//
// MQTT 5 (corvane::mqtt::mqttv5): the payload unchanged; the attributes become
// properties (Payload Format Indicator or Content Type, Response Topic, Correlation
// Data, Message Expiry Interval) and user properties with reserved names
// ("timestamp", "timestamp-nsec", "content-encoding", "expiration", "code") followed by
// every other user attribute.
// MQTT 3.1.1 (corvane::mqtt::mqttv3): the payload is the envelope "VELN" followed by the
// MessagePack map {"payload": bin, "meta": AttributesWire}.
//
// At both levels the user attributes "x-mqtt-publish-qos" and "x-mqtt-retain" become the
// packet's quality of service and retain flag on the way out, and are set from them on
// the way in. A status without a code travels as that code (Error -1, Ok 0, Continue 1).
// Every conversion is a pure function: it takes its input over and never blocks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/attributes.hpp"
#include "corvane/error.hpp"
#include "corvane/message.hpp"

namespace corvane::mqtt {

// MQTT 5 property identifiers used by the mapping.
enum class PropertyId : std::uint8_t {
  PayloadFormatIndicator = 1,
  MessageExpiryInterval = 2,
  ContentType = 3,
  ResponseTopic = 8,
  CorrelationData = 9,
  UserProperty = 38,
};

using UserPair = std::pair<std::string, std::string>;
// One MQTT 5 property: a number (byte, two- or four-byte integer, variable integer), a
// UTF-8 text, binary data or a user name/value pair. Identifiers the mapping does not
// use are kept by number.
struct Property {
  std::uint8_t id = 0;
  std::variant<std::uint32_t, std::string, Bytes, UserPair> value;

  friend bool operator==(const Property&, const Property&) = default;
};
using Properties = std::vector<Property>;

// One MQTT message as the library sends or delivered it; exists only while converting.
struct MqttMessage {
  std::string topic;
  Bytes payload;
  int qos = 1;
  bool retained = false;
  Properties properties;  // always empty at MQTT 3.1.1

  friend bool operator==(const MqttMessage&, const MqttMessage&) = default;
};
using Mqttv3Message = MqttMessage;
using Mqttv5Message = MqttMessage;

// The envelope's first four bytes.
inline constexpr std::string_view kEnvelopeMarker = "VELN";

// The quality of service that "x-mqtt-publish-qos" asks for: 1 when absent or not an
// unsigned 8-bit decimal (digits, one optional "+"); Mqtt(bad QoS) above 2.
[[nodiscard]] Result<int> publish_qos(const Attributes& attr);

// A timestamp or duration in seconds as the user properties carry it: the shortest
// decimal that reads back to the same double, no exponent, no trailing ".0".
[[nodiscard]] std::string seconds_text(double seconds);

namespace mqttv3 {
// The envelope; a bad quality of service is Mqtt, an encoding failure MsgPackEncode.
[[nodiscard]] Result<Mqttv3Message> to_mqtt(Message message);
// SerializationError without the marker, MsgPackDecode for a bad envelope.
[[nodiscard]] Result<Message> from_mqtt(Mqttv3Message message);
}  // namespace mqttv3

namespace mqttv5 {
[[nodiscard]] Result<Mqttv5Message> to_mqtt(Message message);
// Never fails: values that do not read are left out. Logged at trace level with the
// target "corvane::mqtt::mqttv5".
[[nodiscard]] Result<Message> from_mqtt(Mqttv5Message message);
}  // namespace mqttv5

// The MQTT 3.1.1 envelope when the message has no properties and starts with the
// marker; the MQTT 5 mapping for every other message.
[[nodiscard]] bool is_envelope(const MqttMessage& message);
[[nodiscard]] Result<Message> from_mqtt(MqttMessage message);

}  // namespace corvane::mqtt
