// A whole-system scan (the record of every device, subsystem and serial node included)
// of a simulated tree of 30 devices, beside `lsusb -v` on the same tree; the stages of
// one arrival's description; and the cost of loading the USB ID database.
//
//   build/bench/usb_scan_bench --benchmark_repetitions=5
// Compare WholeSystemScanFreshContext (which pays libusb's start like a new process
// does) with LsusbVerbose: the ratio is scan time / lsusb time; the repetitions show
// the spread. The Arrival* benchmarks take one keyboard and one serial adapter through
// what the monitor does for an arrival: the record (strings from the kernel's copy, or
// through libusb as before), the subsystem set and the serial node lookup below the
// device, beside the lookup over every serial port of the system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libusb.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "usb_info/usb_ids.hpp"
#include "usb_info/usb_info.hpp"
#include "usb_info/usb_subsystem.hpp"
#include "usb_sim/testbed.hpp"

extern char** environ;

namespace {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// One load kept alive: what the process pays in resident memory (measured on the
// first run only; later runs would reuse the heap).
void UsbIdsResident(benchmark::State& state) {
  static const long before = resident_kib();
  static const auto ids = usb_info::UsbIds::load("/usr/share/misc/usb.ids");
  static const long after = resident_kib();
  for (auto _ : state) benchmark::DoNotOptimize(ids->product(0x0403, 0x6001));
  state.counters["rss_delta_KiB"] = static_cast<double>(after - before);
}
BENCHMARK(UsbIdsResident);

void UsbIdsLoad(benchmark::State& state) {
  std::size_t bytes = 0;
  std::size_t products = 0;
  for (auto _ : state) {
    auto ids = usb_info::UsbIds::load("/usr/share/misc/usb.ids");
    bytes = ids ? ids->memory_bytes() : 0;
    products = ids ? ids->product_count() : 0;
    benchmark::DoNotOptimize(ids);
  }
  state.counters["held_KiB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["products"] = static_cast<double>(products);
}
BENCHMARK(UsbIdsLoad)->Unit(benchmark::kMillisecond);

// Two buses (root hubs), four hubs and 24 devices: 30 in all.
void build_tree(usb_sim::Testbed& t) {
  t.add(usb_sim::hub(1, {1}));
  t.add(usb_sim::hub(1, {2}));
  t.add(usb_sim::hub(2, {1}));
  t.add(usb_sim::hub(2, {1, 4}));
  for (std::uint8_t port = 1; port <= 4; ++port) {
    t.add(usb_sim::serial_adapter(1, {1, port}, "ttyUSB" + std::to_string(port - 1)));
  }
  t.add(usb_sim::serial_adapter(1, {1, 5}, std::nullopt));
  t.add(usb_sim::cdc_acm(1, {2, 1}, "ttyACM0"));
  t.add(usb_sim::cdc_acm(1, {2, 2}, "ttyACM1"));
  t.add(usb_sim::cdc_acm(1, {2, 3}, std::nullopt));
  for (std::uint8_t port = 4; port <= 6; ++port) t.add(usb_sim::keyboard(1, {2, port}));
  t.add(usb_sim::mouse(1, {3}));
  t.add(usb_sim::webcam(1, {4}));
  t.add(usb_sim::mass_storage(1, {5}));
  t.add(usb_sim::keyboard(2, {1, 1}));
  t.add(usb_sim::keyboard(2, {1, 2}));
  t.add(usb_sim::mouse(2, {1, 3}));
  t.add(usb_sim::webcam(2, {1, 4, 1}));
  t.add(usb_sim::mass_storage(2, {1, 4, 2}));
  t.add(usb_sim::mass_storage(2, {1, 4, 3}));
  t.add(usb_sim::serial_adapter(2, {1, 4, 4}, "ttyUSB4"));
  t.add(usb_sim::cdc_acm(2, {2}, "ttyACM2"));
  // (No unopenable device: every failed open costs one of umockdev's 50 slots per process.)
  t.add(usb_sim::mass_storage(2, {3}));
  t.add(usb_sim::mouse(2, {4}));
}

usb_sim::Testbed& tree() {
  static usb_sim::Testbed testbed;
  static const bool built = (build_tree(testbed), true);
  (void)built;
  return testbed;
}

std::size_t scan(libusb_context* context) {
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  std::size_t bytes = 0;
  for (ssize_t i = 0; i < count; ++i) {
    const usb_info::UsbInfo info = usb_info::UsbInfo::from_specific(devices[i]);
    bytes += info.manufacturer.size() + info.subsystem.size();
  }
  libusb_free_device_list(devices, 1);
  return bytes;
}

ssize_t device_count(libusb_context* context) {
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  libusb_free_device_list(devices, 1);
  return count;
}

void WholeSystemScan(benchmark::State& state) {
  tree();
  libusb_context* context = nullptr;
  libusb_init(&context);
  for (auto _ : state) benchmark::DoNotOptimize(scan(context));
  state.counters["devices"] = static_cast<double>(device_count(context));
  libusb_exit(context);
}
BENCHMARK(WholeSystemScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void WholeSystemScanFreshContext(benchmark::State& state) {
  tree();
  for (auto _ : state) {
    libusb_context* context = nullptr;
    libusb_init(&context);
    benchmark::DoNotOptimize(scan(context));
    libusb_exit(context);
  }
}
BENCHMARK(WholeSystemScanFreshContext)->Unit(benchmark::kMillisecond)->UseRealTime();

// The device at `sysname` ("1-2.4") in a list of `context`; null when not listed.
libusb_device* find_device(libusb_device** devices, ssize_t count, const std::string& sysname) {
  for (ssize_t i = 0; i < count; ++i) {
    std::uint8_t ports[7];
    const int depth = libusb_get_port_numbers(devices[i], ports, 7);
    std::string name = std::to_string(libusb_get_bus_number(devices[i]));
    for (int at = 0; at < depth; ++at) name += (at == 0 ? "-" : ".") + std::to_string(ports[at]);
    if (name == sysname) return devices[i];
  }
  return nullptr;
}

// Runs `step` on the device at `sysname` of the simulated tree.
template <typename Step>
void on_device(benchmark::State& state, const std::string& sysname, Step step) {
  tree();
  libusb_context* context = nullptr;
  libusb_init(&context);
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  if (libusb_device* device = find_device(devices, count, sysname)) {
    for (auto _ : state) step(device);
  } else {
    state.SkipWithError("device not in the simulated tree");
  }
  libusb_free_device_list(devices, 1);
  libusb_exit(context);
}

constexpr const char* kKeyboard = "1-2.4";
constexpr const char* kAdapter = "1-1.1";

void ArrivalRecordFromKernel(benchmark::State& state) {
  on_device(state, kKeyboard, [](libusb_device* device) { benchmark::DoNotOptimize(usb_info::UsbInfo::from(device)); });
}
BENCHMARK(ArrivalRecordFromKernel)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ArrivalRecordThroughLibusb(benchmark::State& state) {
  on_device(state, kKeyboard, [&state](libusb_device* device) {
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return state.SkipWithError("cannot open");
    benchmark::DoNotOptimize(usb_info::UsbInfo::from(handle));
    libusb_close(handle);
  });
}
BENCHMARK(ArrivalRecordThroughLibusb)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ArrivalSubsystems(benchmark::State& state) {
  on_device(state, kKeyboard,
            [](libusb_device* device) { benchmark::DoNotOptimize(usb_info::device_subsystems(device)); });
}
BENCHMARK(ArrivalSubsystems)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ArrivalSerialAdapterSpecific(benchmark::State& state) {
  on_device(state, kAdapter,
            [](libusb_device* device) { benchmark::DoNotOptimize(usb_info::UsbInfo::from_specific(device)); });
}
BENCHMARK(ArrivalSerialAdapterSpecific)->Unit(benchmark::kMicrosecond)->UseRealTime();

void SerialLookupBelowTheDevice(benchmark::State& state) {
  tree();
  for (auto _ : state) benchmark::DoNotOptimize(usb_info::find_serial_port_name_at(kAdapter, 0x0403, 0x6001));
}
BENCHMARK(SerialLookupBelowTheDevice)->Unit(benchmark::kMicrosecond)->UseRealTime();

void SerialLookupOverEveryPort(benchmark::State& state) {
  tree();
  for (auto _ : state) benchmark::DoNotOptimize(usb_info::find_serial_port_name(0x2341, 0x0043));
}
BENCHMARK(SerialLookupOverEveryPort)->Unit(benchmark::kMicrosecond)->UseRealTime();

// `lsusb -v` as a child process that sees the same tree, output discarded.
void LsusbVerbose(benchmark::State& state) {
  std::vector<std::string> variables;
  const auto overrides = tree().child_env();
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    if (!overrides.contains(variable.substr(0, variable.find('=')))) variables.push_back(variable);
  }
  for (const auto& [name, value] : overrides) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char program[] = "/usr/bin/lsusb";
  char verbose[] = "-v";
  char* argv[] = {program, verbose, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()) != 0) {
      state.SkipWithError("cannot start lsusb");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) state.SkipWithError("lsusb failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(LsusbVerbose)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
