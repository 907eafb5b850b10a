// What the service tells systemd, driven by hand through the loop's progress record:
// the order of the messages, the status text and when it changes, and pings withheld
// while work is stuck. The real sd_notify path is tested end to end (tests/e2e).
#include "plugvigil/notify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plugvigil::notify {
namespace {

using namespace std::chrono_literals;
using corvane::LoopProgress;
using Stage = LoopProgress::Stage;
using ::testing::ElementsAre;

constexpr auto kInterval = std::chrono::microseconds(20ms);
constexpr std::string_view kPing = "WATCHDOG=1";

// The messages a notifier sent, in order.
class Recorder {
 public:
  Notifier::Send send() {
    return [this](const std::string& message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
      changed_.notify_all();
    };
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits at most 10 s until `count` messages equal to `text` have come after the
  // first `from`.
  bool wait_for(std::string_view text, std::size_t count = 1, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      const auto begin = messages_.begin() + static_cast<std::ptrdiff_t>(std::min(from, messages_.size()));
      return static_cast<std::size_t>(std::count(begin, messages_.end(), text)) >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

std::vector<std::string> without_pings(std::vector<std::string> messages) {
  std::erase(messages, std::string(kPing));
  return messages;
}

TEST(Notifier, ReadyWithStatusThenPingsAndStatusChangesThenStoppingAndNothingAfter) {
  Recorder recorder;
  auto notifier = Notifier::create(recorder.send(), kInterval, {"mqtt", "ombu"});
  notifier->devices_attached(1);
  EXPECT_TRUE(recorder.messages().empty()) << "nothing before the loop serves";

  notifier->progress()->enter(Stage::Serving);
  ASSERT_TRUE(recorder.wait_for(kPing, 2));
  notifier->devices_attached(3);
  notifier->devices_attached(3);
  notifier->devices_attached(1);
  notifier->progress()->enter(Stage::Ended);
  const auto sent = recorder.messages();

  notifier->stopping();  // the signal's call after the loop's: said once
  notifier->devices_attached(4);
  EXPECT_EQ(recorder.messages(), sent) << "nothing after STOPPING, and the ping thread has ended";
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "READY=1\nSTATUS=Serving mqtt, ombu; 1 USB device attached");
  EXPECT_THAT(without_pings(sent),
              ElementsAre(sent.front(), "STATUS=Serving mqtt, ombu; 3 USB devices attached",
                          "STATUS=Serving mqtt, ombu; 1 USB device attached", "STOPPING=1\nSTATUS=Shutting down"));
}

TEST(Notifier, AStopBeforeTheLoopServesIsNeverFollowedByReady) {
  Recorder recorder;
  auto notifier = Notifier::create(recorder.send(), kInterval, {"ombu"});
  notifier->stopping();
  notifier->progress()->enter(Stage::Serving);
  std::this_thread::sleep_for(5 * kInterval);  // no ping thread may have started
  EXPECT_THAT(recorder.messages(), ElementsAre("STOPPING=1\nSTATUS=Shutting down"));
}

TEST(Notifier, PingsAreWithheldWhileWorkIsStuckAndResumeWhenItIsDone) {
  Recorder recorder;
  auto notifier = Notifier::create(recorder.send(), kInterval, {"mqtt"});
  auto progress = notifier->progress();
  progress->enter(Stage::Serving);
  ASSERT_TRUE(recorder.wait_for(kPing));

  // Work that has been pending for longer than the interval already.
  const auto stuck = progress->start(LoopProgress::Clock::now() - 10 * kInterval);
  const std::string withheld = "STATUS=Stuck: work pending in the loop, watchdog pings withheld";
  ASSERT_TRUE(recorder.wait_for(withheld));
  const auto at_withheld = recorder.messages().size();
  std::this_thread::sleep_for(10 * kInterval);
  auto sent = recorder.messages();
  EXPECT_EQ(sent.size(), at_withheld) << "no ping while the work is stuck: " << sent.back();
  EXPECT_EQ(sent.back(), withheld);

  progress->finish(stuck);
  ASSERT_TRUE(recorder.wait_for(kPing, 1, at_withheld));
  sent = recorder.messages();
  EXPECT_EQ(sent[at_withheld], "STATUS=Serving mqtt; 0 USB devices attached");
  EXPECT_EQ(sent[at_withheld + 1], kPing);
  progress->enter(Stage::Ended);
}

}  // namespace
}  // namespace plugvigil::notify
