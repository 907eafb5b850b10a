// Device records built from real libusb over a simulated tree.
#include "usb_info/usb_info.hpp"

#include "usb_fixture.hpp"

namespace usb_info {
namespace {

using testing::SimulatedTree;
using testing::SimulatedUsb;

TEST_F(SimulatedUsb, KeyboardIsRecordedAsStdin) {
  tree_.testbed.add(usb_sim::hub(1, {3}));
  tree_.testbed.add(usb_sim::keyboard(1, {3, 2}));
  const UsbInfo info = UsbInfo::from_specific(tree_.device("1-3.2"));
  EXPECT_EQ(info.subsystem, "stdin");
  EXPECT_EQ(info.manufacturer, "Logitech");
  EXPECT_EQ(info.product, "USB Keyboard");
  EXPECT_EQ(info.serialNumber, "");
  EXPECT_EQ(info.vendorFromDb, "Logitech, Inc.");
  EXPECT_EQ(info.productFromDb, "Keyboard K120");
  EXPECT_EQ(info.port, (UsbPort{"1-3.2", "1-3.2", "1-3", "2"}));
  EXPECT_EQ(info.speed, 1.5);
  EXPECT_FALSE(info.devName.has_value());
}

TEST_F(SimulatedUsb, SerialAdapterRecordAsJson) {
  tree_.testbed.add(usb_sim::serial_adapter(1, {2}, "ttyUSB0"));
  const UsbInfo info = UsbInfo::from_specific(tree_.device("1-2"));
  EXPECT_EQ(nlohmann::ordered_json(info).dump(),
            R"({"vid":1027,"pid":24577,"idVendor":"0403","idProduct":"6001","subsystem":"usb-serial",)"
            R"("devName":"ttyUSB0","devPath":"/dev/ttyUSB0","manufacturer":"FTDI","product":"FT232R USB UART",)"
            R"("vendorFromDb":"Future Technology Devices International, Ltd",)"
            R"("productFromDb":"FT232 Serial (UART) IC","serialNumber":"A50285BI",)"
            R"("port":{"portname":"1-2","devport":"1-2","hostport":"1-2"},"speed":12.0})");
}

TEST_F(SimulatedUsb, IdenticalAdaptersCarryTheirOwnNodes) {
  tree_.testbed.add(usb_sim::serial_adapter(1, {1}, "ttyUSB1"));
  tree_.testbed.add(usb_sim::serial_adapter(1, {2}, "ttyUSB0"));
  const UsbInfo first = UsbInfo::from_specific(tree_.device("1-1"));
  const UsbInfo second = UsbInfo::from_specific(tree_.device("1-2"));
  EXPECT_EQ(first.devPath, "/dev/ttyUSB1");
  EXPECT_EQ(first.devName, "ttyUSB1");
  EXPECT_EQ(second.devPath, "/dev/ttyUSB0");
  EXPECT_EQ(second.devName, "ttyUSB0");
}

TEST_F(SimulatedUsb, CdcDeviceIsSerialBeforeItsNodeExists) {
  tree_.testbed.add(usb_sim::cdc_acm(1, {1}, std::nullopt));
  UsbInfo info = UsbInfo::from_specific(tree_.device("1-1"));
  EXPECT_EQ(info.subsystem, "usb-serial");
  EXPECT_FALSE(info.devName.has_value());
  EXPECT_FALSE(info.devPath.has_value());

  // Names found once stay when a later look finds no node.
  tree_.testbed.add_tty("1-1", "ttyACM0");
  info.update_subsystem(UsbSubsystem::UsbSerial);
  EXPECT_EQ(info.devPath, "/dev/ttyACM0");
  tree_.testbed.remove_tty("1-1");
  info.update_subsystem(UsbSubsystem::UsbSerial);
  EXPECT_EQ(info.devPath, "/dev/ttyACM0");
}

TEST_F(SimulatedUsb, CamerasAreRecordedAsCamera) {
  tree_.testbed.add(usb_sim::webcam(2, {1}));
  usb_sim::Device vision = usb_sim::mass_storage(2, {2});
  vision.device_class = 0xef;
  vision.device_subclass = 0x05;
  vision.speed = usb_sim::Speed::Super;
  tree_.testbed.add(vision);
  EXPECT_EQ(UsbInfo::from_specific(tree_.device("2-1")).subsystem, "camera");
  const UsbInfo usb3 = UsbInfo::from_specific(tree_.device("2-2"));
  EXPECT_EQ(usb3.subsystem, "camera");
  EXPECT_EQ(usb3.speed, 5000);
}

TEST_F(SimulatedUsb, UnopenableDeviceKeepsWhatNeedsNoOpening) {
  usb_sim::Device storage = usb_sim::mass_storage(1, {5});
  storage.openable = false;
  tree_.testbed.add(storage);
  const UsbInfo info = UsbInfo::from_specific(tree_.device("1-5"));
  UsbInfo expected = UsbInfo::from_ids(0x0781, 0x5567);
  expected.subsystem = "usb";
  expected.port = UsbPort{"1-5", "1-5", "1-5", ""};
  expected.speed = 480;
  EXPECT_EQ(info, expected);
  EXPECT_EQ(info.vendorFromDb, "SanDisk Corp.");
  EXPECT_EQ(info.productFromDb, "Cruzer Blade");
}

TEST(DeviceStrings, AreCutTrimmedAndFailAlone) {
  std::vector<std::uint8_t> too_short = usb_sim::string_descriptor("Maker");
  too_short[0] = 1;  // shorter than its own header
  std::vector<std::uint8_t> wrong_type = usb_sim::string_descriptor("Maker");
  wrong_type[1] = 0x21;
  const std::string long_text(200, 'L');
  struct Case {
    std::vector<std::uint8_t> manufacturer;
    std::string expected;
  };
  const Case cases[] = {
      {usb_sim::string_descriptor("  ACME Corp  "), "ACME Corp"},
      {usb_sim::string_descriptor("\t ACME\r\n"), "ACME"},
      {usb_sim::string_descriptor(std::string("ACME\0Corp", 9)), "ACME"},
      // A full 255-byte descriptor holds 126 characters: all within what the 128-byte
      // buffer takes (the cap itself is tested on the conversion, see text tests).
      {usb_sim::string_descriptor(long_text), std::string(126, 'L')},
      {usb_sim::string_descriptor("Caf\xc3\xa9"), "Caf?"},  // libusb's ASCII marks the rest
      {usb_sim::string_descriptor(""), ""},
      {too_short, ""},
      {wrong_type, ""},
  };
  for (const auto& [manufacturer, expected] : cases) {
    SimulatedTree tree;
    usb_sim::Device adapter = usb_sim::serial_adapter(1, {1}, std::nullopt);
    adapter.raw_strings[1] = manufacturer;
    tree.testbed.add(adapter);
    const UsbInfo info = UsbInfo::from(tree.device("1-1"));
    EXPECT_EQ(info.manufacturer, expected);
    EXPECT_EQ(info.product, "FT232R USB UART");  // the others are still read
    EXPECT_EQ(info.serialNumber, "A50285BI");
  }
}

TEST(DeviceStrings, AreEachStillReadWhenTheLanguageTableIsNot) {
  const std::vector<std::uint8_t> broken_string = {1, 3};  // shorter than its own header
  struct Case {
    const char* name;
    std::vector<std::uint8_t> language_table;
    std::optional<std::vector<std::uint8_t>> product;  // raw, when not the adapter's own
    std::string expected_product;
  };
  const Case cases[] = {
      {"readable table", {4, 3, 0x09, 0x04}, std::nullopt, "FT232R USB UART"},
      {"empty answer", {}, std::nullopt, "FT232R USB UART"},
      {"table without a language", {2, 3}, std::nullopt, "FT232R USB UART"},
      {"no table and one broken string", {2, 3}, broken_string, ""},
  };
  for (const auto& c : cases) {
    SimulatedTree tree;
    usb_sim::Device adapter = usb_sim::serial_adapter(1, {1}, std::nullopt);
    adapter.raw_strings[0] = c.language_table;
    if (c.product) adapter.raw_strings[2] = *c.product;
    tree.testbed.add(adapter);
    const UsbInfo info = UsbInfo::from(tree.device("1-1"));
    EXPECT_EQ(info.manufacturer, "FTDI") << c.name;
    EXPECT_EQ(info.product, c.expected_product) << c.name;
    EXPECT_EQ(info.serialNumber, "A50285BI") << c.name;
  }
}

TEST_F(SimulatedUsb, MissingStringsAndUnknownSpeedAreLeftOut) {
  usb_sim::Device bare = usb_sim::mouse(1, {1});
  bare.manufacturer.clear();
  bare.product.clear();
  bare.raw_strings[3] = usb_sim::string_descriptor("never asked for");  // index 0 in the descriptor
  bare.speed = usb_sim::Speed::Unknown;
  tree_.testbed.add(bare);
  const UsbInfo info = UsbInfo::from_specific(tree_.device("1-1"));
  EXPECT_EQ(nlohmann::ordered_json(info).dump(),
            R"({"vid":1133,"pid":49271,"idVendor":"046D","idProduct":"C077","subsystem":"hid",)"
            R"("vendorFromDb":"Logitech, Inc.","productFromDb":"Mouse",)"
            R"("port":{"portname":"1-1","devport":"1-1","hostport":"1-1"}})");
}

TEST_F(SimulatedUsb, BasicInfoOfRootHubAndDeepChain) {
  tree_.testbed.add(usb_sim::hub(3, {1}));
  tree_.testbed.add(usb_sim::hub(3, {1, 4}));
  tree_.testbed.add(usb_sim::mouse(3, {1, 4, 2}));
  const UsbInfo root = UsbInfo::basic_info(tree_.device("usb3"));
  EXPECT_EQ(root.port, (UsbPort{"3", "3", "3", ""}));
  EXPECT_EQ(root.subsystem, "usb");
  EXPECT_EQ(root.speed, 480);
  EXPECT_EQ(root.manufacturer, "");  // not opened
  const UsbInfo mouse = UsbInfo::basic_info(tree_.device("3-1.4.2"));
  EXPECT_EQ(mouse.port, (UsbPort{"3-1.4.2", "3-1.4.2", "3-1", "4.2"}));
  EXPECT_EQ(mouse.idProduct, "C077");
}

}  // namespace
}  // namespace usb_info
