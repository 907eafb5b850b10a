/*
 * Gives each USB event the next number from the process-wide counter, writes events in their fixed
 * key order, and builds the topic prefix from the major version.
 */
#include "plugvigil_api_v1/usb_event.hpp"

#include <fmt/core.h>

#include "plugvigil_api_v1/svc.hpp"

namespace plugvigil_api_v1 {

std::string_view to_string(UsbEventType type) { return type == UsbEventType::Add ? "add" : "remove"; }

UsbEvent UsbEvent::create(UsbEventType type, usb_info::UsbInfo record) {
  // fetch_add returns the value it replaced, so the first event gets 1 and concurrent callers each
  // get a distinct number.
  const auto number = SEQ_NUM.fetch_add(1);
  // Copied out before record is moved into the event.
  auto subsystem = record.subsystem;
  return UsbEvent{type, number, std::move(subsystem), std::move(record)};
}

void to_json(nlohmann::ordered_json& json, const UsbEvent& event) {
  json = nlohmann::ordered_json::object();
  json["type"] = to_string(event.type);
  json["seqNum"] = event.seqNum;
  json["subsystem"] = event.subsystem;
  json["usbInfo"] = event.usbInfo;
}

std::string event_topic_prefix() { return fmt::format("events/{}/v{}", "system", kMajorVersion); }

}  // namespace plugvigil_api_v1
