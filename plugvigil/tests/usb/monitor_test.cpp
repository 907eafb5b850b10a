// The monitor against real libusb over a simulated tree: what it publishes, in which
// order, when it scans, and how it stops.
#include "plugvigil/monitor.hpp"

#include "common/log.hpp"
#include "corvane/service_publisher.hpp"
#include "usb_sim/testbed.hpp"

#include <gtest/gtest.h>
#include <libusb.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>

namespace plugvigil::monitor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kDevices = "events/system/v1/devices";
constexpr std::string_view kDevice = "events/system/v1/device/";

struct Published {
  std::string topic;
  json payload;
  bool retained;
};

Config with_debounce(std::optional<std::chrono::milliseconds> debounce) {
  Config config;
  config.scan_after_event.enable = debounce.has_value();
  if (debounce)
    config.scan_after_event.debounce = {.secs = 0, .nanos = static_cast<std::uint32_t>(debounce->count() * 1'000'000)};
  return config;
}

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() : queue_(corvane::make_queue<corvane::Command>()) {}

  Monitor start(Config config, AttachedCountObserver on_attached_count = {}) {
    auto monitor = Monitor::create(
        std::move(config), corvane::ServicePublisher::with_content_type(queue_.first, "application/json", false),
        std::move(on_attached_count));
    EXPECT_TRUE(monitor.has_value());
    return std::move(*monitor);
  }

  // The next message the monitor handed to the publisher, waiting at most `limit`.
  std::optional<Published> next(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto item = queue_.second.try_receive();
      if (item && *item) {
        auto& message = std::get<corvane::command::Publish>(**item).message;
        return Published{message.topic, json::parse(message.payload), message.attr.is_mqtt_retain()};
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  std::vector<Published> take(std::size_t count) {
    std::vector<Published> messages;
    while (messages.size() < count) {
      auto message = next();
      if (!message) break;
      messages.push_back(std::move(*message));
    }
    EXPECT_EQ(messages.size(), count);
    return messages;
  }

  static std::vector<std::string> topics(const std::vector<Published>& messages) {
    std::vector<std::string> names;
    for (const auto& message : messages) names.push_back(message.topic);
    return names;
  }

  static void expect_consecutive(const std::vector<Published>& events) {
    for (std::size_t i = 1; i < events.size(); ++i) {
      EXPECT_EQ(events[i].payload["seqNum"].get<std::uint64_t>(),
                events[i - 1].payload["seqNum"].get<std::uint64_t>() + 1);
    }
  }

  usb_sim::Testbed testbed_;
  std::pair<corvane::CommandSender, corvane::CommandReceiver> queue_;
};

std::string usb_topic(const usb_sim::Device& device) {
  return fmt::format("{}usb/{:04X}/{:04X}", kDevice, device.vid, device.pid);
}

TEST_F(MonitorTest, StartsWithAScanThenEveryAttachedDeviceThenOneScanAfterTheBurst) {
  testbed_.add(usb_sim::keyboard(1, {1}));
  auto monitor = start(with_debounce(300ms));

  auto scan = next();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->topic, kDevices);
  EXPECT_TRUE(scan->retained);
  ASSERT_TRUE(scan->payload.is_array());
  EXPECT_EQ(scan->payload.size(), 2U);  // the root hub and the keyboard
  EXPECT_FALSE(scan->payload[0].contains("seqNum"));

  // The root hub's "usb", and the keyboard's usb, hid and stdin, in libusb's order.
  auto adds = take(4);
  for (const auto& add : adds) {
    EXPECT_EQ(add.payload["type"], "add");
    EXPECT_FALSE(add.retained);
    EXPECT_EQ(add.payload["subsystem"], add.payload["usbInfo"]["subsystem"]);
  }
  expect_consecutive(adds);
  const auto keyboard = usb_sim::keyboard(1, {1});
  auto names = topics(adds);
  auto first_keyboard = std::find(names.begin(), names.end(), usb_topic(keyboard));
  ASSERT_NE(first_keyboard, names.end());
  EXPECT_EQ(
      std::vector<std::string>(first_keyboard, first_keyboard + 3),
      (std::vector<std::string>{usb_topic(keyboard), std::string(kDevice) + "hid", std::string(kDevice) + "stdin"}));

  auto after_burst = next();
  ASSERT_TRUE(after_burst);
  EXPECT_EQ(after_burst->topic, kDevices);
  EXPECT_EQ(after_burst->payload.size(), 2U);
  EXPECT_FALSE(next(900ms)) << "one scan per burst";

  // Two arrivals close together restart the quiet time: their events, then one scan.
  testbed_.plug(usb_sim::mouse(1, {2}));
  std::this_thread::sleep_for(100ms);
  testbed_.plug(usb_sim::mass_storage(1, {3}));
  auto events = take(3);  // mouse: usb, hid; storage: usb
  expect_consecutive(events);
  auto rescan = next();
  ASSERT_TRUE(rescan);
  EXPECT_EQ(rescan->topic, kDevices);
  EXPECT_EQ(rescan->payload.size(), 4U);
  EXPECT_FALSE(next(900ms));
}

TEST_F(MonitorTest, AKeyboardArrivesAndLeavesWithOneEventPerSubsystem) {
  testbed_.add(usb_sim::hub(1, {1}));
  std::mutex counts_mutex;
  std::vector<std::size_t> counts;
  auto monitor = start(with_debounce(std::nullopt), [&](std::size_t count) {
    std::lock_guard lock(counts_mutex);
    counts.push_back(count);
  });
  take(3);  // scan, root hub, hub

  const auto keyboard = usb_sim::keyboard(1, {1, 2});
  const auto sysname = testbed_.plug(keyboard);
  auto adds = take(3);
  EXPECT_EQ(topics(adds), (std::vector<std::string>{usb_topic(keyboard), std::string(kDevice) + "hid",
                                                    std::string(kDevice) + "stdin"}));
  expect_consecutive(adds);
  EXPECT_EQ(adds[0].payload["usbInfo"]["port"]["devport"], "1-1.2");

  testbed_.unplug(sysname);
  auto removes = take(3);
  EXPECT_EQ(topics(removes), (std::vector<std::string>{std::string(kDevice) + "stdin", std::string(kDevice) + "hid",
                                                       usb_topic(keyboard)}));
  expect_consecutive(removes);
  for (std::size_t i = 0; i < removes.size(); ++i) {
    EXPECT_EQ(removes[i].payload["type"], "remove");
    // The record stored at arrival, strings and all: the device cannot be read any more.
    EXPECT_EQ(removes[i].payload["usbInfo"]["manufacturer"], adds[0].payload["usbInfo"]["manufacturer"]);
  }
  EXPECT_FALSE(next(300ms)) << "no scan without scan after events";

  // The root hub, the hub, the keyboard, and the keyboard gone: once per change.
  monitor.quit();
  monitor.join();
  std::lock_guard lock(counts_mutex);
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3, 2}));
}

TEST_F(MonitorTest, ASerialAdapterCarriesItsNodeInBothEventsAndItsRemovals) {
  auto monitor = start(with_debounce(std::nullopt));
  take(1);  // the empty scan

  const auto adapter = usb_sim::serial_adapter(1, {4}, "ttyUSB3");
  const auto sysname = testbed_.plug(adapter);
  auto adds = take(3);  // the root hub appears with the first device on its bus
  std::erase_if(adds, [](const Published& event) {
    return event.payload["usbInfo"]["port"].is_null() || event.payload["usbInfo"]["port"]["devport"] != "1-4";
  });
  ASSERT_EQ(topics(adds), (std::vector<std::string>{usb_topic(adapter), std::string(kDevice) + "usb-serial"}));
  for (const auto& add : adds) EXPECT_EQ(add.payload["usbInfo"]["devPath"], "/dev/ttyUSB3");

  testbed_.unplug(sysname);
  auto removes = take(2);
  EXPECT_EQ(topics(removes), (std::vector<std::string>{std::string(kDevice) + "usb-serial", usb_topic(adapter)}));
  for (const auto& remove : removes) EXPECT_EQ(remove.payload["usbInfo"]["devName"], "ttyUSB3");
}

TEST_F(MonitorTest, ANodeThatAppearsDuringTheChecksIsInTheRecord) {
  // Both adapters exist before the context lists them: a context learns of later devices
  // only through its own event handling.
  testbed_.add(usb_sim::serial_adapter(1, {1}, std::nullopt));
  testbed_.add(usb_sim::serial_adapter(1, {2}, std::nullopt));
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  libusb_device** list = nullptr;
  const auto count = libusb_get_device_list(context, &list);
  libusb_device* late = nullptr;
  libusb_device* never = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    if (libusb_get_port_number(list[i]) == 1) late = list[i];
    if (libusb_get_port_number(list[i]) == 2) never = list[i];
  }
  ASSERT_NE(late, nullptr);
  ASSERT_NE(never, nullptr);

  int pauses = 0;
  const auto arrival = describe_arrival(late, [&] {
    if (++pauses == 3) testbed_.add_tty("1-1", "ttyUSB7");  // shows up between the third and fourth take
  });
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(arrival.subsystems,
            (usb_info::UsbSubsystems{usb_info::UsbSubsystem::Usb, usb_info::UsbSubsystem::UsbSerial}));
  EXPECT_EQ(arrival.record.subsystem, "usb-serial");
  EXPECT_EQ(arrival.record.devName, "ttyUSB7");
  EXPECT_EQ(arrival.record.devPath, "/dev/ttyUSB7");
  EXPECT_EQ(arrival.record.manufacturer, usb_sim::serial_adapter(1, {1}, std::nullopt).manufacturer);

  // Without a node of its own the record stays plain USB after every check, although an
  // adapter of the same make elsewhere has one.
  pauses = 0;
  const auto plain = describe_arrival(never, [&] { ++pauses; });
  EXPECT_EQ(pauses, kSubsystemChecks - 1);
  EXPECT_EQ(plain.record.subsystem, "usb");
  EXPECT_FALSE(plain.record.devName);
  libusb_free_device_list(list, 1);
  libusb_exit(context);
}

TEST_F(MonitorTest, RequestedScansAreEachPublishedAndStoppingClosesTheChannel) {
  testbed_.add(usb_sim::webcam(1, {1}));
  auto monitor = start(with_debounce(std::nullopt));
  take(4);  // scan, root hub, webcam: usb and camera
  ASSERT_TRUE(monitor.request_scan());
  ASSERT_TRUE(monitor.request_scan());
  auto scans = take(2);
  EXPECT_EQ(topics(scans), (std::vector<std::string>{std::string(kDevices), std::string(kDevices)}));
  EXPECT_TRUE(
      std::ranges::any_of(scans[1].payload, [](const json& record) { return record["subsystem"] == "camera"; }));

  monitor.quit();
  monitor.join();
  EXPECT_FALSE(monitor.request_scan());
  testbed_.plug(usb_sim::keyboard(1, {2}));
  EXPECT_FALSE(next(300ms)) << "nothing is seen after the monitor stopped";
}

// The hotplug callbacks run on libusb's event thread while it holds libusb's event lock,
// which the handler thread's string reads need to complete or to time out. More arrivals
// than the channel holds, while a device keeps the handler waiting for its strings, must
// not stop either thread.
TEST_F(MonitorTest, ArrivalsBeyondTheChannelWhileADeviceNeverAnswersAreAllPublished) {
  testbed_.add(usb_sim::hub(1, {1}));
  auto monitor = start(with_debounce(std::nullopt));
  take(3);  // scan, root hub, hub
  auto hung = usb_sim::mass_storage(1, {2});
  hung.answers_strings = false;
  testbed_.plug(hung);
  constexpr int kMice = 10;
  std::vector<std::string> mice;
  for (int i = 0; i < kMice; ++i) mice.push_back(testbed_.plug(usb_sim::mouse(1, {static_cast<std::uint8_t>(3 + i)})));

  auto adds = take(1 + 2 * kMice);  // storage: usb; each mouse: usb, hid
  ASSERT_EQ(adds.size(), 1U + 2 * kMice);
  EXPECT_EQ(adds[0].topic, usb_topic(hung));
  for (const auto* key : {"manufacturer", "product", "serialNumber"}) {
    EXPECT_FALSE(adds[0].payload["usbInfo"].contains(key)) << key << ": its strings cannot be read";
  }
  EXPECT_EQ(std::ranges::count(topics(adds), std::string(kDevice) + "hid"), kMice);
  expect_consecutive(adds);

  for (const auto& mouse : mice) testbed_.unplug(mouse);
  auto removes = take(2 * kMice);
  EXPECT_EQ(std::ranges::count(topics(removes), std::string(kDevice) + "hid"), kMice);
  expect_consecutive(removes);
}

// Quitting in the middle of a storm: the device in hand is finished, and what is still
// queued behind it is dropped rather than read one by one on the way out.
TEST_F(MonitorTest, QuittingDropsWhatIsStillQueued) {
  testbed_.add(usb_sim::hub(1, {1}));
  auto monitor = start(with_debounce(std::nullopt));
  take(3);  // scan, root hub, hub
  auto hung = usb_sim::mass_storage(1, {2});
  hung.answers_strings = false;  // keeps the handler on it for a while
  testbed_.plug(hung);
  for (int i = 0; i < 4; ++i) testbed_.plug(usb_sim::mouse(1, {static_cast<std::uint8_t>(3 + i)}));
  std::this_thread::sleep_for(300ms);  // the arrivals reach the queue behind the hung device

  monitor.quit();
  monitor.join();
  std::vector<std::string> after;
  while (auto message = next(100ms)) after.push_back(message->topic);
  EXPECT_LE(after.size(), 1U) << "at most the hung device's own event";
  if (!after.empty()) {
    EXPECT_EQ(after[0], usb_topic(hung));
  }
}

}  // namespace
}  // namespace plugvigil::monitor
