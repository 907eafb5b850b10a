/*
 * Unit tests for the monitor's USB-free logic and for DeviceChannel. The removal_names cases check
 * that a stored comma-separated subsystem list comes back reversed. A ScriptedDevice feeds
 * settle_subsystems and counts its take and pause callbacks, while a log Capture checks the single
 * trace line. The channel tests cover order, closing once every sender is gone, timeouts, blocking
 * on a full bound, sends that skip the bound, and counted scan requests. Each test makes its own
 * channel, so no state is shared between tests.
 */
#include "common/log.hpp"
#include "device_channel.hpp"
#include "plugvigil/config.hpp"
#include "plugvigil/monitor.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace plugvigil::monitor {
namespace {

using usb_info::UsbSubsystem;
using usb_info::UsbSubsystems;

// The stored list is read back to front, so "usb,hid,stdin" yields stdin, hid, usb, and a single
// entry stays as it is.
TEST(RemovalNames, AnnounceTheMostSpecificFunctionFirst) {
  struct Case {
    std::string_view stored;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"usb", {"usb"}},
      {"usb,usb-serial", {"usb-serial", "usb"}},
      {"usb,hid,stdin", {"stdin", "hid", "usb"}},
  };
  // The stored text is streamed into the failure message so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(removal_names(c.stored), c.names) << c.stored;
}

// Takes the scripted sets in turn (the last one repeats) and counts takes and pauses.
struct ScriptedDevice {
  std::vector<UsbSubsystems> sets;
  int takes = 0;
  int pauses = 0;
  UsbSubsystems take() {
    // The index stops at the last set, so the seventh take of a six-set script returns sets[5].
    // takes still rises on every call. sets must not be empty.
    const auto index = std::min<std::size_t>(static_cast<std::size_t>(takes++), sets.size() - 1);
    return sets[index];
  }
};

// For example, repeated(usb, 5, {serial}) holds five plain sets, and serial is returned at the
// sixth take.
std::vector<UsbSubsystems> repeated(const UsbSubsystems& set, int count, std::vector<UsbSubsystems> then = {}) {
  std::vector<UsbSubsystems> sets(static_cast<std::size_t>(count), set);
  sets.insert(sets.end(), then.begin(), then.end());
  return sets;
}

TEST(SettleSubsystems, TakesUntilMoreThanPlainUsbIsSeenAtMost26Times) {
  const UsbSubsystems usb{UsbSubsystem::Usb};
  const UsbSubsystems serial{UsbSubsystem::Usb, UsbSubsystem::UsbSerial};
  struct Case {
    std::vector<UsbSubsystems> sets;
    UsbSubsystems expected;
    int takes;
    std::vector<std::string> traces;
  };
  // The cases bracket the limit: serial found at take 1, 6 and 26, each traced with its check
  // count. With 26 plain sets before it, no 27th take happens, and the last plain set comes back
  // with no trace.
  const std::vector<Case> cases = {
      {{serial}, serial, 1, {"Found subsystem after 1 checks: {Usb, UsbSerial}"}},
      {repeated(usb, 5, {serial}), serial, 6, {"Found subsystem after 6 checks: {Usb, UsbSerial}"}},
      {repeated(usb, 25, {serial}), serial, 26, {"Found subsystem after 26 checks: {Usb, UsbSerial}"}},
      // The 27th take would find it, but there is none.
      {repeated(usb, 26, {serial}), usb, 26, {}},
  };
  for (const auto& c : cases) {
    // A capture per case keeps each case's trace lines apart.
    logging::Capture capture;
    ScriptedDevice device{c.sets};
    const auto found = settle_subsystems([&] { return device.take(); }, [&] { ++device.pauses; });
    EXPECT_EQ(found, c.expected);
    EXPECT_EQ(device.takes, c.takes);
    // A pause falls between takes and never after the last one, so 26 takes mean 25 pauses.
    EXPECT_EQ(device.pauses, c.takes - 1);
    EXPECT_EQ(capture.texts("plugvigil::monitor"), c.traces);
  }
}

using Channel = DeviceChannel<int>;

TEST(DeviceChannel, HandsItemsOverInOrderThenClosesWhenEverySenderIsGone) {
  auto [sender, receiver] = Channel::make(8);
  // The copy is a second sender; the channel stays open until both are reset.
  auto second = sender;
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(second.send(2));
  sender.reset();
  second.reset();
  auto [status1, item1] = receiver.receive(std::nullopt);
  auto [status2, item2] = receiver.receive(std::nullopt);
  // With both senders gone, the queued items are still delivered first, then Closed is returned
  // instead of waiting forever.
  auto [status3, item3] = receiver.receive(std::nullopt);
  EXPECT_EQ(status1, Channel::Status::Item);
  EXPECT_EQ(item1, 1);
  EXPECT_EQ(item2, 2);
  EXPECT_EQ(status3, Channel::Status::Closed);
}

TEST(DeviceChannel, TimesOutWhenNothingComesWithinTheLimit) {
  auto [sender, receiver] = Channel::make(8);
  // A 1 ms limit on an empty channel gives TimedOut, while a zero limit still returns an item that
  // is already queued.
  EXPECT_EQ(receiver.receive(std::chrono::milliseconds(1)).first, Channel::Status::TimedOut);
  ASSERT_TRUE(sender.send(7));
  EXPECT_EQ(receiver.receive(std::chrono::nanoseconds(0)).second, 7);
}

// The longest debounce the configuration takes (its seconds saturate the clock's range)
// waits for the next item instead of timing out at once.
TEST(DeviceChannel, ALimitPastTheClocksRangeWaitsForTheNextItem) {
  auto [sender, receiver] = Channel::make(8);
  std::thread later([&sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sender.send(9));
  });
  const auto huge = plugvigil::Duration{.secs = 100'000'000'000, .nanos = 0}.to_chrono();
  // The other thread sends only after 50 ms, so Item proves the receive waited rather than
  // treating the huge limit as already past.
  const auto [status, item] = receiver.receive(huge);
  later.join();
  EXPECT_EQ(status, Channel::Status::Item);
  EXPECT_EQ(item, 9);
}

TEST(DeviceChannel, ASendWaitsWhileFullAndFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = Channel::make(2);
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  std::atomic<bool> third_sent = false;
  // The lambda holds its own copy of the sender, so the producer is a separate sender.
  std::thread producer([&, s = sender]() mutable {
    EXPECT_TRUE(s.send(3));
    third_sent = true;
  });
  // The producer cannot finish before room is made: take one item, then it goes in.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With a bound of 2 and two items queued, the third send must still be blocked after 20 ms.
  EXPECT_FALSE(third_sent);
  EXPECT_EQ(receiver.receive(std::nullopt).second, 1);
  producer.join();
  EXPECT_TRUE(third_sent);
  EXPECT_EQ(receiver.receive(std::nullopt).second, 2);
  EXPECT_EQ(receiver.receive(std::nullopt).second, 3);

  std::optional<Channel::Receiver> gone(std::move(receiver));
  // The channel was emptied, so 4 and 5 fit the bound of 2; the send of 6 then blocks until the
  // receiver is destroyed, which must wake it with false.
  ASSERT_TRUE(sender.send(4));
  ASSERT_TRUE(sender.send(5));
  std::thread blocked([s = sender]() mutable { EXPECT_FALSE(s.send(6)); });
  gone.reset();
  blocked.join();
  EXPECT_FALSE(sender.send(7));
}

TEST(DeviceChannel, ASendWithoutWaitingGoesPastTheBoundAndFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = Channel::make(2);
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  // Items 3 and 4 go in beyond the bound of 2, and all four are then received in order.
  for (int item = 3; item <= 4; ++item) ASSERT_TRUE(sender.send_without_waiting(item)) << item;
  for (int item = 1; item <= 4; ++item) EXPECT_EQ(receiver.receive(std::chrono::nanoseconds(0)).second, item);
  EXPECT_EQ(receiver.receive(std::chrono::nanoseconds(0)).first, Channel::Status::TimedOut);

  std::optional<Channel::Receiver> gone(std::move(receiver));
  gone.reset();
  EXPECT_FALSE(sender.send_without_waiting(5));
}

// A scan request is counted: it never waits, not even on a full channel (the caller
// holds the service's lock), and each one is received once, ahead of the queued items.
TEST(DeviceChannel, RequestsNeverWaitAndEachIsReceivedOnceAheadOfTheItems) {
  auto [sender, receiver] = Channel::make(2);
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  // Three requests on a full channel each return at once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.request()) << i;
  std::vector<std::pair<Channel::Status, std::optional<int>>> seen;
  // Six receives give the three requests before both queued items, then TimedOut: requests are
  // counted, not merged.
  for (int i = 0; i < 6; ++i) seen.push_back(receiver.receive(std::chrono::nanoseconds(0)));
  using enum Channel::Status;
  EXPECT_EQ(seen, (std::vector<std::pair<Channel::Status, std::optional<int>>>{{Request, std::nullopt},
                                                                               {Request, std::nullopt},
                                                                               {Request, std::nullopt},
                                                                               {Item, 1},
                                                                               {Item, 2},
                                                                               {TimedOut, std::nullopt}}));

  // A request wakes a receiver that waits without a limit; one left when the last
  // sender goes is still received before the channel reports closed.
  std::thread waiting([&receiver] { EXPECT_EQ(receiver.receive(std::nullopt).first, Request); });
  // The request wakes the thread blocked in a receive with no limit.
  ASSERT_TRUE(sender.request());
  waiting.join();
  ASSERT_TRUE(sender.request());
  sender.reset();
  // After its reset, this sender's request fails.
  EXPECT_FALSE(sender.request());
  EXPECT_EQ(receiver.receive(std::nullopt).first, Request);
  EXPECT_EQ(receiver.receive(std::nullopt).first, Closed);

  // A fresh pair whose receiver is dropped: a request then fails even with nothing queued.
  auto [orphan, gone] = Channel::make(2);
  std::optional<Channel::Receiver> dropped(std::move(gone));
  dropped.reset();
  EXPECT_FALSE(orphan.request());
}

}  // namespace
}  // namespace plugvigil::monitor
