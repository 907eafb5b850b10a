// plugvigil-demo: the pieces of scripts/demo that a shell cannot do.
//
//   plugvigil-demo run [--interval SECONDS] -- PROGRAM [ARGS...]
//     Keeps a simulated USB tree (a mouse attached from the start), runs PROGRAM under
//     it, and every SECONDS (default 2) plugs or unplugs the next of a keyboard, a
//     serial adapter with its tty and a camera, telling each step on standard output.
//     SIGINT or SIGTERM stops PROGRAM with SIGTERM; the exit status is PROGRAM's
//     (128 + signal number when a signal ended it).
//
//   plugvigil-demo summarize [--ready-file PATH]
//     Reads what `mosquitto_sub -d -F '%r|%t|%p'` prints and writes one line per
//     message. Creates PATH once the subscription is acknowledged; ends at the
//     service's shutdown event or at the end of its input. Ignores SIGINT, so that a
//     Ctrl-C in the terminal leaves it to see the shutdown event.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "usb_sim/testbed.hpp"

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

// One step of the demo's cycle.
struct Step {
  std::string what;
  std::function<void(usb_sim::Testbed&)> act;
};

std::vector<Step> cycle() {
  const auto keyboard = usb_sim::keyboard(1, {2});
  const auto serial = usb_sim::serial_adapter(1, {3}, "ttyUSB0");
  const auto camera = usb_sim::webcam(1, {4});
  return {
      {"plugging a keyboard (046d:c31c) into 1-2", [=](auto& tb) { tb.plug(keyboard); }},
      {"plugging a serial adapter (0403:6001, /dev/ttyUSB0) into 1-3", [=](auto& tb) { tb.plug(serial); }},
      {"plugging a camera (046d:0825) into 1-4", [=](auto& tb) { tb.plug(camera); }},
      {"unplugging the keyboard", [=](auto& tb) { tb.unplug(keyboard.sysname()); }},
      {"unplugging the serial adapter", [=](auto& tb) { tb.unplug(serial.sysname()); }},
      {"unplugging the camera", [=](auto& tb) { tb.unplug(camera.sysname()); }},
  };
}

// The process's environment with `changes` applied, as posix_spawn wants it.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!changes.contains(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : changes) entries.push_back(name + "=" + value);
  return entries;
}

std::optional<pid_t> spawn(const std::vector<std::string>& command, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // The child starts with no signal blocked and default handlers, whatever this
  // process has blocked to wait for them.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    std::cerr << "plugvigil-demo: cannot start " << command[0] << ": " << std::strerror(error) << "\n";
    return std::nullopt;
  }
  return pid;
}

int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

int run(std::chrono::milliseconds interval, const std::vector<std::string>& command) {
  // Signals are taken synchronously below, between steps, never in a handler.
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int number : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&wanted, number);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);

  usb_sim::Testbed testbed;
  testbed.add(usb_sim::mouse(1, {1}));
  const auto child = spawn(command, child_environment(testbed.child_env()));
  if (!child) return 127;

  const auto steps = cycle();
  std::size_t next = 0;
  int status = 0;
  for (;;) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
    const timespec timeout{seconds.count(), std::chrono::nanoseconds(interval - seconds).count()};
    const int number = sigtimedwait(&wanted, nullptr, &timeout);
    if (number == SIGCHLD) {
      if (waitpid(*child, &status, WNOHANG) == *child) break;
      continue;
    }
    if (number == SIGINT || number == SIGTERM) {
      std::cout << "demo: stopping the service" << std::endl;
      kill(*child, SIGTERM);
      while (waitpid(*child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (number < 0 && errno != EAGAIN) continue;  // EINTR
    const auto& step = steps[next];
    std::cout << "demo: " << step.what << std::endl;
    step.act(testbed);
    next = (next + 1) % steps.size();
  }
  return exit_status(status);
}

std::string text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// "0403:6001 FTDI FT232R USB UART /dev/ttyUSB0 at 1-3"
std::string describe(const Json& record) {
  std::string line = text(record, "idVendor") + ":" + text(record, "idProduct");
  for (const char* key : {"manufacturer", "product", "devPath"}) {
    if (const auto value = text(record, key); !value.empty()) line += " " + value;
  }
  if (const auto port = record.find("port"); port != record.end() && port->is_object()) {
    line += " at " + text(*port, "portname");
  }
  return line;
}

// One line for one message, or nothing for a payload that is not what the service sends.
std::optional<std::string> summary(bool retained, const std::string& topic, const std::string& payload) {
  constexpr std::string_view kServicePrefix = "events/service/v1/";
  if (topic == "events/system/v1/devices") {
    if (payload.empty()) return "[scan]            retained scan deleted";
    const auto records = Json::parse(payload, nullptr, false);
    if (!records.is_array()) return std::nullopt;
    std::string line =
        "[scan" + std::string(retained ? ", retained" : "") + "] " + std::to_string(records.size()) + " device(s):";
    for (const auto& record : records)
      line += " " + text(record, "idVendor") + ":" + text(record, "idProduct") + " (" + text(record, "subsystem") + ")";
    return line;
  }
  const auto body = Json::parse(payload, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  if (topic.starts_with(kServicePrefix)) {
    const auto event = topic.substr(topic.rfind('/') + 1);
    return "[" + event + "] " + text(body, "svc") + " " + text(body, "ver") + " (pid " +
           (body.contains("pid") ? body["pid"].dump() : "?") + ")";
  }
  if (!body.contains("usbInfo")) return std::nullopt;
  return "[" + text(body, "type") + "] " + text(body, "subsystem") + " " + describe(body["usbInfo"]) + "  (#" +
         body.value("seqNum", Json()).dump() + ", " + topic + ")";
}

int summarize(const std::optional<std::string>& ready_file) {
  std::signal(SIGINT, SIG_IGN);
  for (std::string line; std::getline(std::cin, line);) {
    if (ready_file && line.find("received SUBACK") != std::string::npos) std::ofstream{*ready_file};
    // "<retained>|<topic>|<payload>"; mosquitto_sub's debug lines do not start so.
    if (line.size() < 2 || (line[0] != '0' && line[0] != '1') || line[1] != '|') continue;
    const auto bar = line.find('|', 2);
    if (bar == std::string::npos) continue;
    const auto topic = line.substr(2, bar - 2);
    if (const auto out = summary(line[0] == '1', topic, line.substr(bar + 1))) std::cout << *out << std::endl;
    if (topic.starts_with("events/service/v1/") && topic.ends_with("/shutdown")) break;
  }
  return 0;
}

int usage() {
  std::cerr << "usage: plugvigil-demo run [--interval SECONDS] -- PROGRAM [ARGS...]\n"
               "       plugvigil-demo summarize [--ready-file PATH]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "summarize") {
    if (args.size() == 3 && args[1] == "--ready-file") return summarize(args[2]);
    return args.size() == 1 ? summarize(std::nullopt) : usage();
  }
  if (args[0] != "run") return usage();
  auto interval = std::chrono::milliseconds(2000);
  std::size_t i = 1;
  if (i + 1 < args.size() && args[i] == "--interval") {
    const double seconds = std::strtod(args[i + 1].c_str(), nullptr);
    if (!(seconds > 0.0)) return usage();
    interval = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    i += 2;
  }
  if (i >= args.size() || args[i] != "--") return usage();
  const std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (command.empty()) return usage();
  return run(interval, command);
}
