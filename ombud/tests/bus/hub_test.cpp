// The stand-in hub as a child process: what goes into its pull endpoint comes out of
// its pub endpoint unchanged.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "test_support/frames.hpp"
#include "test_support/hub.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Hub;
using test_support::HubTransport;

struct Peers {
  explicit Peers(const Hub& hub) {
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect(hub.sub_uri());
    push.set(zmq::sockopt::linger, 0);
    push.connect(hub.push_uri());
  }

  void push_frames(const std::vector<std::string>& frames) { test_support::send_frames(push, frames); }

  // The next whole message, or nothing within the time-out.
  std::vector<std::string> receive(std::chrono::milliseconds timeout = 5s) {
    sub.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    return test_support::receive_frames(sub);
  }

  // A subscription takes effect at the hub a moment after connecting: probe until one
  // probe comes back, then drain the probes still in flight.
  void wait_until_connected() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      push_frames({"probe"});
      if (!receive(100ms).empty()) break;
    }
    while (!receive(50ms).empty()) {
    }
  }

  zmq::context_t context;
  zmq::socket_t sub{context, zmq::socket_type::sub};
  zmq::socket_t push{context, zmq::socket_type::push};
};

class HubForwarding : public testing::TestWithParam<HubTransport> {};

TEST_P(HubForwarding, RepublishesEveryMultipartMessageUnchanged) {
  Hub hub(GetParam());
  Peers peers(hub);
  peers.wait_until_connected();
  const std::vector<std::vector<std::string>> messages = {
      {"a/b", "payload", R"({"timestamp":1.5,"content-type":"application/json"})"},
      {"one frame"},
      {"", ""},
      {"t", std::string("\0\xff", 2), "x", "fourth"},
  };
  for (const auto& frames : messages) peers.push_frames(frames);
  for (const auto& frames : messages) EXPECT_EQ(peers.receive(), frames);
  EXPECT_EQ(hub.stop(), 0);
}

// Peers that stay connected through a killed hub find it again when it is started on
// the same endpoints.
TEST_P(HubForwarding, StartedAgainAfterAKillServesItsPeersWhereItWas) {
  Hub hub(GetParam());
  const auto push_uri = hub.push_uri();
  const auto sub_uri = hub.sub_uri();
  Peers peers(hub);
  peers.wait_until_connected();
  hub.process().signal(SIGKILL);
  EXPECT_EQ(hub.process().wait_for_exit(10s), 128 + SIGKILL);
  hub.start();
  EXPECT_EQ(hub.push_uri(), push_uri);
  EXPECT_EQ(hub.sub_uri(), sub_uri);
  peers.wait_until_connected();
  peers.push_frames({"after", "the restart"});
  EXPECT_EQ(peers.receive(), (std::vector<std::string>{"after", "the restart"}));
}

INSTANTIATE_TEST_SUITE_P(Transports, HubForwarding, testing::Values(HubTransport::Ipc, HubTransport::Tcp),
                         [](const auto& param) { return test_support::transport_name(param.param); });

TEST(Hub, StopsOnSigintAndSigtermRemovingItsSocketFiles) {
  for (int signal : {SIGINT, SIGTERM}) {
    Hub hub;
    const auto dir = hub.env().at("OMBUD_IPC_PATH");
    EXPECT_TRUE(std::filesystem::exists(dir + "/ombud-pull.sock"));
    hub.process().signal(signal);
    EXPECT_EQ(hub.process().wait_for_exit(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/ombud-pull.sock"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/ombud-pub.sock"));
  }
}

TEST(Hub, ReplacesStaleSocketFilesButNotThoseOfALiveHub) {
  Hub first;
  const auto dir = first.env().at("OMBUD_IPC_PATH");
  test_support::ProcessOptions options;
  options.unset_env = Hub::variables();
  options.env = {{"OMBUD_IPC_PATH", dir}, {"PLUGVIGIL_LOG_STYLE", "never"}};

  // While the first hub serves the files, a second one cannot take them over.
  const auto rival = test_support::run(test_support::bin_dir() / "ombud", options, 10s);
  EXPECT_EQ(rival.status, 1) << rival.err;
  EXPECT_TRUE(std::filesystem::exists(dir + "/ombud-pull.sock"));

  // A hub killed outright leaves its files behind; the next one replaces them.
  first.process().signal(SIGKILL);
  first.process().wait_for_exit(10s);
  ASSERT_TRUE(std::filesystem::exists(dir + "/ombud-pull.sock"));
  test_support::Process next(test_support::bin_dir() / "ombud", options);
  EXPECT_TRUE(next.wait_for_output("Listening: pull ipc://" + dir + "/ombud-pull.sock", 10s)) << next.output();
  EXPECT_NE(next.output().find("Removed stale socket file"), std::string::npos);
  EXPECT_EQ(next.stop(), 0);
}

}  // namespace
