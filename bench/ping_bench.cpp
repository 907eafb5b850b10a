// The service's ping round trip as its callers meet it, side by side with a raw echo
// that the same caller reaches the same way, in one run:
//
//   MQTT 5      a raw Paho C caller sends "requests/vigil/v1/svc/ping" (QoS 1, response
//               topic and correlation data) to plugvigil through mosquitto and waits for
//               the reply; the anchor is a raw Paho C echo that answers from its arrival
//               callback, the fastest a Paho program can answer.
//   local bus   a raw cppzmq caller sends the same request through the stand-in hub; the
//               anchor is a raw cppzmq echo that receives and sends on one thread.
//
// Rounds alternate between plugvigil and the echo so that drift on a shared machine
// touches both; each round's figure is its mean round trip, and the spread over rounds
// is printed beside the median. The median of the ratios of adjacent rounds is the
// steadier comparison where the machine's speed drifts during the run.
//
// mosquitto runs with set_tcp_nodelay: with the broker's own sockets under Nagle, every
// round trip of either side waits out a delayed ACK (~40 ms) and the comparison shows
// only that. The service and the raw peers set TCP_NODELAY on their own sockets.
//
// Usage: ping_bench [rounds (21)] [pings per round (300)]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "raw_peers.hpp"
#include "service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPing = "requests/vigil/v1/svc/ping";
constexpr const char* kEcho = "echo/ping";

// "median 231 µs (min 220, max 260, 9 rounds of 1000)".
std::string spread(std::vector<double> values, int pings) {
  if (values.empty()) return "no rounds";
  std::ranges::sort(values);
  return fmt::format("median {:.0f} µs (min {:.0f}, max {:.0f}, {} rounds of {})", values[values.size() / 2],
                     values.front(), values.back(), values.size(), pings);
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

// The mean round trip in µs of `pings` calls; negative when one got no reply.
double round_trip_us(int pings, const std::function<bool()>& call) {
  const auto start = Clock::now();
  for (int i = 0; i < pings; ++i) {
    if (!call()) return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / pings;
}

// Alternating rounds of plugvigil and the echo; prints the line for `bus`.
void compare(const std::string& bus, const std::string& anchor, int rounds, int pings,
             const std::function<bool()>& ours, const std::function<bool()>& raw) {
  // One round each first, unrecorded: connections, caches and the broker's routes warm.
  (void)round_trip_us(pings / 10, ours);
  (void)round_trip_us(pings / 10, raw);
  std::vector<double> ours_us;
  std::vector<double> raw_us;
  for (int round = 0; round < rounds; ++round) {
    const double a = round_trip_us(pings, ours);
    const double b = round_trip_us(pings, raw);
    if (a < 0 || b < 0) throw std::runtime_error(bus + ": a ping got no reply within 5 s");
    ours_us.push_back(a);
    raw_us.push_back(b);
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours_us.size(); ++i) ratios.push_back(ours_us[i] / raw_us[i]);
  fmt::print(
      "ping round trip, {}: plugvigil {} | {} {} | ratio of medians {:.2f}, median of the rounds' ratios {:.2f}\n",
      bus, spread(ours_us, pings), anchor, spread(raw_us, pings), median(ours_us) / median(raw_us), median(ratios));
}

class Bench {
 public:
  Bench() : service_(env_.start({}, "warn")) {}
  ~Bench() { service_->stop(); }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  void mqtt(int rounds, int pings) {
    bench::RawPaho caller(env_.broker.uri());
    bench::RawPaho echo(env_.broker.uri());
    caller.subscribe("replies/bench");
    echo.subscribe(kEcho);
    echo.on_message = [](bench::RawPaho& self, const MQTTAsync_message& request) {
      const auto reply_to = std::string(bench::RawPaho::property(request, MQTTPROPERTY_CODE_RESPONSE_TOPIC));
      const auto correlation = bench::RawPaho::property(request, MQTTPROPERTY_CODE_CORRELATION_DATA);
      self.publish(reply_to.c_str(), "", 1, false, bench::RawPaho::ReplyTo{"", correlation});
    };
    bench::set_nodelay_to_port(env_.broker.port(), 1);
    std::uint64_t sent = 0;
    auto call = [&](const char* topic) {
      const auto correlation = std::to_string(++sent);
      caller.publish(topic, "", 1, false, bench::RawPaho::ReplyTo{"replies/bench", correlation});
      return caller.wait_arrived_for(sent, 5s);
    };
    // Serving once a ping is answered.
    const auto deadline = Clock::now() + 30s;
    while (!call(kPing)) {
      if (Clock::now() > deadline) throw std::runtime_error("plugvigil did not answer on MQTT: " + service_->output());
      sent = caller.arrived();
    }
    compare("MQTT 5", "raw Paho C echo", rounds, pings, [&] { return call(kPing); }, [&] { return call(kEcho); });
  }

  void local_bus(int rounds, int pings) {
    bench::ZmqEcho echo(env_.hub.push_uri(), env_.hub.sub_uri());
    // Its set-up waits until the service answers.
    bench::ZmqRequester caller(env_.hub.push_uri(), env_.hub.sub_uri(), kPing);
    compare("local bus", "raw cppzmq echo", rounds, pings, [&] { return caller.call(kPing); },
            [&] { return caller.call(kEcho); });
  }

 private:
  e2e::ServiceEnv env_{test_support::MosquittoOptions{.tls = false, .extra = "set_tcp_nodelay true\n"}};
  std::unique_ptr<test_support::Process> service_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 21;
  const int pings = argc > 2 ? std::stoi(argv[2]) : 300;
  try {
    Bench bench;
    bench.mqtt(rounds, pings);
    bench.local_bus(rounds, pings);
  } catch (const std::exception& e) {
    fmt::print(stderr, "ping_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
