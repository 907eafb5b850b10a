// The simulated tree as libusb, libudev and a child process see it.
#include <gtest/gtest.h>
#include <libudev.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/process.hpp"
#include "usb_sim/kernel_strings.hpp"
#include "usb_sim/testbed.hpp"

namespace {

using namespace std::chrono_literals;

struct Context {
  libusb_context* context = nullptr;
  Context() { EXPECT_EQ(libusb_init(&context), 0); }
  ~Context() { libusb_exit(context); }
};

struct DeviceList {
  libusb_device** devices = nullptr;
  ssize_t count = 0;
  explicit DeviceList(libusb_context* context) : count(libusb_get_device_list(context, &devices)) {}
  ~DeviceList() { libusb_free_device_list(devices, 1); }
  libusb_device* find(std::uint16_t vid, std::uint16_t pid) const {
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      libusb_get_device_descriptor(devices[i], &descriptor);
      if (descriptor.idVendor == vid && descriptor.idProduct == pid) return devices[i];
    }
    return nullptr;
  }
};

std::vector<std::uint8_t> port_numbers(libusb_device* device) {
  std::uint8_t ports[7];
  const int count = libusb_get_port_numbers(device, ports, 7);
  return {ports, ports + std::max(count, 0)};
}

std::string read_string(libusb_device_handle* handle, std::uint8_t index) {
  unsigned char buffer[128] = {};
  const int length = libusb_get_string_descriptor_ascii(handle, index, buffer, sizeof buffer);
  return length < 0 ? "error " + std::to_string(length) : std::string(reinterpret_cast<char*>(buffer), length);
}

TEST(UsbSimTestbed, LibusbSeesIdsClassesInterfacesSpeedAndPlace) {
  usb_sim::Testbed testbed;
  testbed.add(usb_sim::hub(1, {3}));
  auto keyboard = usb_sim::keyboard(1, {3, 2});
  keyboard.interfaces[1].alternates = {{0x0e, 1}};
  EXPECT_EQ(testbed.add(keyboard), "1-3.2");
  Context libusb;
  DeviceList list(libusb.context);
  ASSERT_EQ(list.count, 3);  // the root hub, the hub and the keyboard

  libusb_device* device = list.find(0x046d, 0xc31c);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(libusb_get_bus_number(device), 1);
  EXPECT_EQ(port_numbers(device), (std::vector<std::uint8_t>{3, 2}));
  EXPECT_EQ(libusb_get_device_speed(device), LIBUSB_SPEED_LOW);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(device, &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 2);
  EXPECT_EQ(config->interface[0].altsetting[0].bInterfaceClass, 0x03);
  EXPECT_EQ(config->interface[0].altsetting[0].bInterfaceProtocol, 1);
  ASSERT_EQ(config->interface[1].num_altsetting, 2);
  EXPECT_EQ(config->interface[1].altsetting[1].bInterfaceClass, 0x0e);
  libusb_free_config_descriptor(config);

  libusb_device* root = list.find(0x1d6b, 0x0002);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(port_numbers(root).empty());
  EXPECT_EQ(libusb_get_device_address(root), 1);
}

TEST(UsbSimTestbed, OpenedDeviceAnswersStringDescriptorsAndStallsUnknownOnes) {
  usb_sim::Testbed testbed;
  auto adapter = usb_sim::serial_adapter(2, {1}, std::nullopt);
  adapter.raw_strings[7] = {6, 3, 'O', 0, 'K', 0};
  testbed.add(adapter);
  Context libusb;
  DeviceList list(libusb.context);
  libusb_device* device = list.find(0x0403, 0x6001);
  ASSERT_NE(device, nullptr);
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(libusb_open(device, &handle), 0);
  EXPECT_EQ(read_string(handle, 1), "FTDI");
  EXPECT_EQ(read_string(handle, 2), "FT232R USB UART");
  EXPECT_EQ(read_string(handle, 3), "A50285BI");
  EXPECT_EQ(read_string(handle, 7), "OK");
  EXPECT_EQ(read_string(handle, 9), "error " + std::to_string(LIBUSB_ERROR_PIPE));
  libusb_close(handle);
}

// A device that never answers string requests: each read ends at its own time-out,
// however many there were before, while the device's other requests and the strings of
// a well-behaved device are answered as usual.
TEST(UsbSimTestbed, HungStringRequestsEndAtTheirTimeOutAndLeaveTheRestAnswering) {
  usb_sim::Testbed testbed;
  auto hung = usb_sim::serial_adapter(1, {1}, std::nullopt);
  hung.answers_strings = false;
  testbed.add(hung);
  testbed.add(usb_sim::keyboard(1, {2}));
  Context libusb;
  DeviceList list(libusb.context);
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(libusb_open(list.find(0x0403, 0x6001), &handle), 0);
  for (const std::uint8_t index : {0, 1, 2, 1}) {
    unsigned char buffer[255] = {};
    const int read = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                             static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), 0x0409,
                                             buffer, sizeof buffer, 200);
    EXPECT_EQ(read, LIBUSB_ERROR_TIMEOUT) << "string " << int{index};
  }
  unsigned char status[2] = {0xff, 0xff};
  EXPECT_EQ(libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0, status, 2, 1000), 2);
  libusb_close(handle);

  ASSERT_EQ(libusb_open(list.find(0x046d, 0xc31c), &handle), 0);
  EXPECT_EQ(read_string(handle, 2), "USB Keyboard");
  libusb_close(handle);
}

// As from the kernel: a file still open on a pulled device answers "no device", which
// libusb takes in its stride; any other answer reads as an I/O failure of event handling.
TEST(UsbSimTestbed, DevicePulledWhileOpenAnswersNoDevice) {
  usb_sim::Testbed testbed;
  const std::string sysname = testbed.add(usb_sim::serial_adapter(2, {1}, std::nullopt));
  Context libusb;
  DeviceList list(libusb.context);
  libusb_device* device = list.find(0x0403, 0x6001);
  ASSERT_NE(device, nullptr);
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(libusb_open(device, &handle), 0);
  EXPECT_EQ(read_string(handle, 1), "FTDI");

  testbed.unplug(sysname);
  EXPECT_EQ(read_string(handle, 2), "error " + std::to_string(LIBUSB_ERROR_NO_DEVICE));
  timeval no_wait{};
  EXPECT_EQ(libusb_handle_events_timeout_completed(libusb.context, &no_wait, nullptr), 0);
  libusb_close(handle);

  // The next device at that place is served as before.
  testbed.add(usb_sim::keyboard(2, {1}));
  Context later;
  DeviceList again(later.context);
  libusb_device* keyboard = again.find(0x046d, 0xc31c);
  ASSERT_NE(keyboard, nullptr);
  ASSERT_EQ(libusb_open(keyboard, &handle), 0);
  EXPECT_EQ(read_string(handle, 2), "USB Keyboard");
  libusb_close(handle);
}

TEST(UsbSimTestbed, UnopenableDeviceKeepsItsDescriptors) {
  usb_sim::Testbed testbed;
  auto storage = usb_sim::mass_storage(1, {4});
  storage.openable = false;
  testbed.add(storage);
  Context libusb;
  DeviceList list(libusb.context);
  libusb_device* device = list.find(0x0781, 0x5567);
  ASSERT_NE(device, nullptr);
  libusb_device_handle* handle = nullptr;
  EXPECT_EQ(libusb_open(device, &handle), LIBUSB_ERROR_IO);
  EXPECT_EQ(libusb_get_device_speed(device), LIBUSB_SPEED_HIGH);
  // A failed open is not taken for an unplugged device: it stays listed.
  DeviceList again(libusb.context);
  EXPECT_NE(again.find(0x0781, 0x5567), nullptr);
}

// The contents of a sysfs attribute of the device at `sysname`, as a reader of /sys
// sees it; nothing when the device has no such attribute.
std::optional<std::string> sysfs_attribute(const std::string& sysname, const std::string& name) {
  std::ifstream in("/sys/bus/usb/devices/" + sysname + "/" + name);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The strings the kernel read at enumeration, in sysfs: UTF-8 and a newline for each it
// could read, none for a device that did not answer, whether or not the node opens.
TEST(UsbSimTestbed, SysfsCarriesTheStringsTheKernelRead) {
  usb_sim::Testbed testbed;
  auto keyboard = usb_sim::keyboard(1, {1});
  keyboard.manufacturer = "\xe6\xa0\xaa ACME \xf0\x9f\x93\xb7";
  auto hung = usb_sim::serial_adapter(1, {2}, std::nullopt);
  hung.answers_strings = false;
  auto locked = usb_sim::mass_storage(1, {3});
  locked.openable = false;
  testbed.add(keyboard);
  testbed.add(hung);
  testbed.add(locked);
  EXPECT_EQ(sysfs_attribute("1-1", "manufacturer"), "\xe6\xa0\xaa ACME \xf0\x9f\x93\xb7\n");
  EXPECT_EQ(sysfs_attribute("1-1", "product"), "USB Keyboard\n");
  EXPECT_EQ(sysfs_attribute("1-1", "serial"), std::nullopt) << "no string, no attribute";
  for (const char* name : {"manufacturer", "product", "serial"}) {
    EXPECT_EQ(sysfs_attribute("1-2", name), std::nullopt) << name;
  }
  EXPECT_EQ(sysfs_attribute("1-3", "serial"), "4C530001230703112442\n");
  EXPECT_EQ(sysfs_attribute("usb1", "product"), "xHCI Host Controller\n");
}

// The kernel's reading of a string descriptor, case by case.
TEST(UsbSimKernelStrings, KeepWhatTheKernelKeeps) {
  auto units = [](std::initializer_list<std::uint16_t> list) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * list.size()), 3};
    for (std::uint16_t unit : list) {
      out.push_back(static_cast<std::uint8_t>(unit & 0xff));
      out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
  };
  std::vector<std::uint8_t> claims_more = units({'A', 'B'});
  claims_more[0] = 40;
  std::vector<std::uint8_t> claims_less = units({'A', 'B', 'C'});
  claims_less[0] = 5;  // one unit and half of one
  const std::vector<std::uint8_t> english = {4, 3, 0x09, 0x04};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> table;
    std::optional<std::vector<std::uint8_t>> string;  // index 1; nothing: a stall
    std::optional<std::string> attribute;
  };
  const Case cases[] = {
      {"Latin-1 and CJK", english, units({'C', 0xe9, 0x4f1a}), "C\xc3\xa9\xe4\xbc\x9a\n"},
      {"a pair", english, units({'A', 0xd83d, 0xdcf7}), "A\xf0\x9f\x93\xb7\n"},
      {"lone low surrogate", english, units({'A', 0xdc00, 'B'}), "AB\n"},
      {"high surrogate before a letter", english, units({'A', 0xd800, 'B'}), "AB\n"},
      {"high surrogate last", english, units({'A', 0xd800}), "A\n"},
      {"zero unit ends it", english, units({'A', 0, 'B'}), "A\n"},
      {"claims more than it sends", english, claims_more, "AB\n"},
      {"odd length", english, claims_less, "A\n"},
      {"empty", english, units({}), std::nullopt},
      {"only a zero", english, units({0}), std::nullopt},
      {"stall", english, std::nullopt, std::nullopt},
      {"another type", english, std::vector<std::uint8_t>{6, 0x21, 'A', 0, 'B', 0}, std::nullopt},
      {"one byte", english, std::vector<std::uint8_t>{2}, std::nullopt},
      {"table without a language", {2, 3}, units({'A'}), "A\n"},
      {"table of another type", {4, 0x21, 0x09, 0x04}, units({'A'}), "A\n"},
      {"empty table", {}, units({'A'}), std::nullopt},
  };
  for (const auto& c : cases) {
    usb_sim::StringDescriptors strings{{0, c.table}};
    if (c.string) strings[1] = *c.string;
    EXPECT_EQ(usb_sim::kernel_string_attribute(strings, 1), c.attribute) << c.name;
    EXPECT_EQ(usb_sim::kernel_string_attribute(strings, 0), std::nullopt) << c.name;
  }
}

// The tty nodes that libudev lists, each with the sysname of its USB device.
std::vector<std::pair<std::string, std::string>> ttys() {
  udev* context = udev_new();
  udev_enumerate* enumerate = udev_enumerate_new(context);
  udev_enumerate_add_match_subsystem(enumerate, "tty");
  udev_enumerate_scan_devices(enumerate);
  std::vector<std::pair<std::string, std::string>> found;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    udev_device* tty = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    found.emplace_back(udev_device_get_devnode(tty), usb ? udev_device_get_sysname(usb) : "");
    udev_device_unref(tty);
  }
  udev_enumerate_unref(enumerate);
  udev_unref(context);
  return found;
}

TEST(UsbSimTestbed, TtyChildSitsBelowItsAdapterAndMayComeLater) {
  usb_sim::Testbed testbed;
  testbed.add(usb_sim::serial_adapter(1, {1}, "ttyUSB0"));
  testbed.add(usb_sim::cdc_acm(1, {2}, std::nullopt));
  using Ttys = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ttys(), (Ttys{{"/dev/ttyUSB0", "1-1"}}));
  testbed.add_tty("1-2", "ttyACM0");
  EXPECT_EQ(ttys(), (Ttys{{"/dev/ttyUSB0", "1-1"}, {"/dev/ttyACM0", "1-2"}}));
  testbed.remove_tty("1-1");
  EXPECT_EQ(ttys(), (Ttys{{"/dev/ttyACM0", "1-2"}}));
}

// Hotplug events as libusb reports them, collected on libusb's event thread.
class HotplugRecorder {
 public:
  explicit HotplugRecorder(libusb_context* context) : context_(context) {
    EXPECT_EQ(libusb_hotplug_register_callback(context,
                                               LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                               0, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, &HotplugRecorder::on_event, this, &handle_),
              0);
    thread_ = std::thread([this] {
      while (!quit_.load()) libusb_handle_events_completed(context_, nullptr);
    });
  }
  ~HotplugRecorder() {
    quit_ = true;
    libusb_hotplug_deregister_callback(context_, handle_);
    libusb_interrupt_event_handler(context_);
    thread_.join();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  static int on_event(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self) {
    auto& recorder = *static_cast<HotplugRecorder*>(self);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    std::lock_guard lock(recorder.mutex_);
    recorder.events_.push_back((event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "add " : "remove ") +
                               std::to_string(descriptor.idProduct));
    recorder.changed_.notify_all();
    return 0;
  }

  libusb_context* context_;
  libusb_hotplug_callback_handle handle_ = 0;
  std::atomic<bool> quit_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST(UsbSimTestbed, HotAddAndRemoveReachLibusbHotplug) {
  usb_sim::Testbed testbed;
  testbed.add(usb_sim::hub(1, {1}));
  Context libusb;
  HotplugRecorder recorder(libusb.context);
  const std::string mouse = testbed.plug(usb_sim::mouse(1, {1, 3}));
  ASSERT_TRUE(recorder.wait_for(1, 5s));
  testbed.unplug(mouse);
  ASSERT_TRUE(recorder.wait_for(2, 5s));
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"add 49271", "remove 49271"}));
}

TEST(UsbSimTestbed, ChildProcessSeesTheSameDevicesAndStrings) {
  usb_sim::Testbed testbed;
  testbed.add(usb_sim::serial_adapter(1, {2}, "ttyUSB0"));
  test_support::ProcessOptions options;
  options.args = {"-v", "-d", "0403:6001"};
  options.env = testbed.child_env();
  const auto result = test_support::run("/usr/bin/lsusb", options, 20s);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Bus 001 Device 002: ID 0403:6001"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("iProduct                2 FT232R USB UART"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("iSerial                 3 A50285BI"), std::string::npos) << result.out;
}

TEST(UsbSimTestbed, MisplacedDevicesAreRefused) {
  usb_sim::Testbed testbed;
  EXPECT_THROW(testbed.add(usb_sim::mouse(1, {1, 3})), std::logic_error);  // no hub at 1-1
  testbed.add(usb_sim::mouse(1, {1}));
  EXPECT_THROW(testbed.add(usb_sim::keyboard(1, {1})), std::logic_error);
}

}  // namespace

TEST(UsbSimTestbed, UnpluggedDeviceCanBePluggedAgainAtTheSamePlace) {
  usb_sim::Testbed testbed;
  const auto adapter = usb_sim::serial_adapter(1, {2}, "ttyUSB0");
  for (int round = 0; round < 3; ++round) {
    const std::string sysname = testbed.plug(adapter);
    EXPECT_EQ(ttys(), (std::vector<std::pair<std::string, std::string>>{{"/dev/ttyUSB0", sysname}}))
        << "round " << round;
    Context libusb;
    DeviceList devices(libusb.context);
    EXPECT_NE(devices.find(0x0403, 0x6001), nullptr) << "round " << round;
    testbed.unplug(sysname);
    EXPECT_TRUE(ttys().empty()) << "round " << round;
  }
}

namespace {

std::size_t open_files() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

// Opens the device with that product id, reads its product string and closes it.
std::string read_product(libusb_context* context, std::uint16_t pid) {
  DeviceList list(context);
  libusb_device* device = list.find(0x046d, pid);
  libusb_device_handle* handle = nullptr;
  if (device == nullptr || libusb_open(device, &handle) != 0) return "not opened";
  std::string product = read_string(handle, 2);
  libusb_close(handle);
  return product;
}

// Past the time a pulled device's node stays reachable for a process that opened it
// just before it went.
constexpr auto kPastUnplugGrace = 1200ms;

// A storm of devices, each read and closed, then pulled: once their files are closed
// the pulled nodes go for good, so the simulator's own files and polling stay bounded
// however many devices came and went.
TEST(UsbSimTestbed, PulledNodesGoOnceTheirFilesAreClosed) {
  usb_sim::Testbed testbed;
  testbed.add(usb_sim::mouse(2, {1}));  // the bus of the device that triggers the clean-up
  const std::size_t before = open_files();
  constexpr int kDevices = 40;
  for (int i = 0; i < kDevices; ++i) {
    auto keyboard = usb_sim::keyboard(1, {static_cast<std::uint8_t>(1 + i)});
    keyboard.pid = static_cast<std::uint16_t>(0x100 + i);
    const std::string sysname = testbed.add(keyboard);
    const Context libusb;  // a context lists the devices present when it starts
    ASSERT_EQ(read_product(libusb.context, keyboard.pid), "USB Keyboard") << i;
    testbed.unplug(sysname);
  }
  std::this_thread::sleep_for(kPastUnplugGrace);
  testbed.unplug("2-1");
  // umockdev's own thread closes a node's sockets after it is let go.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (open_files() >= before + kDevices / 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(open_files(), before + kDevices / 4);
}

// A file still open on a pulled device is never let go under it, however long it stays
// open and however many unplugs come after; the pulled node itself is gone for good.
TEST(UsbSimTestbed, FileHeldOpenOnPulledDeviceKeepsAnsweringNoDevice) {
  usb_sim::Testbed testbed;
  const std::string held = testbed.add(usb_sim::serial_adapter(1, {1}, std::nullopt));
  testbed.add(usb_sim::keyboard(1, {2}));
  Context libusb;
  DeviceList list(libusb.context);
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(libusb_open(list.find(0x0403, 0x6001), &handle), 0);
  testbed.unplug(held);
  std::this_thread::sleep_for(kPastUnplugGrace);
  testbed.unplug("1-2");
  EXPECT_EQ(read_string(handle, 2), "error " + std::to_string(LIBUSB_ERROR_NO_DEVICE));
  // A new open of the pulled device fails as the kernel's would: no device.
  libusb_device_handle* again = nullptr;
  EXPECT_EQ(libusb_open(list.find(0x0403, 0x6001), &again), LIBUSB_ERROR_NO_DEVICE);
  libusb_close(handle);
}

}  // namespace
