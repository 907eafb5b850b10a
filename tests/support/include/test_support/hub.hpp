#pragma once
// The stand-in local-bus hub (build/bin/ombud) as a test fixture: started on ipc sockets
// in a fresh temp folder or on free loopback tcp ports, ready when constructed, stopped
// by PID when destroyed.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace test_support {

enum class HubTransport { Ipc, Tcp };

// "Ipc" or "Tcp", for the names of parameterised tests.
[[nodiscard]] inline std::string transport_name(HubTransport transport) {
  return transport == HubTransport::Ipc ? "Ipc" : "Tcp";
}

class Hub {
 public:
  // Starts the hub and waits (bounded) until it listens; fails the test otherwise.
  // `launcher`, when given, is a program and its arguments that run the hub (the hub's
  // path follows them), e.g. a sandbox.
  explicit Hub(HubTransport transport = HubTransport::Ipc, std::vector<std::string> launcher = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Where participants push (the hub's pull endpoint) and subscribe (its pub endpoint).
  [[nodiscard]] const std::string& push_uri() const { return push_uri_; }
  [[nodiscard]] const std::string& sub_uri() const { return sub_uri_; }
  // The OMBUD_* variables that make the endpoint functions name this hub.
  [[nodiscard]] const std::map<std::string, std::string>& env() const { return env_; }
  // The OMBUD_* variables to remove from a child's environment before applying env().
  [[nodiscard]] static const std::vector<std::string>& variables();

  [[nodiscard]] Process& process() { return *process_; }
  // SIGTERM and wait; the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) { return process_->stop(grace); }
  // Starts the hub again after a stop (or a kill) on the same endpoints and waits
  // (bounded) until it listens.
  void start();

 private:
  TempDir dir_;
  HubTransport transport_;
  std::vector<std::string> launcher_;
  std::map<std::string, std::string> env_;
  std::string push_uri_;
  std::string sub_uri_;
  std::unique_ptr<Process> process_;
};

}  // namespace test_support
