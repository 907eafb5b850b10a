/*
 * Tests event numbering, the copied subsystem, the exact JSON and MessagePack forms, and the event
 * topic prefix.
 */
#include "plugvigil_api_v1/usb_event.hpp"

#include <gtest/gtest.h>

#include "corvane/message.hpp"

namespace {

using namespace std::string_literals;
using plugvigil_api_v1::UsbEvent;
using plugvigil_api_v1::UsbEventType;

corvane::Bytes bytes(std::string_view text) { return corvane::Bytes(text.begin(), text.end()); }

// A device record with both numeric and text ids, shared by every test here.
usb_info::UsbInfo serial_adapter() {
  usb_info::UsbInfo info;
  info.vid = 0x0403;
  info.pid = 0x6001;
  info.idVendor = "0403";
  info.idProduct = "6001";
  info.subsystem = "usb-serial";
  info.devName = "ttyUSB0";
  info.speed = 480;
  return info;
}

// Kept as the first test of this binary: the first events of a process are 1, 2, ...
TEST(UsbEvent, EventsAreNumberedFromOneAndCopyTheSubsystem) {
  // A copy that differs only in its subsystem, to show that each event takes the subsystem from
  // its own record.
  auto keyboard = serial_adapter();
  keyboard.subsystem = "hid";
  const auto first = UsbEvent::create(UsbEventType::Add, serial_adapter());
  const auto second = UsbEvent::create(UsbEventType::Add, keyboard);
  const auto third = UsbEvent::create(UsbEventType::Remove, serial_adapter());
  EXPECT_EQ(first.seqNum, 1u);
  EXPECT_EQ(second.seqNum, 2u);
  EXPECT_EQ(third.seqNum, 3u);
  EXPECT_EQ(first.subsystem, "usb-serial");
  EXPECT_EQ(second.subsystem, "hid");
  EXPECT_EQ(second.usbInfo, keyboard);
}

TEST(UsbEvent, JsonAndMessagePackFormsAreExact) {
  // Built directly, not through create, so the counter is left alone and seqNum is the chosen 300.
  UsbEvent event{UsbEventType::Remove, 300, "usb-serial", serial_adapter()};
  // The JSON shows vid 0x0403 as 1027 and pid 0x6001 as 24577, and speed 480 comes out as the
  // floating value 480.0.
  EXPECT_EQ(
      corvane::serialize(event, "application/json"),
      bytes(R"({"type":"remove","seqNum":300,"subsystem":"usb-serial","usbInfo":{"vid":1027,"pid":24577,)"
            R"("idVendor":"0403","idProduct":"6001","subsystem":"usb-serial","devName":"ttyUSB0","speed":480.0}})"));

  // The expected MessagePack bytes follow the JSON's key order, with the device record nested as
  // the last value.
  std::string expected = "\x84";
  expected += "\xa4type\xa6remove";
  expected += "\xa6seqNum\xcd\x01\x2c";
  expected += "\xa9subsystem\xaausb-serial";
  expected += "\xa7usbInfo\x87";
  expected += "\xa3vid\xcd\x04\x03";
  expected += "\xa3pid\xcd\x60\x01";
  expected +=
      "\xa8idVendor\xa4"
      "0403";
  expected +=
      "\xa9idProduct\xa4"
      "6001";
  expected += "\xa9subsystem\xaausb-serial";
  expected +=
      "\xa7"
      "devName\xa7ttyUSB0";
  // The s suffix keeps the embedded zero bytes; a plain literal would stop at the first of them.
  expected += "\xa5speed\xcb\x40\x7e\x00\x00\x00\x00\x00\x00"s;
  EXPECT_EQ(corvane::serialize(event, "application/msgpack"), bytes(expected));

  event.type = UsbEventType::Add;
  event.seqNum = 7;
  // Only the head of the map is compared: a small seqNum like 7 takes a shorter form than 300,
  // while the rest is the unchanged record.
  const auto small = corvane::serialize(event, "application/msgpack").value();
  EXPECT_EQ(std::string(small.begin(), small.begin() + 17), std::string("\x84\xa4type\xa3"
                                                                        "add\xa6seqNum\x07",
                                                                        17));
}

TEST(UsbEvent, TypesAndTopicPrefix) {
  EXPECT_EQ(plugvigil_api_v1::to_string(UsbEventType::Add), "add");
  EXPECT_EQ(plugvigil_api_v1::to_string(UsbEventType::Remove), "remove");
  EXPECT_EQ(plugvigil_api_v1::event_topic_prefix(), "events/system/v1");
}

}  // namespace
