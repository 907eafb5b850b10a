/*
 * Checks how the ombud endpoint functions turn environment variables into socket URIs: the IPC
 * directory chosen under a given filesystem root, the sub and push URIs for a table of variable
 * settings, the machine-dependent default, the named IPC and TCP functions, and re-reading on each
 * call. Each case builds its environment with `only`, which first unsets every hub variable so the
 * caller's own environment cannot leak into the expected results.
 */
#include "ombud/endpoints.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ipc_directory.hpp"
#include "test_support/env.hpp"
#include "test_support/hub.hpp"
#include "test_support/process.hpp"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Every OMBUD_* variable unset, then `changes` applied.
Env only(const Env& changes) {
  // Unset variables are stored as nullopt, and entries in `changes` overwrite them. For example,
  // only({{"OMBUD_USE_TCP", ""}}) sets that one variable to empty and leaves every other name in
  // Hub::variables() absent.
  Env env;
  for (const auto& name : test_support::Hub::variables()) env[name] = std::nullopt;
  for (const auto& [name, value] : changes) env[name] = value;
  return env;
}

// The only two sub URIs the default can produce; which one appears depends on whether /run/velna
// exists on the machine running the test.
constexpr std::string_view kSystemSub = "ipc:///run/velna/ombud-pub.sock";
constexpr std::string_view kTmpSub = "ipc:///tmp/ombud-pub.sock";

// The cases show three rules. Any entry at run/velna, even a plain file, selects it. The variable
// is returned verbatim, including a relative path with a trailing slash. A value that is not valid
// UTF-8 behaves as if the variable were unset.
TEST(Endpoints, IpcDirectoryIsTheVariableElseRunVelnaWhenItExistsElseTmp) {
  enum class RunVelna { Absent, Directory, File };
  struct Case {
    const char* name;
    Env env;
    RunVelna run_velna;
    std::string directory;
  };
  const Case cases[] = {
      {"nothing set, no run/velna", only({}), RunVelna::Absent, "/tmp"},
      {"nothing set, run/velna a directory", only({}), RunVelna::Directory, "/run/velna"},
      {"nothing set, run/velna any other entry", only({}), RunVelna::File, "/run/velna"},
      {"variable wins over run/velna", only({{"OMBUD_IPC_PATH", "/var/x"}}), RunVelna::Directory, "/var/x"},
      {"variable used verbatim", only({{"OMBUD_IPC_PATH", "rel/dir/"}}), RunVelna::Absent, "rel/dir/"},
      {"invalid UTF-8 counts as unset", only({{"OMBUD_IPC_PATH", "/x\xff"}}), RunVelna::Directory, "/run/velna"},
      {"invalid UTF-8 counts as unset, no run/velna", only({{"OMBUD_IPC_PATH", "/x\xff"}}), RunVelna::Absent, "/tmp"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh root, so run/velna exists only when that case creates it.
    test_support::TempDir root;
    if (c.run_velna == RunVelna::Directory) std::filesystem::create_directories(root.path() / "run" / "velna");
    // Writes an empty file instead of a directory, which is the "any other entry" case.
    if (c.run_velna == RunVelna::File) (void)root.write("run/velna", "");
    test_support::ScopedEnv env(c.env);
    // The expected result is the absolute "/run/velna", not a path under the root, so the root
    // only decides whether the entry exists.
    EXPECT_EQ(ombud::detail::ipc_directory(root.path()), c.directory) << c.name;
  }
}

TEST(Endpoints, FollowEveryEnvironmentRule) {
  struct Case {
    const char* name;
    Env env;
    std::string sub;
    std::string push;
  };
  const Case cases[] = {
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
      {"invalid UTF-8 switch counts as unset", only({{"OMBUD_IPC_PATH", "/d"}, {"OMBUD_USE_TCP", "\xc3"}}),
       "ipc:///d/ombud-pub.sock", "ipc:///d/ombud-pull.sock"},
      {"invalid UTF-8 host counts as unset", only({{"OMBUD_USE_TCP", ""}, {"OMBUD_TCP_HOST", "h\xff"}}),
       "tcp://127.0.0.1:5000", "tcp://127.0.0.1:5001"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env(c.env);
    EXPECT_EQ(ombud::sub_socket_uri(), c.sub) << c.name;
    EXPECT_EQ(ombud::push_socket_uri(), c.push) << c.name;
  }
}

// Under a bare environment the test accepts either default, but push must come from the same
// directory that sub used.
TEST(Endpoints, WithNothingSetTheMachineDecidesBetweenTheTwoDefaults) {
  test_support::ScopedEnv env(only({}));
  const auto sub = ombud::sub_socket_uri();
  EXPECT_TRUE(sub == kSystemSub || sub == kTmpSub) << sub;
  EXPECT_EQ(ombud::push_socket_uri(),
            sub == kSystemSub ? "ipc:///run/velna/ombud-pull.sock" : "ipc:///tmp/ombud-pull.sock");
}

// The switch is on, yet the IPC functions still read OMBUD_IPC_PATH and the TCP ones still read
// the host, so each named function builds its URI from its own variables.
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
  // The second environment is applied while the first is still held. The changed result shows that
  // the URI is recomputed instead of cached.
  test_support::ScopedEnv changed(only({{"OMBUD_IPC_PATH", "/second"}}));
  EXPECT_EQ(ombud::sub_socket_uri(), "ipc:///second/ombud-pub.sock");
}

}  // namespace
