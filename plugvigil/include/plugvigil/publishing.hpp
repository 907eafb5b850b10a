#pragma once
// Turns what the monitor learns into bus messages, handed to the service publisher
// without waiting (the adapter's loop sends them on every client later).
//
//   event on a "usb" record   events/system/v1/device/usb/<idVendor>/<idProduct>
//   any other event           events/system/v1/device/<subsystem>
//   whole-system scan         events/system/v1/devices   (JSON array, retained)

#include "corvane/service_publisher.hpp"
#include "plugvigil/error.hpp"
#include "plugvigil_api_v1/usb_event.hpp"
#include "usb_info/usb_info.hpp"

#include <string>
#include <vector>

namespace plugvigil {

[[nodiscard]] std::string event_topic(const usb_info::UsbInfo& record);
[[nodiscard]] std::string scan_topic();

// Logs the event at info, encodes it in the publisher's content type (retained when the
// publisher retains) and queues it. Messaging error when it cannot be encoded or the
// adapter is gone; nothing is published then.
[[nodiscard]] Result<void> publish_evt(plugvigil_api_v1::UsbEvent event, corvane::ServicePublisher& publisher);
// The records in scan order as one retained JSON array.
[[nodiscard]] Result<void> publish_scan(const std::vector<usb_info::UsbInfo>& records,
                                        corvane::ServicePublisher& publisher);

}  // namespace plugvigil
