/*
 * Turns single device events and whole-system scans into messages under the API's event topic
 * prefix and queues them on the service publisher, reporting any failure as a Messaging error.
 * Each subsystem gets its own event topic, and all scans share one retained topic.
 */
#include "plugvigil/publishing.hpp"

#include "common/log.hpp"
#include "corvane/attributes.hpp"
#include "corvane/message.hpp"

#include <utility>

namespace plugvigil {
namespace {

constexpr std::string_view kTarget = "plugvigil";

Error messaging_error(const corvane::Error& error) { return Error::messaging(error.text()); }

Result<void> hand_over(corvane::Message message, corvane::ServicePublisher& publisher) {
  if (auto queued = publisher.publish_msg(std::move(message)); !queued) {
    return std::unexpected(messaging_error(queued.error()));
  }
  return {};
}

}  // namespace

// Only the usb subsystem adds vendor and product, giving prefix/device/usb/<idVendor>/<idProduct>;
// any other subsystem stops at prefix/device/<subsystem>.
std::string event_topic(const usb_info::UsbInfo& record) {
  std::string topic = plugvigil_api_v1::event_topic_prefix() + "/device/" + record.subsystem;
  if (record.subsystem == "usb") topic += "/" + record.idVendor + "/" + record.idProduct;
  return topic;
}

std::string scan_topic() { return plugvigil_api_v1::event_topic_prefix() + "/devices"; }

Result<void> publish_evt(plugvigil_api_v1::UsbEvent event, corvane::ServicePublisher& publisher) {
  const auto& record = event.usbInfo;
  std::string topic = event_topic(record);
  logging::info(kTarget, "Device event '{}' for {} {}:{}", plugvigil_api_v1::to_string(event.type), event.subsystem,
                record.idVendor, record.idProduct);
  auto attributes = corvane::Attributes::with_content_type(publisher.content_type());
  // Events are retained only when the publisher asks for it, while scans below are always marked
  // retained.
  if (publisher.retain()) attributes.insert_user(std::string(corvane::kMqttRetainKey), "true");
  auto message = corvane::Message::from_value(std::move(topic), event, std::move(attributes));
  if (!message) return std::unexpected(messaging_error(message.error()));
  return hand_over(std::move(*message), publisher);
}

Result<void> publish_scan(const std::vector<usb_info::UsbInfo>& records, corvane::ServicePublisher& publisher) {
  auto message =
      corvane::Message::from_value(scan_topic(), records, corvane::AttributesBuilder().mqtt_retain().finalize());
  if (!message) return std::unexpected(messaging_error(message.error()));
  return hand_over(std::move(*message), publisher);
}

}  // namespace plugvigil
