// Which kinds a device offers, and which serial node is its own, under a simulated tree.
#include "usb_info/usb_subsystem.hpp"

#include "common/log.hpp"
#include "usb_fixture.hpp"

namespace usb_info {
namespace {

using testing::SimulatedTree;
using testing::SimulatedUsb;
using Kinds = UsbSubsystems;
using enum UsbSubsystem;

// Cases here make their own SimulatedTree inside the loop, so the fixture has no setup. Each tree
// is destroyed at the end of its iteration, before the next one is built, because only one testbed
// can exist per process.
class DeviceSubsystems : public ::testing::Test {};

// Takes the device by value and returns it with a new interface list. A case can then reuse a
// stock device's descriptors with other interfaces and no named local.
usb_sim::Device with_interfaces(usb_sim::Device device, std::vector<usb_sim::Interface> interfaces) {
  device.interfaces = std::move(interfaces);
  return device;
}

// The device class and subclass alone must yield Camera at super speed. The HID-looking interface
// shows that the interface list is not consulted once the device class decides.
usb_sim::Device usb3_vision() {
  usb_sim::Device camera = usb_sim::mass_storage(1, {1});
  camera.vid = 0x2676;
  camera.pid = 0xba02;
  camera.device_class = 0xef;
  camera.device_subclass = 0x05;
  camera.interfaces = {{0x03, 1, 1}};  // never looked at: the device class says camera
  camera.speed = usb_sim::Speed::Super;
  return camera;
}

TEST_F(DeviceSubsystems, FromDeviceClassInterfacesAndSerialNodes) {
  // The video class sits only on an alternate setting. The expected Camera for it shows that
  // alternates are scanned as well as each interface's first setting.
  usb_sim::Interface video_in_alternate{0x01, 2};
  video_in_alternate.alternates = {{0x0e, 2}};
  usb_sim::Device still_image = usb_sim::mass_storage(1, {1});
  still_image.device_class = 0x06;
  // Byte 27 of the built descriptors is forced to 1. Kinds that come from interfaces are lost, but
  // Usb is still reported.
  usb_sim::Device broken_config = usb_sim::keyboard(1, {1});
  broken_config.raw_descriptors = usb_sim::descriptors(broken_config);
  broken_config.raw_descriptors->at(27) = 1;  // an interface descriptor shorter than its header
  usb_sim::Device truncated_config = usb_sim::keyboard(1, {1});
  truncated_config.raw_descriptors = usb_sim::descriptors(truncated_config);
  // Cutting the descriptors to 32 bytes gives the same outcome as the broken length above: Usb
  // only.
  truncated_config.raw_descriptors->resize(32);  // ends inside the first interface descriptor

  // Stdin comes only from the (0x03, 1, 1) interface triple; (0x03, 0, 1) and (0x03, 1, 2) give
  // Hid alone. A vendor-class adapter is UsbSerial only with a node, while cdc_acm is UsbSerial
  // without one.
  const std::pair<usb_sim::Device, Kinds> cases[] = {
      {usb_sim::keyboard(1, {1}), {Usb, Hid, Stdin}},
      {usb_sim::mouse(1, {1}), {Usb, Hid}},
      {usb_sim::serial_adapter(1, {1}, std::nullopt), {Usb}},
      {usb_sim::serial_adapter(1, {1}, "ttyUSB0"), {Usb, UsbSerial}},
      {usb_sim::cdc_acm(1, {1}, std::nullopt), {Usb, UsbSerial}},
      {usb3_vision(), {Usb, Camera}},
      {still_image, {Usb, Camera}},
      {usb_sim::webcam(1, {1}), {Usb, Camera}},
      {with_interfaces(usb_sim::keyboard(1, {1}), {{0x03, 1, 1}, {0x0e, 1}}), {Usb, Hid, Stdin, Camera}},
      {with_interfaces(usb_sim::keyboard(1, {1}), {video_in_alternate}), {Usb, Camera}},
      {with_interfaces(usb_sim::keyboard(1, {1}), {{0x03, 0, 1}, {0x03, 1, 2}}), {Usb, Hid}},
      {with_interfaces(usb_sim::keyboard(1, {1}), {{0xef, 0x05}}), {Usb, Camera}},
      {usb_sim::mass_storage(1, {1}), {Usb}},
      {usb_sim::hub(1, {1}), {Usb}},
      {broken_config, {Usb}},
      {truncated_config, {Usb}},
  };
  for (const auto& [device, expected] : cases) {
    SimulatedTree tree;  // a fresh tree per case
    tree.testbed.add(device);
    libusb_device* found = tree.device("1-1");
    // Prints the raw descriptor size so a failure shows which malformed case libusb refused to
    // list.
    ASSERT_NE(found, nullptr) << (device.raw_descriptors ? device.raw_descriptors->size() : 0);
    // Both sides are compared through debug_form, so a mismatch prints readable sets.
    EXPECT_EQ(debug_form(device_subsystems(found)), debug_form(expected))
        << std::hex << device.vid << ":" << device.pid << " class " << int{device.device_class};
  }
}

// The same libusb_device is asked twice. Adding the tty in between changes the answer, so the
// kinds reflect the tree at each call and are not fixed when the list was taken.
TEST_F(SimulatedUsb, VendorClassAdapterIsSerialOnlyOnceItsNodeIsListed) {
  tree_.testbed.add(usb_sim::serial_adapter(1, {4}, std::nullopt));
  libusb_device* adapter = tree_.device("1-4");
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(device_subsystems(adapter), (Kinds{Usb}));
  tree_.testbed.add_tty("1-4", "ttyUSB3");
  EXPECT_EQ(device_subsystems(adapter), (Kinds{Usb, UsbSerial}));
}

// Matching ids are not enough: with no tty node anywhere, both lookups, by ids and by place, give
// nullopt.
TEST_F(SimulatedUsb, NoSerialPortsNoPath) {
  tree_.testbed.add(usb_sim::serial_adapter(1, {1}, std::nullopt));
  tree_.testbed.add(usb_sim::cdc_acm(1, {2}, std::nullopt));
  EXPECT_EQ(find_serial_port_name(0x0403, 0x6001), std::nullopt);
  EXPECT_EQ(find_serial_port_name(0x2341, 0x0043), std::nullopt);
  EXPECT_EQ(find_serial_port_name_at("1-1", 0x0403, 0x6001), std::nullopt);
}

TEST_F(SimulatedUsb, IdenticalAdaptersEachFindTheirOwnNode) {
  tree_.testbed.add(usb_sim::hub(1, {1}));
  tree_.testbed.add(usb_sim::serial_adapter(1, {1, 3}, "ttyUSB1"));
  tree_.testbed.add(usb_sim::serial_adapter(1, {2}, "ttyUSB0"));
  tree_.testbed.add(usb_sim::serial_adapter(1, {3}, std::nullopt));
  // Captures debug records so the log line for the adapter at 1-2 can be checked below.
  logging::Capture capture("debug");
  // By ids alone, the first in the system's order wins for everyone.
  EXPECT_EQ(find_serial_port_name(0x0403, 0x6001), "/dev/ttyUSB1");
  // By place, the adapter under the hub finds its own node.
  EXPECT_EQ(find_serial_port_name_at("1-1.3", 0x0403, 0x6001), "/dev/ttyUSB1");
  EXPECT_EQ(find_serial_port_name_at("1-2", 0x0403, 0x6001), "/dev/ttyUSB0");
  EXPECT_EQ(find_serial_port_name_at("1-3", 0x0403, 0x6001), std::nullopt);  // its node is not there yet
  // The place matches but the pid does not, so both the place and the ids must agree.
  EXPECT_EQ(find_serial_port_name_at("1-2", 0x0403, 0x6010), std::nullopt);  // another device at that place
  // The hub's child at 1-1.3 has a node, but a lookup at 1-1 with the hub's own ids does not take
  // it.
  EXPECT_EQ(find_serial_port_name_at("1-1", 0x05e3, 0x0608), std::nullopt);  // the hub: not its device's node
  // An empty place falls back to the ids-only search and gets the same first match.
  EXPECT_EQ(find_serial_port_name_at("", 0x0403, 0x6001), "/dev/ttyUSB1");   // unplaced: ids
  EXPECT_TRUE(capture.has(logging::Level::Debug, "usb_info::usb_subsystem",
                          "USB-Serial port: SerialPortInfo { port_name: \"/dev/ttyUSB0\" }, UsbPortInfo { vid: 0x0403, "
                          "pid: 0x6001, serial_number: Some(\"A50285BI\"), manufacturer: Some(\"FTDI\"), product: "
                          "Some(\"FT232R USB UART\"), location: \"1-2\" }"));

  // The adapter with no node stays Usb only, matching its nullopt lookup above.
  libusb_device* waiting = tree_.device("1-3");
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(device_subsystems(waiting), (Kinds{Usb}));
}

}  // namespace
}  // namespace usb_info
