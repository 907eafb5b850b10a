#include "ombud/endpoints.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/env.hpp"
#include "test_support/hub.hpp"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Every OMBUD_* variable unset, then `changes` applied.
Env only(const Env& changes) {
  Env env;
  for (const auto& name : test_support::Hub::variables()) env[name] = std::nullopt;
  for (const auto& [name, value] : changes) env[name] = value;
  return env;
}

std::string default_directory() { return std::filesystem::exists("/run/velna") ? "/run/velna" : "/tmp"; }

TEST(Endpoints, FollowEveryEnvironmentRule) {
  const auto dir = default_directory();
  struct Case {
    const char* name;
    Env env;
    std::string sub;
    std::string push;
  };
  const Case cases[] = {
      {"defaults", only({}), "ipc://" + dir + "/ombud-pub.sock", "ipc://" + dir + "/ombud-pull.sock"},
      {"ipc path used verbatim, existing or not", only({{"OMBUD_IPC_PATH", "/var/x"}}), "ipc:///var/x/ombud-pub.sock",
       "ipc:///var/x/ombud-pull.sock"},
      {"use tcp set to 0", only({{"OMBUD_USE_TCP", "0"}}), "tcp://127.0.0.1:5000", "tcp://127.0.0.1:5001"},
      {"use tcp set to false", only({{"OMBUD_USE_TCP", "false"}}), "tcp://127.0.0.1:5000", "tcp://127.0.0.1:5001"},
      {"use tcp set to empty", only({{"OMBUD_USE_TCP", ""}}), "tcp://127.0.0.1:5000", "tcp://127.0.0.1:5001"},
      {"host * is loopback", only({{"OMBUD_USE_TCP", ""}, {"OMBUD_TCP_HOST", "*"}}), "tcp://127.0.0.1:5000",
       "tcp://127.0.0.1:5001"},
      {"host ** is verbatim", only({{"OMBUD_USE_TCP", ""}, {"OMBUD_TCP_HOST", "**"}}), "tcp://**:5000",
       "tcp://**:5001"},
      {"host and ports",
       only({{"OMBUD_USE_TCP", ""},
             {"OMBUD_TCP_HOST", "bus.local"},
             {"OMBUD_TCP_PUB_PORT", "7000"},
             {"OMBUD_TCP_PULL_PORT", "7001"}}),
       "tcp://bus.local:7000", "tcp://bus.local:7001"},
      {"ports are not parsed", only({{"OMBUD_USE_TCP", ""}, {"OMBUD_TCP_PUB_PORT", "abc"}}), "tcp://127.0.0.1:abc",
       "tcp://127.0.0.1:5001"},
      {"tcp variables alone keep ipc", only({{"OMBUD_TCP_HOST", "h"}, {"OMBUD_IPC_PATH", "/d"}}),
       "ipc:///d/ombud-pub.sock", "ipc:///d/ombud-pull.sock"},
      {"invalid UTF-8 counts as unset", only({{"OMBUD_IPC_PATH", "/x\xff"}, {"OMBUD_USE_TCP", "\xc3"}}),
       "ipc://" + dir + "/ombud-pub.sock", "ipc://" + dir + "/ombud-pull.sock"},
      {"invalid UTF-8 host counts as unset", only({{"OMBUD_USE_TCP", ""}, {"OMBUD_TCP_HOST", "h\xff"}}),
       "tcp://127.0.0.1:5000", "tcp://127.0.0.1:5001"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env(c.env);
    EXPECT_EQ(ombud::sub_socket_uri(), c.sub) << c.name;
    EXPECT_EQ(ombud::push_socket_uri(), c.push) << c.name;
  }
}

TEST(Endpoints, NamedFunctionsIgnoreTheTransportSwitch) {
  test_support::ScopedEnv env(only({{"OMBUD_USE_TCP", ""}, {"OMBUD_IPC_PATH", "/d"}, {"OMBUD_TCP_HOST", "h"}}));
  EXPECT_EQ(ombud::ipc_pub_socket_uri(), "ipc:///d/ombud-pub.sock");
  EXPECT_EQ(ombud::ipc_pull_socket_uri(), "ipc:///d/ombud-pull.sock");
  EXPECT_EQ(ombud::tcp_sub_socket_uri(), "tcp://h:5000");
  EXPECT_EQ(ombud::tcp_push_socket_uri(), "tcp://h:5001");
}

TEST(Endpoints, ReadTheEnvironmentOnEveryCall) {
  test_support::ScopedEnv env(only({{"OMBUD_IPC_PATH", "/first"}}));
  EXPECT_EQ(ombud::sub_socket_uri(), "ipc:///first/ombud-pub.sock");
  test_support::ScopedEnv changed(only({{"OMBUD_IPC_PATH", "/second"}}));
  EXPECT_EQ(ombud::sub_socket_uri(), "ipc:///second/ombud-pub.sock");
}

}  // namespace
