#pragma once
// The service's contact with the USB buses. Two threads of its own: the libusb event
// thread only drives libusb (the hotplug callbacks run there and merely queue the
// device), the event-handler thread does everything else: records, subsystems, events,
// scans and the attached-device table. They meet through a channel of 8 items; a
// hotplug callback never waits (it queues past the bound: libusb runs it under the lock
// that the handler's string reads need), and a scan request never waits either: scans
// are counted, each request yields one scan, taken ahead of the devices queued.
//
// What subscribers see: at start a scan of every device, then one "add" per subsystem
// of each device already attached, then (scan after events on) one more scan once the
// burst is over. Afterwards one event per subsystem of every arrival and removal, and,
// with scan after events on, one scan after each quiet `debounce`.

#include "corvane/service_publisher.hpp"
#include "plugvigil/config.hpp"
#include "plugvigil/error.hpp"
#include "usb_info/usb_info.hpp"
#include "usb_info/usb_subsystem.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct libusb_device;

namespace plugvigil::monitor {

// How many times an arrival's subsystems are taken while only plain USB is seen (a
// serial node or an input device shows up a little after the USB device itself), and
// the pause between two takes.
inline constexpr int kSubsystemChecks = 26;
inline constexpr std::chrono::milliseconds kSubsystemCheckPause{2};

// Told the number of attached devices each time a handled arrival or removal changes
// it; called on the event-handler thread, so it must return promptly.
using AttachedCountObserver = std::function<void(std::size_t)>;

class Monitor {
 public:
  // Creates the libusb context, starts the event-handler thread, queues the start-up
  // scan, registers the hotplug callback (which reports every attached device at once,
  // on the calling thread) and starts the libusb event thread. Usb error when libusb
  // cannot start or has no hotplug support; nothing is left running then.
  [[nodiscard]] static Result<Monitor> create(Config config, corvane::ServicePublisher publisher,
                                              AttachedCountObserver on_attached_count = {});

  Monitor(Monitor&&) noexcept;
  Monitor& operator=(Monitor&&) noexcept;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Stops and joins what is still running (quit, then join).
  ~Monitor();

  // Asks for one whole-system scan without waiting (a count of pending scans goes up).
  // False when the channel is closed (the event-handler thread is gone). Any thread.
  [[nodiscard]] bool request_scan();

  // Tells the libusb event thread to stop and wakes it. Any thread; idempotent.
  void quit();
  // After quit(): waits for the libusb event thread, then releases the channel, so the
  // event-handler thread finishes the device or scan in hand, drops what is still
  // queued, and ends; waits for that too, so the process never exits under a scan in
  // progress. Returns normally even when the event
  // thread ended with an error.
  void join();

 private:
  struct State;
  explicit Monitor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// "Bus 001 Device 005: ID 0403:6001", or "Can't read device descriptor " + the libusb
// error's short name.
[[nodiscard]] std::string device_debug_form(libusb_device* device);

// Takes the subsystem set until it has more than plain USB, at most kSubsystemChecks
// times with `pause` between two takes. Traces the check that found more.
[[nodiscard]] usb_info::UsbSubsystems settle_subsystems(const std::function<usb_info::UsbSubsystems()>& take,
                                                        const std::function<void()>& pause);

// An arrived device's record and its settled subsystem set (settle_subsystems, with
// `pause` between takes). The record carries the most specific member as its subsystem,
// and a serial adapter's node even when the node appeared during the re-checks.
struct Arrival {
  usb_info::UsbInfo record;
  usb_info::UsbSubsystems subsystems;
};
[[nodiscard]] Arrival describe_arrival(libusb_device* device, const std::function<void()>& pause);

// The subsystem names stored for a device ("usb,usb-serial"), last first: removals
// announce the most specific function before the device itself.
[[nodiscard]] std::vector<std::string> removal_names(std::string_view stored_subsystem);

}  // namespace plugvigil::monitor
