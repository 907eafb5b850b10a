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

TEST_F(SimulatedUsb, UnopenableDeviceShowsTheStringsTheKernelRead) {
  usb_sim::Device storage = usb_sim::mass_storage(1, {5});
  storage.openable = false;
  tree_.testbed.add(storage);
  const UsbInfo info = UsbInfo::from_specific(tree_.device("1-5"));
  UsbInfo expected = UsbInfo::from_ids(0x0781, 0x5567);
  expected.subsystem = "usb";
  expected.port = UsbPort{"1-5", "1-5", "1-5", ""};
  expected.speed = 480;
  expected.manufacturer = "SanDisk";
  expected.product = "Cruzer Blade";
  expected.serialNumber = "4C530001230703112442";
  EXPECT_EQ(info, expected);
  EXPECT_EQ(info.vendorFromDb, "SanDisk Corp.");
  EXPECT_EQ(info.productFromDb, "Cruzer Blade");
}

// The record of a device read both ways: from the kernel's copy of its strings (opening
// the device only for what the kernel lacks), and wholly through libusb.
struct BothWays {
  UsbInfo from_kernel;
  UsbInfo through_libusb;
  std::size_t opens_for_kernel_read = 0;  // opens of the device's node by the first read
};

BothWays read_both_ways(SimulatedTree& tree, const std::string& sysname) {
  BothWays read;
  libusb_device* device = tree.device(sysname);
  read.from_kernel = UsbInfo::from(device);
  read.opens_for_kernel_read = tree.testbed.opened(sysname);
  libusb_device_handle* handle = nullptr;
  EXPECT_EQ(libusb_open(device, &handle), LIBUSB_SUCCESS);
  if (handle) {
    read.through_libusb = UsbInfo::from(handle);
    libusb_close(handle);
  }
  return read;
}

std::vector<std::uint8_t> utf16_descriptor(std::initializer_list<std::uint16_t> units) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * units.size()), 3};
  for (std::uint16_t unit : units) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xff));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

// Every string the kernel keeps reads as libusb's ASCII reading of the device gives it,
// byte for byte in the whole record; a string the kernel does not keep is read from the
// device, and only then is the device opened.
TEST(DeviceStrings, FromTheKernelAreWhatLibusbReads) {
  std::vector<std::uint8_t> too_short = usb_sim::string_descriptor("Maker");
  too_short[0] = 1;  // shorter than its own header
  std::vector<std::uint8_t> wrong_type = usb_sim::string_descriptor("Maker");
  wrong_type[1] = 0x21;
  const std::string emoji = "\xf0\x9f\x93\xb7";  // U+1F4F7, two UTF-16 units
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> manufacturer;  // raw; nothing: no string at all (index 0)
    std::string expected;
    bool kernel_has_it;
  };
  const Case cases[] = {
      {"ASCII", usb_sim::string_descriptor("Logitech"), "Logitech", true},
      {"Latin-1", usb_sim::string_descriptor("Caf\xc3\xa9 Cr\xc3\xa8me"), "Caf? Cr?me", true},
      {"CJK", usb_sim::string_descriptor("\xe6\xa0\xaa\xe5\xbc\x8f\xe4\xbc\x9a\xe7\xa4\xbe ACME"), "???? ACME", true},
      {"emoji", usb_sim::string_descriptor("Cam " + emoji), "Cam ??", true},
      {"blank", usb_sim::string_descriptor("   \t "), "", true},
      {"spaces around", usb_sim::string_descriptor("  ACME Corp  "), "ACME Corp", true},
      {"control spaces around", usb_sim::string_descriptor("\t ACME\r\n"), "ACME", true},
      {"wide space around",
       usb_sim::string_descriptor("\xe3\x80\x80"
                                  "ACME\xc2\xa0"),
       "?ACME?", true},
      {"zero inside", usb_sim::string_descriptor(std::string("ACME\0Corp", 9)), "ACME", true},
      {"126 characters", usb_sim::string_descriptor(std::string(130, 'L')), std::string(126, 'L'), true},
      {"126 units ending in a pair", usb_sim::string_descriptor(std::string(124, 'L') + emoji),
       std::string(124, 'L') + "??", true},
      {"126 units of CJK", usb_sim::string_descriptor([] {
         std::string text;
         for (int i = 0; i < 130; ++i) text += "\xe4\xbc\x9a";
         return text;
       }()),
       std::string(126, '?'), true},
      {"no string", std::nullopt, "", true},
      {"empty", usb_sim::string_descriptor(""), "", false},
      {"not answered (stall)", std::vector<std::uint8_t>{}, "", false},
      {"shorter than its header", too_short, "", false},
      {"of another type", wrong_type, "", false},
  };
  for (const auto& c : cases) {
    SimulatedTree tree;
    usb_sim::Device adapter = usb_sim::serial_adapter(1, {1}, std::nullopt);
    if (!c.manufacturer) {
      adapter.manufacturer.clear();
    } else if (c.manufacturer->empty()) {
      adapter.manufacturer.clear();
      adapter.raw_descriptors = usb_sim::descriptors(adapter);
      (*adapter.raw_descriptors)[14] = 1;  // names string 1, which the device does not have
    } else {
      adapter.raw_strings[1] = *c.manufacturer;
    }
    tree.testbed.add(adapter);
    const BothWays read = read_both_ways(tree, "1-1");
    EXPECT_EQ(read.from_kernel.manufacturer, c.expected) << c.name;
    EXPECT_EQ(read.from_kernel, read.through_libusb) << c.name;
    EXPECT_EQ(nlohmann::ordered_json(read.from_kernel).dump(), nlohmann::ordered_json(read.through_libusb).dump())
        << c.name;
    EXPECT_EQ(read.from_kernel.product, "FT232R USB UART") << c.name;  // the others are still had
    EXPECT_EQ(read.from_kernel.serialNumber, "A50285BI") << c.name;
    EXPECT_EQ(read.opens_for_kernel_read, c.kernel_has_it ? 0U : 1U) << c.name;
  }
}

// Describing every device of a tree, subsystems and serial nodes included, sends nothing
// to a device whose strings the kernel has: no node is opened.
TEST_F(SimulatedUsb, DescribingDevicesOpensNoneWhoseStringsTheKernelHas) {
  const usb_sim::Device devices[] = {
      usb_sim::hub(1, {1}),
      usb_sim::keyboard(1, {1, 2}),
      usb_sim::mouse(1, {2}),
      usb_sim::webcam(1, {3}),
      usb_sim::serial_adapter(1, {4}, "ttyUSB0"),
      usb_sim::cdc_acm(1, {5}, "ttyACM0"),
      usb_sim::mass_storage(1, {6}),
  };
  for (const auto& device : devices) tree_.testbed.add(device);
  for (const auto& device : devices) {
    const UsbInfo info = UsbInfo::from_specific(tree_.device(device.sysname()));
    EXPECT_EQ(info.product, device.product) << device.sysname();
    EXPECT_EQ(tree_.testbed.opened(device.sysname()), 0U) << device.sysname();
  }
  EXPECT_EQ(tree_.testbed.opened("usb1"), 0U);
}

// A device that did not answer when the kernel enumerated it has no strings in sysfs:
// each is asked of the device, which fails alone, at its own time-out.
TEST(DeviceStrings, OfADeviceThatDoesNotAnswerAreAskedOfTheDevice) {
  SimulatedTree tree;
  usb_sim::Device hung = usb_sim::keyboard(1, {1});
  hung.product.clear();  // one string: one time-out after the language table's
  hung.answers_strings = false;
  tree.testbed.add(hung);
  const BothWays read = read_both_ways(tree, "1-1");
  EXPECT_EQ(read.from_kernel.manufacturer, "");
  EXPECT_EQ(read.from_kernel, read.through_libusb);
  EXPECT_EQ(read.opens_for_kernel_read, 1U);
}

// Where the kernel's copy holds less than the device sent, the record follows the
// kernel: it leaves out a UTF-16 unit that is half a pair (libusb's reading shows '?'),
// and it keeps the text of a descriptor that claims more bytes than it sent (libusb's
// reading refuses it).
TEST(DeviceStrings, FollowTheKernelWhereItsCopyDiffers) {
  std::vector<std::uint8_t> claims_more = usb_sim::string_descriptor("ACME");
  claims_more[0] = 20;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> manufacturer;
    std::string from_kernel;
    std::string through_libusb;
  };
  const Case cases[] = {
      {"lone low surrogate", utf16_descriptor({'A', 0xdc00, 'B'}), "AB", "A?B"},
      {"high surrogate before a letter", utf16_descriptor({'A', 0xd800, 'B'}), "AB", "A?B"},
      {"high surrogate at the end", utf16_descriptor({'A', 'B', 0xd800}), "AB", "AB?"},
      {"claims more than it sends", claims_more, "ACME", ""},
  };
  for (const auto& c : cases) {
    SimulatedTree tree;
    usb_sim::Device adapter = usb_sim::serial_adapter(1, {1}, std::nullopt);
    adapter.raw_strings[1] = c.manufacturer;
    tree.testbed.add(adapter);
    const BothWays read = read_both_ways(tree, "1-1");
    EXPECT_EQ(read.from_kernel.manufacturer, c.from_kernel) << c.name;
    EXPECT_EQ(read.through_libusb.manufacturer, c.through_libusb) << c.name;
  }
}

TEST(DeviceStrings, AreEachStillReadWhenTheLanguageTableIsNot) {
  const std::vector<std::uint8_t> broken_string = {1, 3};  // shorter than its own header
  struct Case {
    const char* name;
    std::vector<std::uint8_t> language_table;
    std::optional<std::vector<std::uint8_t>> product;  // raw, when not the adapter's own
    std::string expected_product;
    std::size_t opens;  // for strings the kernel does not have
  };
  const Case cases[] = {
      {"readable table", {4, 3, 0x09, 0x04}, std::nullopt, "FT232R USB UART", 0},
      // The kernel gives up on strings when the table cannot be read at all.
      {"empty answer", {}, std::nullopt, "FT232R USB UART", 1},
      {"table without a language", {2, 3}, std::nullopt, "FT232R USB UART", 0},
      {"no table and one broken string", {2, 3}, broken_string, "", 1},
  };
  for (const auto& c : cases) {
    SimulatedTree tree;
    usb_sim::Device adapter = usb_sim::serial_adapter(1, {1}, std::nullopt);
    adapter.raw_strings[0] = c.language_table;
    if (c.product) adapter.raw_strings[2] = *c.product;
    tree.testbed.add(adapter);
    const BothWays read = read_both_ways(tree, "1-1");
    EXPECT_EQ(read.from_kernel, read.through_libusb) << c.name;
    EXPECT_EQ(read.from_kernel.manufacturer, "FTDI") << c.name;
    EXPECT_EQ(read.from_kernel.product, c.expected_product) << c.name;
    EXPECT_EQ(read.from_kernel.serialNumber, "A50285BI") << c.name;
    EXPECT_EQ(read.opens_for_kernel_read, c.opens) << c.name;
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
