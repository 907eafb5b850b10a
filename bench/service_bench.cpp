// The whole service measured as its users meet it, side by side with what it is
// compared to, in one run: plugvigil under a simulated USB tree with a real mosquitto
// and the stand-in hub, and an MQTT 5 subscriber of our own in this process.
//
//   event latency     a keyboard plugged -> its "add" at the subscriber, against a raw
//                     libusb-hotplug-to-Paho bridge that sees the same plug
//   publish_scan      request -> the retained scan of 30 devices at the subscriber (with a
//                     default mosquitto most of it is the broker's Nagle wait for the
//                     subscriber's delayed ACK on the 9.7 kB message: about 45 ms of ~48,
//                     against ~3 ms with set_tcp_nodelay; the scan itself takes 2-4 ms)
//   idle              CPU time and private memory (RssAnon) over a quiet period, beside
//                     mosquitto's
//   burst             200 arrivals and removals: events seen, seqNum contiguous, scans
//
// Usage: service_bench [idle seconds (60)] [latency rounds (30)] [parts (latency,burst,idle)]
#include "test_support/hub.hpp"
#include "test_support/mosquitto.hpp"
#include "test_support/mqtt_subscriber.hpp"
#include "test_support/process.hpp"
#include "usb_sim/testbed.hpp"

#include <MQTTAsync.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Process;
using test_support::Received;
using test_support::Subscriber;

struct Usage {
  double cpu_seconds = 0;
  long rss_kib = 0;
  long pss_kib = 0;
  long rss_anon_kib = 0;  // private memory: heap, stacks, anonymous maps
};

long status_field(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return -1;
}

Usage usage_of(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  Usage usage;
  usage.cpu_seconds = (std::stod(values.at(11)) + std::stod(values.at(12))) / ticks;  // utime, stime
  usage.rss_kib = status_field(fmt::format("/proc/{}/status", pid), "VmRSS:");
  usage.pss_kib = status_field(fmt::format("/proc/{}/smaps_rollup", pid), "Pss:");
  usage.rss_anon_kib = status_field(fmt::format("/proc/{}/status", pid), "RssAnon:");
  return usage;
}

double median_ms(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// "median 3.10 ms (min 2.80, max 4.90, 30 rounds)": the spread beside the figure.
std::string spread(const std::vector<double>& values) {
  if (values.empty()) return "no rounds";
  const auto [low, high] = std::ranges::minmax(values);
  return fmt::format("median {:.2f} ms (min {:.2f}, max {:.2f}, {} rounds)", median_ms(values), low, high,
                     values.size());
}

// The devices attached before the service starts (30 on bus 3, and one on bus 1 so that
// the plugs there do not bring a new root hub, whose re-checks would delay the first),
// and the topic of their "add".
constexpr std::size_t kAttached = 31;
constexpr std::uint8_t kBus1Storage = 250;  // above any round's port
constexpr const char* kStorageTopic = "events/system/v1/device/usb/0781/5567";

class Bench {
 public:
  Bench() {
    for (std::uint8_t port = 1; port < kAttached; ++port) testbed_.add(usb_sim::mass_storage(3, {port}));
    testbed_.add(usb_sim::mass_storage(1, {kBus1Storage}));
  }

  std::unique_ptr<Process> start_service(const std::string& config) {
    dir_.write("plugvigil.conf", config);
    test_support::ProcessOptions options;
    options.args = {"--uri", broker_.uri()};
    options.cwd = dir_.path();
    options.env = testbed_.child_env();
    options.env["HOME"] = dir_.path().string();
    options.env["PLUGVIGIL_LOG"] = std::getenv("BENCH_SERVICE_LOG") ? std::getenv("BENCH_SERVICE_LOG") : "warn";
    for (const auto& [name, value] : hub_.env()) options.env[name] = value;
    options.unset_env = test_support::Hub::variables();
    auto service = std::make_unique<Process>(test_support::bin_dir() / "plugvigil", std::move(options));
    const auto started = Clock::now();
    // Serving once the start-up scan is out.
    if (!subscriber_.wait_for(
            started, [](const Received& m) { return m.topic == "events/system/v1/devices"; }, 30s)) {
      throw std::runtime_error("the service did not start: " + service->output());
    }
    return service;
  }

  void latency(int rounds) {
    auto service = start_service("[scan_after_event]\nenable = false\n");
    test_support::ProcessOptions options;
    options.args = {broker_.uri()};
    options.env = testbed_.child_env();
    Process bridge(test_support::bin_dir().parent_path() / "bench" / "raw_hotplug_bridge", std::move(options));
    if (!bridge.wait_for_output("ready", 10s, test_support::Stream::Out)) throw std::runtime_error("bridge not ready");
    // The start-up burst is over once every attached device has its "add" (a plain USB
    // device keeps the monitor on it for about 50 ms of re-checks, so 30 of them take
    // more than a second); a plug before then would wait behind them.
    const auto deadline = Clock::now() + 20s;
    auto adds = [this] {
      std::size_t count = 0;
      for (const auto& m : subscriber_.since(Clock::time_point{})) count += m.topic == kStorageTopic ? 1 : 0;
      return count;
    };
    while (adds() < kAttached) {
      if (Clock::now() > deadline) throw std::runtime_error("the start-up adds did not all come");
      std::this_thread::sleep_for(20ms);
    }

    std::vector<double> ours;
    std::vector<double> raw;
    std::string stopped;
    for (int round = 0; round < rounds && stopped.empty(); ++round) {
      const auto plugged = Clock::now();
      // A fresh port each round: the simulated tree cannot reuse a place.
      const auto sysname = testbed_.plug(usb_sim::keyboard(1, {static_cast<std::uint8_t>(round + 1)}));
      auto add = subscriber_.wait_for(
          plugged, [](const Received& m) { return m.topic == "events/system/v1/device/usb/046D/C31C"; });
      auto bridged = subscriber_.wait_for(plugged, [](const Received& m) { return m.topic == "raw/add/046D/C31C"; });
      if (add) ours.push_back(std::chrono::duration<double, std::milli>(add->at - plugged).count());
      if (std::getenv("BENCH_SERVICE_LOG") && add) fmt::print(stderr, "round {}: {:.2f} ms\n", round + 1, ours.back());
      if (bridged) raw.push_back(std::chrono::duration<double, std::milli>(bridged->at - plugged).count());
      const auto unplugged = Clock::now();
      testbed_.unplug(sysname);
      const auto removed = subscriber_.wait_for(unplugged, [](const Received& m) {
        return m.topic == "events/system/v1/device/usb/046D/C31C" && m.payload.find("\"remove\"") != std::string::npos;
      });
      // One event missing means the next rounds would each wait out their limits too.
      if (!add || !bridged || !removed) {
        stopped = fmt::format(" (stopped at round {}: no {})", round + 1,
                              !add       ? "add from plugvigil"
                              : !bridged ? "add from the raw bridge"
                                         : "remove");
      }
    }
    const double ours_ms = median_ms(ours);
    const double raw_ms = median_ms(raw);
    fmt::print(
        "event latency (keyboard plugged -> first add at the MQTT 5 subscriber): plugvigil {} | raw bridge {} | "
        "ratio of medians {:.2f}{}\n",
        spread(ours), spread(raw), raw_ms > 0 ? ours_ms / raw_ms : 0.0, stopped);

    std::vector<double> scans;
    for (int round = 0; round < 10; ++round) {
      const auto asked = Clock::now();
      (void)subscriber_.request("requests/vigil/v1/svc/publish_scan", round);
      auto scan = subscriber_.wait_for(asked, [](const Received& m) { return m.topic == "events/system/v1/devices"; });
      if (scan) {
        scans.push_back(std::chrono::duration<double, std::milli>(scan->at - asked).count());
        if (round == 0)
          fmt::print("scan payload: {} records, {} bytes\n", nlohmann::json::parse(scan->payload).size(),
                     scan->payload.size());
      }
    }
    fmt::print(
        "publish_scan request -> retained scan of 31 simulated devices and their root hubs: median {:.2f} ms ({} of "
        "10)\n",
        median_ms(scans), scans.size());
    if (std::getenv("BENCH_SERVICE_LOG")) fmt::print(stderr, "{}\n", service->output());
    service->stop();
  }

  void idle(int seconds) {
    auto service = start_service("");
    std::this_thread::sleep_for(3s);  // past the start-up burst and its scan
    const auto broker_pid = broker_.process().pid();
    const auto before = usage_of(service->pid());
    const auto broker_before = usage_of(broker_pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = usage_of(service->pid());
    const auto broker_after = usage_of(broker_pid);
    const double cpu = after.cpu_seconds - before.cpu_seconds;
    const double broker_cpu = broker_after.cpu_seconds - broker_before.cpu_seconds;
    fmt::print(
        "idle {} s: plugvigil CPU {:.3f} s, RssAnon {} KiB (RSS {}, PSS {}) | mosquitto CPU {:.3f} s, RssAnon {} KiB "
        "(RSS {}, PSS {}) | RssAnon ratio {:.2f}, CPU ratio {}\n",
        seconds, cpu, after.rss_anon_kib, after.rss_kib, after.pss_kib, broker_cpu, broker_after.rss_anon_kib,
        broker_after.rss_kib, broker_after.pss_kib,
        broker_after.rss_anon_kib > 0 ? static_cast<double>(after.rss_anon_kib) / broker_after.rss_anon_kib : 0.0,
        broker_cpu > 0 ? fmt::format("{:.2f}", cpu / broker_cpu) : std::string("- (mosquitto used none)"));
    service->stop();
  }

  void burst() {
    auto service = start_service("");
    std::this_thread::sleep_for(3s);
    const auto started = Clock::now();
    // The root hub of bus 4 comes with the first device and stays: one more arrival.
    auto count_events = [&] {
      std::size_t events = 0;
      for (const auto& m : subscriber_.since(started))
        events += m.topic.starts_with("events/system/v1/device/") ? 1 : 0;
      return events;
    };
    // One deadline for the whole burst: a wait per arrival would add up to hours.
    const auto deadline = Clock::now() + 120s;
    auto wait_for_events = [&](std::size_t count) {
      while (count_events() < count && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    };
    // Each arrival waits for the one before to be published: the simulated tree answers
    // the service's device requests from this process, and libusb drops a device that is
    // gone before it was read. Arrivals still come faster than the quiet second, and the
    // removals come all at once, so the debounce must fold all of it into one scan.
    std::vector<std::string> plugged;
    for (std::uint8_t port = 1; port <= 100; ++port) {
      plugged.push_back(testbed_.plug(usb_sim::mass_storage(4, {port})));
      wait_for_events(port + 1U);
    }
    for (const auto& sysname : plugged) testbed_.unplug(sysname);
    const auto expected = 201U;
    wait_for_events(expected);
    std::this_thread::sleep_for(3s);  // the quiet second and its scan, and nothing after
    std::vector<std::uint64_t> numbers;
    std::size_t scans = 0;
    Clock::time_point last_event = started;
    for (const auto& m : subscriber_.since(started)) {
      if (m.topic == "events/system/v1/devices") ++scans;
      if (m.topic.starts_with("events/system/v1/device/")) {
        numbers.push_back(nlohmann::json::parse(m.payload)["seqNum"]);
        last_event = m.at;
      }
    }
    bool contiguous = !numbers.empty();
    for (std::size_t i = 1; i < numbers.size(); ++i) contiguous = contiguous && numbers[i] == numbers[i - 1] + 1;
    fmt::print(
        "burst of 100 arrivals and 100 removals: {} events seen of {}, seqNum contiguous: {}, scans after: {}, "
        "time to last event {:.0f} ms, plugvigil RSS {} KiB\n",
        numbers.size(), expected, contiguous ? "yes" : "no", scans,
        std::chrono::duration<double, std::milli>(last_event - started).count(), usage_of(service->pid()).rss_kib);
    if (!service->running()) {
      // The simulated tree's preload library ends a process whose table of open device
      // files overflows; the service's own log tells when that was the end.
      fmt::print("plugvigil ended during the burst (status {}); its log:\n{}\n",
                 service->wait_for_exit(1s).value_or(-1), service->output());
    }
    if (std::getenv("BENCH_SERVICE_LOG")) fmt::print(stderr, "{}\n", service->output());
    service->stop();
  }

 private:
  usb_sim::Testbed testbed_;
  test_support::Mosquitto broker_{
      test_support::MosquittoOptions{.tls = false, .extra = "max_queued_messages 100000\n"}};
  test_support::Hub hub_;
  test_support::TempDir dir_;
  Subscriber subscriber_{broker_.uri()};
};

}  // namespace

int main(int argc, char** argv) {
  // Each figure as soon as it is measured, even into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int idle_seconds = argc > 1 ? std::stoi(argv[1]) : 60;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 30;
  const std::string parts = argc > 3 ? argv[3] : "latency,burst,idle";
  try {
    Bench bench;
    if (parts.find("latency") != std::string::npos) bench.latency(rounds);
    if (parts.find("burst") != std::string::npos) bench.burst();
    if (parts.find("idle") != std::string::npos) bench.idle(idle_seconds);
  } catch (const std::exception& e) {
    fmt::print(stderr, "service_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
