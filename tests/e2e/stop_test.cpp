// A stop at any moment, as a supervisor sends it: SIGTERM while start-up waits on a
// broker that does not answer, and while events are queued behind a broker that has
// stopped acknowledging; and a scan request during a burst of arrivals, which must not
// hold up the requests after it.
#include "service_fixture.hpp"
#include "test_support/mqtt_subscriber.hpp"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <thread>

namespace e2e {
namespace {

using testing::HasSubstr;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kPublish = 3;
constexpr std::uint8_t kSubscribe = 8;

// A broker that stops answering: a TCP relay in front of the real one that forwards
// everything the client sends, and what the broker sends back only until the client has
// sent its first packet of one type (a CONNECT, a PUBLISH, a SUBSCRIBE). From then on
// the client's requests reach the broker and its answers never come back.
class WithholdingRelay {
 public:
  WithholdingRelay(int broker_port, std::uint8_t withhold_after)
      : broker_port_(broker_port), withhold_after_(withhold_after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("relay: no listening socket");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { relay(); });
  }
  ~WithholdingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  WithholdingRelay(const WithholdingRelay&) = delete;
  WithholdingRelay& operator=(const WithholdingRelay&) = delete;

  [[nodiscard]] std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // Whether the client has sent the packet after which answers are withheld.
  [[nodiscard]] bool withholding() const { return withholding_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  // The length of the first whole MQTT packet in `buffer`, or 0 while it is incomplete.
  static std::size_t packet_length(const std::string& buffer) {
    std::size_t remaining = 0;
    for (std::size_t i = 1, shift = 0; i < buffer.size() && i <= 4; ++i, shift += 7) {
      const auto byte = static_cast<unsigned char>(buffer[i]);
      remaining |= static_cast<std::size_t>(byte & 0x7Fu) << shift;
      if ((byte & 0x80u) == 0) return buffer.size() >= 1 + i + remaining ? 1 + i + remaining : 0;
    }
    return 0;
  }

  void relay() {
    int client = -1;
    int broker = -1;
    std::string from_client;
    std::string from_broker;
    while (!stop_) {
      std::array<pollfd, 3> fds{{{listener_, POLLIN, 0}, {client, POLLIN, 0}, {broker, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0 && client < 0) {
        client = ::accept(listener_, nullptr, nullptr);
        broker = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(broker_port_);
        if (::connect(broker, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
      }
      if (!pump(fds[1], client, broker, from_client, true) || !pump(fds[2], broker, client, from_broker, false)) {
        break;
      }
    }
    if (client >= 0) ::close(client);
    if (broker >= 0) ::close(broker);
  }

  // Moves whole packets from `from` to `to`; false once `from` has closed.
  bool pump(const pollfd& fd, int from, int to, std::string& buffer, bool client_side) {
    if (from < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
    std::array<char, 4096> chunk{};
    const auto got = ::read(from, chunk.data(), chunk.size());
    if (got <= 0) return false;
    buffer.append(chunk.data(), static_cast<std::size_t>(got));
    for (auto length = packet_length(buffer); length > 0; length = packet_length(buffer)) {
      const auto type = static_cast<std::uint8_t>(static_cast<unsigned char>(buffer[0]) >> 4);
      if (client_side && type == withhold_after_) withholding_ = true;
      if (client_side || !withholding_) (void)::write(to, buffer.data(), length);
      buffer.erase(0, length);
    }
    return true;
  }

  int broker_port_;
  std::uint8_t withhold_after_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> withholding_{false};
  std::thread thread_;
};

// How long a bounded wait for the exit took, for the log of the test.
double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// SIGTERM while a start-up step waits on the broker: the service ends promptly with
// status 0 and says what it could not send. (The bound waited for is generous; the
// time it took is printed, and measured in bench/ and drills/.)
TEST(Stop, SigtermWhileStartUpWaitsOnTheBrokerEndsWithStatusZero) {
  struct Case {
    const char* step;
    std::uint8_t withhold_after;
  };
  const Case cases[] = {
      {"connecting", kConnect},
      {"publishing the startup event", kPublish},
      {"subscribing", kSubscribe},
  };
  for (const auto& c : cases) {
    ServiceEnv env;
    WithholdingRelay relay(env.broker.port(), c.withhold_after);
    test_support::Process service(test_support::bin_dir() / "plugvigil", env.options({"--uri", relay.uri()}));
    for (int i = 0; i < 1000 && !relay.withholding(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(relay.withholding()) << c.step << ": " << service.output();
    const auto signalled = SteadyClock::now();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_for_exit(5s), 0) << c.step << ": " << service.output();
    std::cout << "SIGTERM while " << c.step << ": exit after " << seconds_since(signalled) << " s\n";
    EXPECT_THAT(service.output(), HasSubstr(std::string("Stopped while ") + c.step)) << service.output();
  }
}

// The device events the service logged before this moment (its log lines carry the
// wall-clock time in UTC, down to the microsecond).
std::size_t events_logged_before(const std::string& log, std::chrono::system_clock::time_point moment) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(moment.time_since_epoch()).count();
  const std::time_t seconds = since_epoch / 1000000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> date{};
  const auto length = std::strftime(date.data(), date.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  const std::string stamp = fmt::format("{}.{:06}Z", std::string_view(date.data(), length), since_epoch % 1000000);
  // A line is "<timestamp>  INFO plugvigil: Device event ...".
  std::size_t before = 0;
  std::istringstream in(log);
  for (std::string text; std::getline(in, text);) {
    const auto space = text.find(' ');
    if (space == std::string::npos || text.find(" INFO plugvigil: Device event", space) == std::string::npos) continue;
    if (text.substr(0, space) < stamp) ++before;
  }
  return before;
}

// A stop keeps what happened: events queued while the broker stopped acknowledging are
// published once it answers again, within the drain budget, before the shutdown event.
TEST(Stop, EventsQueuedBeforeSigtermArePublishedBeforeTheShutdownEvent) {
  ServiceEnv env;
  auto subscriber = env.subscribe();
  auto service = env.start();
  ASSERT_TRUE(service->wait_for_output("Running RPC adapter", 20s)) << service->output();
  wait_for_lines(*subscriber, [](const auto& seen) { return count_topic(seen, "events/system/v1/devices") >= 1; });

  // The broker stalls: the service's window fills and the rest of the events queue.
  const auto broker = env.broker.process().pid();
  ASSERT_EQ(::kill(broker, SIGSTOP), 0);
  constexpr std::uint8_t kMice = 40;  // more events than the window and the loop's read-ahead hold
  for (std::uint8_t port = 1; port <= kMice; ++port) env.testbed.plug(usb_sim::mouse(1, {port}));
  const auto logged = [&] {
    const auto log = service->output();
    std::size_t count = 0;
    for (auto at = log.find("Device event"); at != std::string::npos; at = log.find("Device event", at + 1)) ++count;
    return count;
  };
  for (int i = 0; i < 2000 && logged() < 2 * kMice; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(logged(), 2u * kMice) << service->output();
  // The monitor logs an event just before it queues it: give the last one logged the
  // moment it needs to be queued too, so that "logged before the signal" means queued.
  std::this_thread::sleep_for(50ms);

  const auto signalled = std::chrono::system_clock::now();
  service->signal(SIGTERM);
  ASSERT_TRUE(service->wait_for_output("Stop requested", 10s)) << service->output();
  ASSERT_EQ(::kill(broker, SIGCONT), 0);
  EXPECT_EQ(service->wait_for_exit(20s), 0) << service->output();

  const auto before = events_logged_before(service->output(), signalled);
  EXPECT_GE(before, 2u * kMice);
  const auto lines = wait_for_lines(
      *subscriber, [](const auto& seen) { return count_topic(seen, "events/service/v1/plugvigil/shutdown") >= 1; });
  std::size_t events = 0;
  for (const auto& line : lines) {
    if (line.topic == "events/service/v1/plugvigil/shutdown") break;
    events += line.topic.starts_with("events/system/v1/device/") ? 1 : 0;
  }
  EXPECT_GE(events, before) << "events numbered before the signal were lost; the service's log:\n"
                            << service->output();
  EXPECT_EQ(count_topic(lines, "events/service/v1/plugvigil/shutdown"), 1u);
}

// A scan request during a burst of arrivals hands the scan over without waiting for the
// monitor: a ping sent right after it is answered at once, and the scan still comes.
TEST(Stop, AScanRequestDuringABurstDoesNotHoldUpTheNextRequest) {
  ServiceEnv env;
  auto service = env.start();
  test_support::Subscriber requester(env.broker.uri(), "e2e-requester");
  ASSERT_TRUE(requester.wait_for(
      test_support::Clock::time_point{}, [](const auto& m) { return m.topic == "events/system/v1/devices"; }, 30s))
      << service->output();

  // Far more than the monitor's channel holds, of a kind it reads slowly (plain USB: every
  // re-check for a serial node or an input device is made).
  constexpr std::uint8_t kBurst = 40;
  for (std::uint8_t port = 1; port <= kBurst; ++port) {
    env.testbed.plug(usb_sim::serial_adapter(1, {port}, std::nullopt));
  }
  ASSERT_TRUE(service->wait_for_output("Device event", 20s)) << service->output();

  const auto asked = test_support::Clock::now();
  ASSERT_TRUE(requester.request("requests/vigil/v1/svc/publish_scan", 1, 0));
  ASSERT_TRUE(requester.request("requests/vigil/v1/svc/ping", 2, 0));
  // Replies come in order: the second on the reply topic is the ping's.
  std::size_t replies = 0;
  const auto ping =
      requester.wait_for(asked, [&replies](const auto& m) { return m.topic == "replies/bench" && ++replies == 2; });
  ASSERT_TRUE(ping) << service->output();
  const auto waited = std::chrono::duration<double, std::milli>(ping->at - asked).count();
  std::cout << "ping answered " << waited << " ms after the scan request\n";
  EXPECT_LT(waited, 100.0) << "the scan request held up the loop";
  EXPECT_TRUE(requester.wait_for(
      asked, [](const auto& m) { return m.topic == "events/system/v1/devices"; }, 30s))
      << "the requested scan never came";
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_for_exit(20s), 0);
}

}  // namespace
}  // namespace e2e
