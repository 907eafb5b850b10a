#pragma once
// The record subscribers receive when a USB device arrives or leaves: one event per
// subsystem of the device, with the device record and a process-wide sequence number
// by which subscribers order events and notice gaps.
//
// Wire form (JSON object or MessagePack map, all four keys always, in this order):
//   "type" ("add" or "remove"), "seqNum" (unsigned, shortest form), "subsystem",
//   "usbInfo" (the device record's own form).

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "usb_info/usb_info.hpp"

namespace plugvigil_api_v1 {

enum class UsbEventType : std::uint8_t { Add, Remove };

// "add" or "remove", also the wire value.
[[nodiscard]] std::string_view to_string(UsbEventType type);

// The next event's number; starts at 1 in every process and is never reset.
inline std::atomic<std::uint64_t> SEQ_NUM{1};

struct UsbEvent {
  UsbEventType type = UsbEventType::Add;
  std::uint64_t seqNum = 0;
  std::string subsystem;  // a copy of usbInfo.subsystem
  usb_info::UsbInfo usbInfo;

  // Takes the next sequence number (every call takes one, published or not). Any thread.
  [[nodiscard]] static UsbEvent create(UsbEventType type, usb_info::UsbInfo record);

  friend bool operator==(const UsbEvent&, const UsbEvent&) = default;
};

void to_json(nlohmann::ordered_json& json, const UsbEvent& event);

// "events/system/v1": the start of every USB event and scan topic.
[[nodiscard]] std::string event_topic_prefix();

}  // namespace plugvigil_api_v1
