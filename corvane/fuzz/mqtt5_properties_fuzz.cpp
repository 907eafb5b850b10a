// Incoming MQTT 5 properties, built from the input with the MQTT library's own list
// functions, so that every property identifier, length and value shape that a received
// message can carry is reached. The input: a byte of delivery flags (quality of
// service in the low two bits, retained in the third), then properties as the wire
// writes them (identifier in the low six bits, then a number of the type's width, a
// variable byte integer, or texts and binary data with a two-byte length), up to a zero
// identifier; the rest is the payload. Properties:
// - the library refuses every identifier it does not know, and the mapping never crashes
//   and never fails on what it takes;
// - the message read goes out again through the library's property list unchanged: the
//   outgoing mapping succeeds, and the library takes each property and gives it back;
// - read, sent and read again, it is the same message (the timestamp exactly while its
//   seconds fit the float's microsecond resolution, i.e. below 2^32; the expiration as
//   the float seconds it travels as read back; the delivery recorded once the message
//   carries properties).

#include <MQTTAsync.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fuzz_check.hpp"
#include "corvane/mqtt/mapping.hpp"
#include "mqtt/paho.hpp"

namespace {

using corvane::mqtt::PahoProperties;

constexpr std::uint8_t kEndOfProperties = 0;
constexpr std::uint8_t kIdentifierBits = 0x3F;

// Up to four bytes, seven bits each, low group first; a set top bit means more follow.
std::uint32_t variable_integer(FuzzInput& input) {
  std::uint32_t value = 0;
  for (unsigned shift = 0; shift < 28; shift += 7) {
    const auto part = input.byte();
    value |= static_cast<std::uint32_t>(part & 0x7FU) << shift;
    if ((part & 0x80U) == 0) break;
  }
  return value;
}

MQTTLenString len_string(std::string& storage) {
  return MQTTLenString{static_cast<int>(storage.size()), storage.data()};
}

// One property of the identifier's shape, added to the list; false when the library
// refuses it.
bool add_property(PahoProperties& props, std::uint8_t id, FuzzInput& input) {
  MQTTProperty prop{};
  prop.identifier = static_cast<MQTTPropertyCodes>(id);
  std::string name;
  std::string value;
  switch (MQTTProperty_getType(prop.identifier)) {
    case MQTTPROPERTY_TYPE_BYTE: prop.value.byte = input.byte(); break;
    case MQTTPROPERTY_TYPE_TWO_BYTE_INTEGER: prop.value.integer2 = static_cast<unsigned short>(input.number(2)); break;
    case MQTTPROPERTY_TYPE_FOUR_BYTE_INTEGER: prop.value.integer4 = static_cast<unsigned int>(input.number(4)); break;
    case MQTTPROPERTY_TYPE_VARIABLE_BYTE_INTEGER: prop.value.integer4 = variable_integer(input); break;
    case MQTTPROPERTY_TYPE_BINARY_DATA:
    case MQTTPROPERTY_TYPE_UTF_8_ENCODED_STRING:
      name = input.text();
      prop.value.data = len_string(name);
      break;
    case MQTTPROPERTY_TYPE_UTF_8_STRING_PAIR:
      name = input.text();
      value = input.text();
      prop.value.data = len_string(name);
      prop.value.value = len_string(value);
      break;
    default: break;
  }
  return MQTTProperties_add(props.get(), &prop) == 0;
}

}  // namespace

// The library sets up its allocation records with its first client, and property lists
// made before that are never fully given back; the service always has a client before
// it meets a message, so this program makes one (never connected) first.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  static MQTTAsync client = nullptr;
  FUZZ_CHECK(MQTTAsync_create(&client, "tcp://127.0.0.1:1", "fuzz", MQTTCLIENT_PERSISTENCE_NONE, nullptr) ==
             MQTTASYNC_SUCCESS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const auto flags = input.byte();
  const int qos = (flags & 3U) % 3;
  const bool retained = (flags & 4U) != 0;
  PahoProperties props;
  while (!input.empty()) {
    // Identifiers within the range of the library's enumeration (six bits), named or not.
    const auto id = static_cast<std::uint8_t>(input.byte() & kIdentifierBits);
    if (id == kEndOfProperties) break;
    const bool known = MQTTProperty_getType(static_cast<MQTTPropertyCodes>(id)) >= 0;
    FUZZ_CHECK(add_property(props, id, input) == known);
  }
  const auto payload = input.rest();

  const corvane::mqtt::MqttMessage received{"t", corvane::Bytes(payload.begin(), payload.end()), qos, retained,
                                            corvane::mqtt::from_paho(*props.get())};
  const auto message = corvane::mqtt::mqttv5::from_mqtt(received);
  FUZZ_CHECK(message.has_value());
  (void)corvane::to_string(*message);

  const auto sent = corvane::mqtt::mqttv5::to_mqtt(*message);
  FUZZ_CHECK(sent.has_value());
  // Without properties the delivery is not recorded, and goes out as the defaults.
  const bool recorded = !received.properties.empty();
  FUZZ_CHECK(sent->qos == (recorded ? qos : 1) && sent->retained == (recorded && retained));
  auto native = corvane::mqtt::to_paho(sent->properties);
  FUZZ_CHECK(native.has_value());
  FUZZ_CHECK(corvane::mqtt::from_paho(*native->get()) == sent->properties);

  const auto again = corvane::mqtt::mqttv5::from_mqtt(*sent);
  FUZZ_CHECK(again.has_value());
  auto expected = *message;
  if (expected.attr.timestamp.since_epoch.secs >= (std::uint64_t{1} << 32)) {
    expected.attr.timestamp = again->attr.timestamp;
  }
  // Sent, a message always carries properties, so it comes back with its delivery
  // recorded.
  if (!recorded) expected.attr.set_mqtt_qos(1);
  if (expected.attr.expiration) {
    expected.attr.expiration = corvane::Duration::from_seconds(expected.attr.expiration->as_seconds());
    if (!expected.attr.expiration) expected.attr.expiration = again->attr.expiration;
  }
  FUZZ_CHECK(*again == expected);
  return 0;
}
