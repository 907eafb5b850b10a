// The device record's serialized forms and the parts of it that need no device.
#include "usb_info/usb_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "usb_info/usb_attached.hpp"

namespace usb_info {
namespace {

// The record of a serial adapter at 1-2.4 with everything filled in.
UsbInfo full_record() {
  // Every field is set, including hubs "4" under host port "1-2". Tests compare against this
  // record and copy it to change single fields.
  UsbInfo info;
  info.vid = 0x0403;
  info.pid = 0x6001;
  info.idVendor = "0403";
  info.idProduct = "6001";
  info.subsystem = "usb-serial";
  info.devName = "ttyUSB0";
  info.devPath = "/dev/ttyUSB0";
  info.manufacturer = "FTDI";
  info.product = "FT232R USB UART";
  info.vendorFromDb = "Future Technology Devices International, Ltd";
  info.productFromDb = "FT232 Serial (UART) IC";
  info.serialNumber = "A50285BI";
  info.port = UsbPort{"1-2.4", "1-2.4", "1-2", "4"};
  info.speed = 12;
  return info;
}

// Packs into an sbuffer and copies the bytes into a string, so the encoding can be compared byte
// for byte.
std::string msgpack_bytes(const UsbInfo& info) {
  msgpack::sbuffer buffer;
  msgpack::pack(buffer, info);
  return {buffer.data(), buffer.size()};
}

// Keys follow ordered_json's insertion order. Speed prints as 12.0 because it is held as a double.
TEST(UsbInfoForms, FullRecordAsJson) {
  EXPECT_EQ(nlohmann::ordered_json(full_record()).dump(),
            R"({"vid":1027,"pid":24577,"idVendor":"0403","idProduct":"6001","subsystem":"usb-serial",)"
            R"("devName":"ttyUSB0","devPath":"/dev/ttyUSB0","manufacturer":"FTDI","product":"FT232R USB UART",)"
            R"("vendorFromDb":"Future Technology Devices International, Ltd",)"
            R"("productFromDb":"FT232 Serial (UART) IC","serialNumber":"A50285BI",)"
            R"("port":{"portname":"1-2.4","devport":"1-2.4","hostport":"1-2","hubs":"4"},"speed":12.0})");
}

// Speeds below 1.5 (here 0 and 1.4) are dropped, while 1.5 and above are kept. Empty strings,
// absent optionals and an absent port never appear, yet vid and pid are always written, pid even
// at 0.
TEST(UsbInfoForms, EmptyTextsAbsentValuesAndSlowSpeedsAreLeftOut) {
  struct Case {
    double speed;
    std::string json_tail;
  };
  const Case cases[] = {
      {0, R"("subsystem":"usb"})"},
      {1.4, R"("subsystem":"usb"})"},
      {1.5, R"("subsystem":"usb","speed":1.5})"},
      {480, R"("subsystem":"usb","speed":480.0})"},
      {10000, R"("subsystem":"usb","speed":10000.0})"},
  };
  for (const auto& [speed, tail] : cases) {
    UsbInfo info;
    info.vid = 0x04d8;
    info.subsystem = "usb";
    info.speed = speed;
    EXPECT_EQ(nlohmann::ordered_json(info).dump(), R"({"vid":1240,"pid":0,)" + tail) << speed;
  }
}

// Only the vid, pid and speed keys appear, so the empty serial number is left out of MessagePack
// just as it is of JSON.
TEST(UsbInfoForms, MessagePackUsesShortestUnsignedIdsAndFloat64Speed) {
  UsbInfo info;
  info.vid = 0x0403;  // uint16
  info.pid = 0x7f;    // positive fixint
  info.serialNumber = "";
  info.speed = 480;
  const std::string expected = std::string("\x83\xa3vid\xcd\x04\x03\xa3pid\x7f\xa5speed\xcb", 20) +
                               std::string("\x40\x7e\x00\x00\x00\x00\x00\x00", 8);
  EXPECT_EQ(msgpack_bytes(info), expected);

  // Only the pid entry is compared once pid needs a wider integer encoding.
  info.pid = 0xff;  // uint8
  EXPECT_EQ(msgpack_bytes(info).substr(8, 6), std::string("\xa3pid\xcc\xff", 6)) << "uint 8";
}

// JSON items and MessagePack entries are walked by one index, so both forms must hold the same
// keys in the same order. String values are compared directly; the non-string ones are checked by
// type below.
TEST(UsbInfoForms, MessagePackOfFullRecordMatchesJsonEntries) {
  const std::string bytes = msgpack_bytes(full_record());
  const msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
  const msgpack::object& map = handle.get();
  ASSERT_EQ(map.type, msgpack::type::MAP);
  const nlohmann::ordered_json json = full_record();
  ASSERT_EQ(map.via.map.size, json.size());
  std::size_t i = 0;
  for (const auto& [key, value] : json.items()) {
    const msgpack::object_kv& entry = map.via.map.ptr[i++];
    EXPECT_EQ(entry.key.as<std::string>(), key);
    if (value.is_string()) {
      EXPECT_EQ(entry.val.as<std::string>(), value.get<std::string>()) << key;
    }
  }
  // In the full record's key order, index 0 is vid, 12 is port (a four-entry map including hubs)
  // and 13 is speed.
  EXPECT_EQ(map.via.map.ptr[0].val.type, msgpack::type::POSITIVE_INTEGER);
  EXPECT_EQ(map.via.map.ptr[12].val.type, msgpack::type::MAP);
  EXPECT_EQ(map.via.map.ptr[12].val.via.map.size, 4U);
  EXPECT_EQ(map.via.map.ptr[13].val.type, msgpack::type::FLOAT64);
}

// speed_mbps maps libusb's speed codes 0 to 5. Codes outside that range, such as 6 or -1, give 0,
// the same as unknown.
TEST(UsbInfoRecord, SpeedCodes) {
  const std::pair<int, double> cases[] = {{0, 0}, {1, 1.5}, {2, 12}, {3, 480}, {4, 5000}, {5, 10000}, {6, 0}, {-1, 0}};
  for (const auto& [code, mbps] : cases) EXPECT_EQ(speed_mbps(code), mbps) << code;
}

// A non-serial subsystem clears devName and devPath. UsbSerial, by contrast, keeps names found
// earlier.
TEST(UsbInfoRecord, OtherSubsystemsClearTheSerialNames) {
  UsbInfo info = full_record();
  info.update_subsystem(UsbSubsystem::Hid);
  EXPECT_EQ(info.subsystem, "hid");
  EXPECT_FALSE(info.devName.has_value());
  EXPECT_FALSE(info.devPath.has_value());
}

// The database is read once per process: this runs in a child with the test list.
bool ids_give_texts_and_names() {
  // Must run before the first use of the process-wide database, which is why this runs in its own
  // child process.
  setenv("PLUGVIGIL_USB_IDS", USB_INFO_TEST_DATA "/usb.ids", 1);
  // from_ids gives four upper-case hex digits and the database names. It leaves the subsystem
  // empty, the port absent and the speed 0; unknown ids get empty names.
  const UsbInfo known = UsbInfo::from_ids(0x0403, 0x6001);
  const UsbInfo unknown = UsbInfo::from_ids(0x04d8, 0x000a);
  bool ok = known.idVendor == "0403" && known.idProduct == "6001" &&
            known.vendorFromDb == "Future Technology Devices International, Ltd" &&
            known.productFromDb == "FT232 Serial (UART) IC" && known.subsystem.empty() && !known.port &&
            known.speed == 0;
  return ok && unknown.idVendor == "04D8" && unknown.idProduct == "000A" && unknown.vendorFromDb.empty() &&
         unknown.productFromDb.empty();
}

TEST(UsbInfoRecord, IdsGiveUpperCaseTextsAndDatabaseNames) {
  // EXPECT_EXIT runs the check in a child, so the database loaded from the test list never reaches
  // the other tests' process.
  EXPECT_EXIT(std::exit(ids_give_texts_and_names() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Records are kept per place. Changing only devport makes a separate entry. Insert returns the
// record it replaced, and remove returns the one it took out or nothing. A record with no port is
// returned by insert and is not stored.
TEST(UsbAttachedTable, KeepsOneRecordPerPlace) {
  UsbAttached table;
  UsbInfo first = full_record();
  UsbInfo replacement = full_record();
  replacement.serialNumber = "B2";
  UsbInfo elsewhere = full_record();
  elsewhere.port->devport = "1-3";

  EXPECT_FALSE(table.insert(first).has_value());
  EXPECT_FALSE(table.insert(elsewhere).has_value());
  EXPECT_EQ(table.insert(replacement), first);
  EXPECT_EQ(table.size(), 2U);
  EXPECT_EQ(table.remove(*first.port), replacement);
  EXPECT_FALSE(table.remove(*first.port).has_value());
  EXPECT_EQ(table.size(), 1U);

  UsbInfo unplaced = full_record();
  unplaced.port.reset();
  EXPECT_EQ(table.insert(unplaced), unplaced);
  EXPECT_EQ(table.size(), 1U);
}

}  // namespace
}  // namespace usb_info
