// The MQTT 3.1.1 envelope reader. The input: a byte of delivery flags (quality of
// service in the low two bits, retained in the third), then the envelope after its
// marker. Properties: the reader never crashes and fails only with MsgPackDecode;
// whatever it reads is sent as an envelope again (never failing, recognised as an
// envelope, with the same delivery) that reads the same (the timestamp exactly while
// its seconds fit the float's microsecond resolution, i.e. below 2^32).

#include <cstddef>
#include <cstdint>

#include "common/fuzz_check.hpp"
#include "corvane/mqtt/mapping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const auto flags = input.byte();
  const int qos = (flags & 3U) % 3;
  const bool retained = (flags & 4U) != 0;
  corvane::Bytes payload(corvane::mqtt::kEnvelopeMarker.begin(), corvane::mqtt::kEnvelopeMarker.end());
  const auto envelope = input.rest();
  payload.insert(payload.end(), envelope.begin(), envelope.end());

  const corvane::mqtt::MqttMessage received{"t", payload, qos, retained, {}};
  FUZZ_CHECK(corvane::mqtt::is_envelope(received));
  const auto message = corvane::mqtt::mqttv3::from_mqtt(received);
  if (!message) {
    FUZZ_CHECK(message.error().kind() == corvane::ErrorKind::MsgPackDecode);
    return 0;
  }
  (void)corvane::to_string(*message);

  const auto sent = corvane::mqtt::mqttv3::to_mqtt(*message);
  FUZZ_CHECK(sent.has_value());
  FUZZ_CHECK(sent->qos == qos && sent->retained == retained);
  FUZZ_CHECK(corvane::mqtt::is_envelope(*sent));
  const auto again = corvane::mqtt::from_mqtt(*sent);
  FUZZ_CHECK(again.has_value());
  auto expected = *message;
  if (expected.attr.timestamp.since_epoch.secs >= (std::uint64_t{1} << 32)) {
    expected.attr.timestamp = again->attr.timestamp;
  }
  FUZZ_CHECK(*again == expected);
  return 0;
}
