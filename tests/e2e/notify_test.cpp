// What the service tells systemd, read from a notify socket of the test's own (a unix
// datagram socket that NOTIFY_SOCKET names, as systemd sets it for a Type=notify unit)
// while the real service runs against mosquitto, the hub and simulated USB.
#include "service_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace e2e {
namespace {

// Most checks compare whole datagrams exactly, while kReady is matched as a prefix or substring
// because it shares a datagram with the status.
constexpr std::string_view kReady = "READY=1";
constexpr std::string_view kPing = "WATCHDOG=1";
constexpr std::string_view kStopping = "STOPPING=1\nSTATUS=Shutting down";
constexpr std::string_view kStuck = "STATUS=Stuck: work pending in the loop, watchdog pings withheld";
// WatchdogSec=1s: a ping every 500 ms, and work pending for 500 ms counts as stuck.
constexpr std::string_view kWatchdogUsec = "1000000";

// systemd's end of the notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& dir) : path_(dir / "notify.sock") {
    // A datagram socket keeps each message sent to it as one entry in received_. CLOEXEC closes
    // the descriptor in any exec'd child.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = path_.string();
    // sun_path must hold the path and its terminating NUL. This also rejects a failed socket().
    if (fd_ < 0 || text.size() >= sizeof(address.sun_path)) throw std::runtime_error("no notify socket");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind the notify socket");
    }
  }
  ~NotifySocket() { ::close(fd_); }
  // Copies are deleted because a copy would close the same descriptor a second time.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const std::vector<std::string>& received() const { return received_; }

  // Reads messages until `done` holds for all received so far, at most `limit`.
  bool read_until(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate is checked before each read, so one that already holds returns true without
    // reading.
    while (!done(received_)) {
      // The time left is recomputed on each pass, so the whole call is bounded by limit, not each
      // read. Truncation turns 0.9 ms into 0 ms, which ends the loop.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !read_one(left)) return done(received_);
    }
    return true;
  }
  // Reads for `span` whatever comes.
  void read_for(std::chrono::milliseconds span) {
    // The predicate never holds, so this collects everything sent until span runs out.
    read_until([](const auto&) { return false; }, span);
  }

 private:
  bool read_one(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error; either one ends the read. The limits used (20 s
    // at most) fit an int of milliseconds.
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    // A datagram longer than the buffer is cut to 4096 bytes by recv.
    char buffer[4096];
    const auto size = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (size < 0) return false;
    received_.emplace_back(buffer, static_cast<std::size_t>(size));
    return true;
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

std::size_t count_of(const std::vector<std::string>& messages, std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count(messages, text));
}

// The predicate needs at least count exact copies of text.
auto has(std::string_view text, std::size_t count = 1) {
  return [text, count](const std::vector<std::string>& messages) { return count_of(messages, text) >= count; };
}

// Some message contains `text`.
auto mentions(std::string_view text) {
  // A substring match finds a status whether it arrives alone or after READY=1 in the same
  // datagram.
  return [text](const std::vector<std::string>& messages) {
    return std::ranges::any_of(messages, [&](const auto& message) { return message.find(text) != std::string::npos; });
  };
}

std::size_t index_of(const std::vector<std::string>& messages, std::string_view prefix) {
  const auto found = std::ranges::find_if(messages, [&](const auto& message) { return message.starts_with(prefix); });
  // Returns messages.size() when nothing matches, so 0 means the very first message starts with
  // prefix.
  return static_cast<std::size_t>(found - messages.begin());
}

std::string joined(const std::vector<std::string>& messages) {
  std::string text;
  // Brackets keep multi-line messages distinguishable in failure output.
  for (const auto& message : messages) text += "[" + message + "] ";
  return text;
}

test_support::ProcessOptions notified(const ServiceEnv& env, const NotifySocket& notify,
                                      std::vector<std::string> args) {
  auto options = env.options(std::move(args));
  options.env["NOTIFY_SOCKET"] = notify.path().string();
  // WATCHDOG_USEC turns on the service's ping thread; the value is given in microseconds.
  options.env["WATCHDOG_USEC"] = std::string(kWatchdogUsec);
  return options;
}

std::unique_ptr<test_support::Process> start_notified(const ServiceEnv& env, const NotifySocket& notify) {
  return std::make_unique<test_support::Process>(test_support::bin_dir() / "plugvigil",
                                                 notified(env, notify, {"--uri", env.broker.uri()}));
}

TEST(Notify, ReadyThenPingsAndStatusChangesThenStopping) {
  ServiceEnv env;
  env.testbed.add(usb_sim::keyboard(1, {1}));
  NotifySocket notify(env.dir.path());
  auto service = start_notified(env, notify);

  // The count may still be rising when READY goes out: the monitor reads the devices
  // already attached while the adapter starts.
  const std::string two = "STATUS=Serving mqtt, ombu; 2 USB devices attached";
  // A plain exact match would miss the two-device status if it came inside the READY datagram.
  ASSERT_TRUE(notify.read_until(mentions(two))) << joined(notify.received()) << service->output();
  ASSERT_TRUE(notify.read_until(has(kPing, 2))) << joined(notify.received());
  const auto plugged = env.testbed.plug(usb_sim::mouse(1, {2}));
  ASSERT_TRUE(notify.read_until(has("STATUS=Serving mqtt, ombu; 3 USB devices attached"))) << joined(notify.received());
  const auto at_three = notify.received().size();
  env.testbed.unplug(plugged);
  // The search starts at at_three so that the earlier two-device status does not satisfy the wait.
  ASSERT_TRUE(notify.read_until([&](const auto& seen) {
    return std::find(seen.begin() + static_cast<std::ptrdiff_t>(at_three), seen.end(), two) != seen.end();
  })) << joined(notify.received());

  service->signal(SIGTERM);
  ASSERT_TRUE(notify.read_until(has(kStopping))) << joined(notify.received());
  EXPECT_EQ(service->wait_for_exit(20s), 0) << service->output();
  // Reading on after the exit catches anything sent late.
  notify.read_for(200ms);

  const auto& seen = notify.received();
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen.front(), StartsWith("READY=1\nSTATUS=Serving mqtt, ombu; ")) << joined(seen);
  EXPECT_EQ(count_of(seen, kStopping), 1U);
  EXPECT_EQ(seen.back(), kStopping) << "nothing after STOPPING: " << joined(seen);
  EXPECT_EQ(index_of(seen, kReady), 0U) << "nothing before READY";
}

TEST(Notify, NoReadyWhenStartUpFails) {
  ServiceEnv env;
  NotifySocket notify(env.dir.path());
  // A free port with no listener, so the broker connection fails at start-up.
  const auto dead_broker = "tcp://127.0.0.1:" + std::to_string(test_support::free_port());
  const auto result =
      test_support::run(test_support::bin_dir() / "plugvigil", notified(env, notify, {"--uri", dead_broker}), 30s);
  EXPECT_EQ(result.status, 1) << result.err;
  notify.read_for(200ms);
  // Substring checks, since READY or a ping could share a datagram with a status.
  for (const auto& message : notify.received()) EXPECT_THAT(message, Not(HasSubstr(kReady)));
  for (const auto& message : notify.received()) EXPECT_THAT(message, Not(HasSubstr(kPing)));
}

// A broker that stops acknowledging (its process stopped) holds the service's events
// in the publish window: the loop has work that never ends, so the pings stop, and
// systemd would restart the service. They resume when the broker does.
TEST(Notify, PingsStopWhileTheBrokerHoldsAPublishAndResumeAfter) {
  ServiceEnv env;
  NotifySocket notify(env.dir.path());
  auto service = start_notified(env, notify);
  ASSERT_TRUE(notify.read_until(has(kPing))) << joined(notify.received()) << service->output();

  const auto broker = env.broker.process().pid();
  ASSERT_EQ(::kill(broker, SIGSTOP), 0);
  // Resume's destructor resumes the broker even when an ASSERT returns early, so a failing test
  // never leaves it stopped.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{broker};
  // The keyboard's events have to be published, and that work stalls behind the stopped broker.
  env.testbed.plug(usb_sim::keyboard(1, {1}));
  ASSERT_TRUE(notify.read_until(has(kStuck))) << joined(notify.received()) << service->output();
  const auto at_stuck = notify.received().size();
  const auto pings = count_of(notify.received(), kPing);
  notify.read_for(2s);  // four intervals
  // Comparing the total size checks that no message at all arrived, not only that no ping did.
  EXPECT_EQ(notify.received().size(), at_stuck) << "no ping while the broker holds: " << joined(notify.received());

  ::kill(broker, SIGCONT);
  // One more ping than were counted before the stall shows that pinging has resumed.
  ASSERT_TRUE(notify.read_until(has(kPing, pings + 1))) << joined(notify.received());
  EXPECT_THAT(service->output(), HasSubstr("WARN plugvigil::notify: The adapter's loop has had work pending for "));
  EXPECT_THAT(service->output(), HasSubstr("INFO plugvigil::notify: The adapter's loop moves again"));

  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_for_exit(20s), 0) << service->output();
}

}  // namespace
}  // namespace e2e
