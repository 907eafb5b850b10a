// The whole service end to end: what subscribers of both buses see from start to exit,
// hotplug, RPC on both API versions, and the start-up failures with their statuses.
#include "service_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <csignal>

using nlohmann::json;
using test_support::Stream;
using ::testing::HasSubstr;

namespace e2e {
namespace {

// Each scan is published on this retained topic, and so is the empty message that clears it at
// exit, so counting lines here tells one scan from the next.
constexpr std::string_view kDevices = "events/system/v1/devices";
constexpr std::string_view kStartup = "events/service/v1/plugvigil/startup";
constexpr std::string_view kShutdown = "events/service/v1/plugvigil/shutdown";

// Any topic under this prefix counts as one device event, whatever follows it (usb-serial, hid,
// stdin, usb/<vendor>/<product>).
bool is_event(const MqttLine& line) { return line.topic.starts_with("events/system/v1/device/"); }

TEST(Service, StartsPublishesAnswersAndShutsDownCleanly) {
  ServiceEnv env;
  env.testbed.add(usb_sim::keyboard(1, {1}));
  auto subscriber = env.subscribe();
  auto service = env.start();
  ASSERT_TRUE(service->wait_for_output("Running RPC adapter", 20s)) << service->output();
  EXPECT_THAT(service->output(), HasSubstr("INFO plugvigil: Velna plugvigil v0.3.2 - starting"));
  EXPECT_THAT(service->output(), HasSubstr("INFO plugvigil: Serving on buses: [\"mqtt\", \"ombu\"]"));

  // startup, scan, the root hub's and the keyboard's three adds, then (after the quiet
  // second) one more scan.
  auto lines = wait_for_lines(*subscriber, [](const auto& seen) { return count_topic(seen, kDevices) >= 2; });
  // Seven is 1 startup + 1 scan + 4 adds + 1 later scan, at indices 0, 1, 2 to 5 and 6; the wait
  // above ends on the second scan, so fewer lines mean a lost or reordered message.
  ASSERT_GE(lines.size(), 7U) << subscriber->output(Stream::Out);
  EXPECT_EQ(lines[0].topic, kStartup);
  EXPECT_EQ(lines[0].payload,
            "{\"svc\":\"plugvigil\",\"ver\":\"0.3.2\",\"pid\":" + std::to_string(service->pid()) + "}");
  EXPECT_EQ(lines[1].topic, kDevices);
  EXPECT_TRUE(lines[1].retained);
  // nlohmann's size() counts array elements or object members, so the first scan must hold exactly
  // two entries.
  EXPECT_EQ(json::parse(lines[1].payload).size(), 2U);
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 2; i < 6; ++i) {
    ASSERT_TRUE(is_event(lines[i])) << lines[i].topic;
    const auto event = json::parse(lines[i].payload);
    EXPECT_EQ(event["type"], "add");
    numbers.push_back(event["seqNum"].get<std::uint64_t>());
  }
  // Sequence numbers start at 1 and rise by one with no gap across the four adds, whichever device
  // each add belongs to.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(lines[6].topic, kDevices);

  // RPC on both API versions.
  EXPECT_EQ(env.call("requests/vigil/ping"), "");
  // mosquitto_rr prints nothing for an empty payload, so "" means a reply came and it was empty,
  // while nullopt means no reply came.
  EXPECT_EQ(env.call("requests/vigil/v1/svc/ping"), "");
  // The two API versions report different versions: the unversioned path gives 0.1.0 and the v1
  // path gives 1.1.0, each as a JSON string followed by the line end.
  EXPECT_EQ(env.call("requests/vigil/version"), "\"0.1.0\"\n");
  EXPECT_EQ(env.call("requests/vigil/v1/svc/version"), "\"1.1.0\"\n");
  // publish_scan answers at once with an empty reply and causes one more scan, which makes the
  // third scan counted below.
  EXPECT_EQ(env.call("requests/vigil/v1/svc/publish_scan"), "");
  // The two-second wait keeps the expected miss short; nullopt means mosquitto_rr exited non-zero
  // because no reply came within -W.
  EXPECT_EQ(env.call("requests/vigil/v7/svc/ping", "", 2), std::nullopt) << "no object under that key: no reply";
  lines = wait_for_lines(*subscriber, [](const auto& seen) { return count_topic(seen, kDevices) >= 3; });
  // Exactly three: the scan at start, the one after the quiet second, and the requested one; a
  // fourth would be a scan nobody asked for.
  EXPECT_EQ(count_topic(lines, kDevices), 3U);

  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_for_exit(20s), 0);
  const auto log = service->output();
  EXPECT_THAT(log, HasSubstr("INFO plugvigil: Shutting down"));
  EXPECT_THAT(log, HasSubstr("INFO plugvigil: Exiting"));
  // The last message has arrived once an empty payload is seen on the scan topic; other messages
  // may come before it, so the wait checks only the tail.
  lines = wait_for_lines(*subscriber, [](const auto& seen) {
    return !seen.empty() && seen.back().topic == kDevices && seen.back().payload.empty();
  });
  ASSERT_GE(lines.size(), 2U);
  // The shutdown event comes immediately before the clearing message, which is second to last.
  EXPECT_EQ(lines[lines.size() - 2].topic, kShutdown);
  EXPECT_TRUE(lines.back().retained) << "the retained scan is cleared by an empty retained message";
  EXPECT_EQ(lines.back().payload, "");
}

// Checks that one hotplug reaches both buses: MQTT through mosquitto_sub, and the local bus
// through a raw ZeroMQ SUB socket on the hub's publishing side.
TEST(Service, HotplugReachesBothBuses) {
  ServiceEnv env;
  zmq::context_t context;
  zmq::socket_t local(context, zmq::socket_type::sub);
  // The prefix filter admits only device events, and the 200 ms receive timeout makes recv return
  // an empty result instead of blocking when nothing is queued.
  local.set(zmq::sockopt::subscribe, "events/system/v1/device/");
  local.set(zmq::sockopt::rcvtimeo, 200);
  // The socket connects before the service starts, so its subscription is already in place when
  // the events are published.
  local.connect(env.hub.sub_uri());

  auto subscriber = env.subscribe();
  auto service = env.start({}, "debug");
  ASSERT_TRUE(service->wait_for_output("Running RPC adapter", 20s)) << service->output();
  // Waiting for the first scan puts the plug below after the start-up messages.
  wait_for_lines(*subscriber, [](const auto& seen) { return count_topic(seen, kDevices) >= 1; });

  // The returned sysname is what unplug needs later in the test.
  const auto sysname = env.testbed.plug(usb_sim::serial_adapter(1, {2}, "ttyUSB0"));
  auto lines = wait_for_lines(
      *subscriber, [](const auto& seen) { return count_topic(seen, "events/system/v1/device/usb-serial") >= 1; });
  // The projection on MqttLine::topic finds the first line whose topic is the usb-serial class
  // topic.
  const auto serial = std::ranges::find(lines, std::string("events/system/v1/device/usb-serial"), &MqttLine::topic);
  ASSERT_NE(serial, lines.end()) << subscriber->output(Stream::Out);
  const auto event = json::parse(serial->payload);
  EXPECT_EQ(event["usbInfo"]["devPath"], "/dev/ttyUSB0");
  EXPECT_EQ(event["usbInfo"]["idVendor"], "0403");
  // One plug yields two events: the class topic and the vendor/product topic, each exactly once.
  EXPECT_EQ(count_topic(lines, "events/system/v1/device/usb/0403/6001"), 1U);

  // The same events on the local bus: topic, attributes and payload frames.
  std::vector<std::string> local_topics;
  // There are at most 50 rounds of up to 200 ms each, so about 10 s with no traffic; only
  // three-frame messages (topic, attributes, payload) are kept, and the loop stops after three
  // topics.
  for (int i = 0; i < 50 && local_topics.size() < 3; ++i) {
    zmq::message_t frame;
    std::vector<std::string> frames;
    // A timeout ends the inner loop with the frames read so far, and more() being false marks the
    // last frame of a message.
    while (local.recv(frame)) {
      frames.push_back(frame.to_string());
      if (!frame.more()) break;
    }
    if (frames.size() == 3) local_topics.push_back(frames[0]);
  }
  EXPECT_THAT(local_topics, ::testing::Contains("events/system/v1/device/usb-serial"));

  env.testbed.unplug(sysname);
  // Two removal payloads are expected, the adapter's pair; the filter below keeps only those that
  // name vendor 0403.
  lines = wait_for_lines(*subscriber, [](const auto& seen) {
    return std::ranges::count_if(
               seen, [](const MqttLine& line) { return line.payload.find("\"remove\"") != std::string::npos; }) >= 2;
  });
  std::vector<std::string> removed;
  for (const auto& line : lines) {
    if (line.payload.find("\"remove\"") != std::string::npos && line.payload.find("0403") != std::string::npos) {
      removed.push_back(line.topic);
    }
  }
  // Removal follows the same order as the add: the class topic comes before the vendor/product
  // topic.
  EXPECT_EQ(removed,
            (std::vector<std::string>{"events/system/v1/device/usb-serial", "events/system/v1/device/usb/0403/6001"}));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_for_exit(20s), 0) << service->output();
}

// One device whose node fails libusb's event handling (an I/O error from a reap) must
// not leave the service blind to every later arrival and removal.
TEST(Service, KeepsWatchingAfterADeviceFailsEventHandling) {
  ServiceEnv env;
  auto subscriber = env.subscribe();
  auto service = env.start();
  ASSERT_TRUE(service->wait_for_output("Running RPC adapter", 20s)) << service->output();
  wait_for_lines(*subscriber, [](const auto& seen) { return count_topic(seen, kDevices) >= 1; });

  auto broken = usb_sim::mouse(1, {1});
  // first_reap_fails makes the simulated node fail its first reap; the unreadable string set next
  // is what makes the service open the device and reach that reap.
  broken.first_reap_fails = true;
  // A string the kernel could not read at enumeration (a descriptor of another type):
  // the service opens the device to ask for it, and meets the failing reap.
  broken.raw_strings[1] = {4, 0x21, 'M', 0};
  env.testbed.plug(broken);
  // The error in the log shows the failing reap was hit before the later plugs test that watching
  // goes on.
  ASSERT_TRUE(service->wait_for_output("Input/Output error", 20s)) << service->output();
  // This waits for the mouse's hid event without asserting on it; the assertions below are about
  // the keyboard plugged afterwards.
  auto lines = wait_for_lines(*subscriber,
                              [](const auto& seen) { return count_topic(seen, "events/system/v1/device/hid") >= 1; });

  // A keyboard plugged after the failure checks that arrivals are still seen; its stdin event is
  // the one waited for, and its vendor/product topic must appear once.
  const auto keyboard = env.testbed.plug(usb_sim::keyboard(1, {2}));
  lines = wait_for_lines(*subscriber,
                         [](const auto& seen) { return count_topic(seen, "events/system/v1/device/stdin") >= 1; });
  EXPECT_EQ(count_topic(lines, "events/system/v1/device/usb/046D/C31C"), 1U) << service->output();
  env.testbed.unplug(keyboard);
  lines = wait_for_lines(*subscriber,
                         [](const auto& seen) { return count_topic(seen, "events/system/v1/device/stdin") >= 2; });
  // Two stdin events are expected: the add and then the removal.
  EXPECT_EQ(count_topic(lines, "events/system/v1/device/stdin"), 2U) << "the removal is seen too";

  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_for_exit(20s), 0);
}

// A burst of arrivals larger than the monitor's queue while the service reads a device:
// every device is published and the service still stops at once when told to.
TEST(Service, ABurstOfArrivalsIsPublishedWhole) {
  ServiceEnv env;
  auto subscriber = env.subscribe();
  auto service = env.start();
  ASSERT_TRUE(service->wait_for_output("Running RPC adapter", 20s)) << service->output();
  wait_for_lines(*subscriber, [](const auto& seen) { return count_topic(seen, kDevices) >= 1; });

  constexpr std::size_t kBurst = 40;
  // There is one mouse on each of ports 1 to 40; the exact count below fails on a lost event and
  // on a duplicated one alike.
  for (std::uint8_t port = 1; port <= kBurst; ++port) env.testbed.plug(usb_sim::mouse(1, {port}));
  // The 30 s limit, twice the default, leaves room for 40 devices read one after another.
  const auto lines = wait_for_lines(
      *subscriber, [](const auto& seen) { return count_topic(seen, "events/system/v1/device/hid") >= kBurst; }, 30s);
  EXPECT_EQ(count_topic(lines, "events/system/v1/device/hid"), kBurst);

  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_for_exit(20s), 0) << "still running after SIGTERM";
}

TEST(Service, StartUpFailuresEndWithTheirStatus) {
  ServiceEnv env;
  // uri = 5 puts a number where the client set-up reads the broker URI, so start-up must fail with
  // status 1.
  const auto bad_clients = env.dir.write("clients.toml", "[mqtt]\nuri = 5\n");
  // free_port gives a port with no listener, so the connection to that URI is refused.
  const auto dead_broker = "tcp://127.0.0.1:" + std::to_string(test_support::free_port());
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--uri", dead_broker}, 1},
      {{"--config", bad_clients.string()}, 1},
  };
  for (const auto& c : cases) {
    // The config case passes no --uri, so the broker URI can come only from that file; env.options
    // also unsets the VELNA_MQTT_* variables so none leaks in from the shell.
    auto result = test_support::run(test_support::bin_dir() / "plugvigil", env.options(c.args), 30s);
    EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.args) << result.err;
    EXPECT_THAT(result.err, HasSubstr("ERROR plugvigil: ")) << result.err;
  }
}

// The default service serves both buses; a machine where no hub runs still gets MQTT,
// and a warning that names the missing hub instead of silence.
TEST(Service, WithoutAHubServesMqttAndSaysWhyTheLocalBusIsQuiet) {
  ServiceEnv env;
  // Stopping the hub before the service starts leaves nothing at push_uri, which is the address
  // the warning must name.
  ASSERT_EQ(env.hub.stop(), 0);
  auto subscriber = env.subscribe();
  auto service = env.start();
  EXPECT_TRUE(
      service->wait_for_output("WARN corvane::ombu::client: No hub serves the local bus at " + env.hub.push_uri(), 10s))
      << service->output();
  // RPC over MQTT still answers without a hub.
  EXPECT_EQ(env.call("requests/vigil/v1/svc/ping"), "");
  for (std::uint8_t port = 1; port <= 10; ++port) env.testbed.plug(usb_sim::mouse(1, {port}));
  const auto lines = wait_for_lines(
      *subscriber, [](const auto& seen) { return count_topic(seen, "events/system/v1/device/hid") >= 10; }, 30s);
  EXPECT_EQ(count_topic(lines, "events/system/v1/device/hid"), 10U);
  // The missing hub and the ten plugs must not have ended the process before it is signalled.
  ASSERT_TRUE(service->running()) << service->output();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_for_exit(20s), 0) << service->output();
}

TEST(Service, AMissingPortMapFileStillStarts) {
  ServiceEnv env;
  // The absent map file only needs to let the service reach its serving line and exit 0 on
  // SIGTERM.
  auto service = env.start({"--usb-portmap", (env.dir.path() / "absent.conf").string()});
  ASSERT_TRUE(service->wait_for_output("Running RPC adapter", 20s)) << service->output();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_for_exit(20s), 0);
}

}  // namespace
}  // namespace e2e
