/*
 * Starts the ombud hub as a child process, directly or under a launcher program, over IPC in its
 * own temp folder or over TCP on loopback. The constructor fixes the transport variables in env_,
 * and start() launches with them and waits for the readiness line on stderr. It then reads the
 * push and sub URIs from that line and, for TCP, pins the ports the hub picked into env_ so that a
 * later start() binds the same ones.
 */
#include "test_support/hub.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace test_support {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReady = "Listening: pull ";

// The two endpoints of the hub's readiness line "Listening: pull <a>, pub <b>".
std::pair<std::string, std::string> bound_endpoints(const std::string& log) {
  // Assumes the readiness line is present; start() calls this only after wait_for_output has seen
  // kReady.
  const auto start = log.find(kReady) + kReady.size();
  const auto comma = log.find(", pub ", start);
  const auto end = log.find('\n', comma);
  // 6 is the length of ", pub ".
  return {log.substr(start, comma - start), log.substr(comma + 6, end - comma - 6)};
}

std::string port_of(const std::string& uri) { return uri.substr(uri.rfind(':') + 1); }

}  // namespace

const std::vector<std::string>& Hub::variables() {
  static const std::vector<std::string> names{"OMBUD_IPC_PATH", "OMBUD_USE_TCP", "OMBUD_TCP_HOST", "OMBUD_TCP_PUB_PORT",
                                              "OMBUD_TCP_PULL_PORT"};
  return names;
}

Hub::Hub(HubTransport transport, std::vector<std::string> launcher)
    : transport_(transport), launcher_(std::move(launcher)) {
  if (transport == HubTransport::Ipc) {
    env_ = {{"OMBUD_IPC_PATH", dir_.path().string()}};
  } else {
    // "*" lets ZeroMQ pick free ports; the readiness line tells which.
    env_ = {{"OMBUD_USE_TCP", "1"},
            {"OMBUD_TCP_HOST", "127.0.0.1"},
            {"OMBUD_TCP_PUB_PORT", "*"},
            {"OMBUD_TCP_PULL_PORT", "*"}};
  }
  start();
}

void Hub::start() {
  ProcessOptions options;
  // Every hub variable is removed from the inherited environment first, so only env_ decides the
  // transport.
  options.unset_env = variables();
  options.env = {{"PLUGVIGIL_LOG", "info"}, {"PLUGVIGIL_LOG_STYLE", "never"}};
  options.env.insert(env_.begin(), env_.end());
  if (launcher_.empty()) {
    process_ = std::make_unique<Process>(bin_dir() / "ombud", std::move(options));
  } else {
    // The launcher's first element is the program that runs; its other elements, then the hub's
    // path, become its arguments.
    options.args.assign(launcher_.begin() + 1, launcher_.end());
    options.args.push_back((bin_dir() / "ombud").string());
    process_ = std::make_unique<Process>(launcher_.front(), std::move(options));
  }
  if (!process_->wait_for_output(kReady, 10s)) {
    ADD_FAILURE() << "the hub did not start:\n" << process_->output();
    throw std::runtime_error("hub not ready");
  }
  std::tie(push_uri_, sub_uri_) = bound_endpoints(process_->output());
  // From now on the same ports, so that a hub started again is found where it was.
  if (transport_ == HubTransport::Tcp) {
    env_["OMBUD_TCP_PUB_PORT"] = port_of(sub_uri_);
    env_["OMBUD_TCP_PULL_PORT"] = port_of(push_uri_);
  }
}

Hub::~Hub() {
  if (process_) process_->stop();
}

}  // namespace test_support
