/*
 * Drives a storm of simulated USB devices on a usb_sim::Testbed and checks the service's published
 * topics against it. The constructor adds one root hub per hundred devices. plug derives a
 * device's kind, bus, port, product id and serial from its index and records it in devices_ under
 * that product id. seen parses a topic back to the product id, counts the device's "usb" events
 * and pulls it on the first one. unplug_all pulls what remains, and mismatched counts devices not
 * seen exactly twice. The free functions end a drill by stopping the service and showing its log
 * on failure.
 */
#include "support/storm.hpp"

#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace drill {
namespace {

constexpr std::uint16_t kVendor = 0x1209;
constexpr unsigned kFirstProduct = 0x1000;
constexpr std::size_t kDevicesPerBus = 100;
// For a matching topic, the text after this prefix is the product id in hex: seen reads "1005"
// back as product 0x1005, which is device 5.
const std::string kUsbTopicPrefix = fmt::format("events/system/v1/device/usb/{:04X}/", kVendor);

// How to build one kind of device, and how many subsystems it has, each giving one event on
// arrival and one on removal.
struct Kind {
  usb_sim::Device (*make)(std::uint8_t, std::vector<std::uint8_t>);
  std::size_t subsystems;
};

// Adapts cdc_acm to Kind::make's two-argument shape, passing no node.
usb_sim::Device cdc(std::uint8_t bus, std::vector<std::uint8_t> ports) {
  return usb_sim::cdc_acm(bus, std::move(ports), std::nullopt);
}

// Keyboard: usb, hid, stdin. Mouse: usb, hid. CDC: usb, usb-serial (by class, no node needed).
constexpr Kind kKinds[] = {{&usb_sim::keyboard, 3}, {&usb_sim::mouse, 2}, {&cdc, 2}};

// Buses are numbered from 1 with a hundred devices each: indexes 0..99 are on bus 1, and index 250
// is on bus 3.
std::uint8_t bus_of(std::size_t index) { return static_cast<std::uint8_t>(1 + index / kDevicesPerBus); }

}  // namespace

Storm::Storm(usb_sim::Testbed& testbed, std::size_t devices) : testbed_(testbed) {
  // One root hub per started block of a hundred: 250 devices visit indexes 0, 100 and 200, which
  // gives buses 1, 2 and 3.
  for (std::size_t index = 0; index < devices; index += kDevicesPerBus) {
    auto root = usb_sim::hub(bus_of(index), {});
    root.vid = 0x1d6b;
    root.pid = 0x0002;
    (void)testbed_.add(root);
  }
}

void Storm::plug(std::size_t index) {
  // Kinds rotate by index: 0 is a keyboard, 1 a mouse, 2 a CDC device, and 3 a keyboard again.
  const auto& kind = kKinds[index % std::size(kKinds)];
  // Ports run 1..100 on each bus; for example, index 250 sits at port 51 of bus 3.
  auto device = kind.make(bus_of(index), {static_cast<std::uint8_t>(1 + index % kDevicesPerBus)});
  device.vid = kVendor;
  // The product id is what identifies the device again in seen, so it must differ per index; it
  // does while 0x1000 + index fits in 16 bits.
  device.pid = static_cast<std::uint16_t>(kFirstProduct + index);
  device.serial = fmt::format("STORM{:05}", index);
  // Keeps the sysname the testbed returns, because unplugging names the device by it.
  devices_[device.pid] = Plugged{testbed_.plug(device)};
  ++plugged_;
  // Twice the subsystem count: a keyboard adds 6, and a mouse or CDC device adds 4.
  expected_events_ += 2 * kind.subsystems;
}

bool Storm::seen(std::string_view topic) {
  if (!topic.starts_with(kUsbTopicPrefix)) return false;
  const auto id = topic.substr(kUsbTopicPrefix.size());
  unsigned product = 0;
  // Parses the rest as hex; from_chars succeeds once at least one digit has been read.
  if (std::from_chars(id.data(), id.data() + id.size(), product, 16).ec != std::errc()) return false;
  auto found = devices_.find(product);
  if (found == devices_.end()) return false;
  auto& device = found->second;
  ++device.usb_events;
  // Only the first event pulls the device; the removal event that follows finds pulled already set
  // and is only counted.
  if (!device.pulled) {
    testbed_.unplug(device.sysname);
    device.pulled = true;
    ++unplugged_;
  }
  return true;
}

void Storm::unplug_all() {
  for (auto& [product, device] : devices_) {
    if (device.pulled) continue;
    testbed_.unplug(device.sysname);
    device.pulled = true;
    ++unplugged_;
  }
}

std::size_t Storm::mismatched() const {
  std::size_t count = 0;
  // Zero events (never published), one (removal not seen) and three or more all count as a
  // mismatch.
  for (const auto& [product, device] : devices_) count += device.usb_events == 2 ? 0 : 1;
  return count;
}

std::string notable_lines(const std::string& log, std::size_t limit) {
  std::vector<std::string> kept;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Level words are matched with spaces on both sides; a line carrying none of them is kept.
    const bool quiet = line.find(" INFO ") != std::string::npos || line.find(" DEBUG ") != std::string::npos ||
                       line.find(" TRACE ") != std::string::npos;
    if (!quiet) kept.push_back(std::move(line));
  }
  std::string out;
  // Starts far enough in to keep only the last `limit` lines: 50 kept with a limit of 40 starts at
  // 10, and fewer than the limit starts at 0.
  for (std::size_t i = kept.size() > limit ? kept.size() - limit : 0; i < kept.size(); ++i) out += kept[i] + "\n";
  return out;
}

void show_service_log(const std::string& log) {
  fmt::print(stderr, "service warnings and errors (last 40):\n{}\n", notable_lines(log, 40));
  if (const char* path = std::getenv("DRILL_SERVICE_LOG"); path != nullptr && *path != 0) {
    // The temporary stream truncates the file and closes it at the end of the statement.
    std::ofstream(path) << log;
    fmt::print(stderr, "service log written to {}\n", path);
  }
}

int stop_service_and_finish(Report& report, test_support::Process& service, std::string_view what) {
  service.signal(SIGTERM);
  const auto status = service.wait_for_exit(std::chrono::seconds(10));
  report.add(fmt::format("service exit status after {}", what), status ? std::to_string(*status) : "still running",
             "= 0", status == 0);
  const int result = report.finish();
  if (result != 0) show_service_log(service.output());
  return result;
}

}  // namespace drill
