#include "plugvigil/monitor.hpp"

#include "common/log.hpp"
#include "device_channel.hpp"
#include "plugvigil/publishing.hpp"
#include "usb_info/error.hpp"
#include "usb_info/usb_attached.hpp"
#include "usb_info/usb_info.hpp"

#include <fmt/format.h>
#include <libusb.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <ranges>
#include <system_error>
#include <thread>
#include <utility>

namespace plugvigil::monitor {
namespace {

constexpr std::string_view kTarget = "plugvigil::monitor";
constexpr std::size_t kChannelCapacity = 8;
// Pause after a failed pass of libusb's event handling, so a node that keeps failing
// cannot spin the event thread.
constexpr auto kPauseAfterFailedEvents = std::chrono::milliseconds(10);

using plugvigil_api_v1::UsbEvent;
using plugvigil_api_v1::UsbEventType;
using usb_info::UsbInfo;
using usb_info::UsbSubsystem;

// One reference on a libusb device, dropped with the value.
class DeviceRef {
 public:
  DeviceRef() = default;
  explicit DeviceRef(libusb_device* device) : device_(libusb_ref_device(device)) {}
  DeviceRef(DeviceRef&& other) noexcept : device_(std::exchange(other.device_, nullptr)) {}
  DeviceRef(const DeviceRef&) = delete;
  DeviceRef& operator=(const DeviceRef&) = delete;
  DeviceRef& operator=(DeviceRef&&) = delete;
  ~DeviceRef() {
    if (device_ != nullptr) libusb_unref_device(device_);
  }
  [[nodiscard]] libusb_device* get() const { return device_; }

 private:
  libusb_device* device_ = nullptr;
};

// A device that arrived or left; scans are the channel's requests.
struct UsbDeviceEvent {
  enum class Kind : std::uint8_t { Arrived, Left };
  Kind kind;
  DeviceRef device;
};
const UsbDeviceEvent::Kind kArrived = UsbDeviceEvent::Kind::Arrived;
const UsbDeviceEvent::Kind kLeft = UsbDeviceEvent::Kind::Left;

using Channel = DeviceChannel<UsbDeviceEvent>;
// Device references in the channel need the context, so it lives as long as the last
// thread holding either.
using ContextPtr = std::shared_ptr<libusb_context>;

// Start-up cannot go on without its threads.
[[noreturn]] void spawn_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

Error usb_error(int code) { return Error::usb(std::string(usb_info::text(usb_info::usb_error_from_libusb(code)))); }

// The hotplug callback's object: runs on libusb's event thread (or, for the devices
// already attached, on the thread that registers it). It only queues the device, and
// never waits for room: libusb calls it holding its event lock, which the handler
// thread's transfers need to complete or time out, so a callback waiting on a full
// channel would stop both threads for good.
struct UsbHandler {
  Channel::Sender sender;

  void device_arrived(libusb_device* device) {
    static_cast<void>(sender.send_without_waiting({kArrived, DeviceRef(device)}));
  }
  void device_left(libusb_device* device) {
    static_cast<void>(sender.send_without_waiting({kLeft, DeviceRef(device)}));
  }

  static int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                    void* user_data) {
    auto* handler = static_cast<UsbHandler*>(user_data);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
      handler->device_arrived(device);
    } else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) {
      handler->device_left(device);
    }
    return 0;  // stay registered
  }
};

void publish_subsystems(UsbEventType type, const UsbInfo& record, const std::vector<std::string>& names,
                        corvane::ServicePublisher& publisher) {
  for (const auto& name : names) {
    UsbInfo copy = record;
    copy.subsystem = name;
    static_cast<void>(publish_evt(UsbEvent::create(type, std::move(copy)), publisher));
  }
}

std::string join_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return joined;
}

// The event-handler thread: everything that reads devices or publishes.
class EventHandler {
 public:
  EventHandler(Channel::Receiver receiver, const Config& config, ContextPtr context,
               corvane::ServicePublisher publisher, std::shared_ptr<const std::atomic<bool>> quit,
               AttachedCountObserver on_attached_count)
      : receiver_(std::move(receiver)),
        context_(std::move(context)),
        publisher_(std::move(publisher)),
        quit_(std::move(quit)),
        on_attached_count_(std::move(on_attached_count)) {
    if (config.scan_after_event.enable) event_wait_ = config.scan_after_event.debounce.to_chrono();
  }

  void run() {
    std::optional<std::chrono::nanoseconds> wait = event_wait_;
    for (;;) {
      auto [status, item] = receiver_.receive(wait);
      // Once the monitor quits, what is still queued is dropped: a storm can leave
      // hundreds of devices to read, and the service is on its way out.
      if (status == Channel::Status::Closed || quit_->load(std::memory_order_acquire)) return;
      if (status == Channel::Status::TimedOut || status == Channel::Status::Request) {
        guarded([this] { scan(); });
        wait.reset();
      } else {
        libusb_device* device = item->device.get();
        guarded([this, device, kind = item->kind] { kind == kLeft ? device_left(device) : device_arrived(device); });
        report_attached_count();
        wait = event_wait_;
      }
    }
  }

 private:
  // One device or scan that fails unexpectedly must not stop the monitor.
  template <typename Work>
  static void guarded(Work&& work) {
    try {
      work();
    } catch (const std::exception& e) {
      logging::error(kTarget, "Device handling failed: {}", e.what());
    }
  }

  void scan() {
    logging::debug(kTarget, "Running whole-system scan");
    const auto started = std::chrono::steady_clock::now();
    libusb_device** list = nullptr;
    const auto count = libusb_get_device_list(context_.get(), &list);
    if (count < 0) return;
    std::vector<UsbInfo> records;
    records.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i)
      records.push_back(UsbInfo::from_specific(list[i]));
    libusb_free_device_list(list, 1);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logging::debug(kTarget, "Finished whole-system scan in {}ms", elapsed.count());
    static_cast<void>(publish_scan(records, publisher_));
  }

  void device_left(libusb_device* device) {
    logging::debug(kTarget, "Device removed {}", device_debug_form(device));
    UsbInfo record = UsbInfo::basic_info(device);
    std::optional<UsbInfo> stored;
    if (record.port) stored = attached_.remove(*record.port);
    const UsbInfo& removed = stored ? *stored : record;
    publish_subsystems(UsbEventType::Remove, removed, removal_names(removed.subsystem), publisher_);
  }

  void device_arrived(libusb_device* device) {
    logging::debug(kTarget, "Device added {}", device_debug_form(device));
    auto [record, subsystems] = describe_arrival(device, [] { std::this_thread::sleep_for(kSubsystemCheckPause); });
    std::vector<std::string> names;
    for (auto kind : subsystems) names.emplace_back(usb_info::name(kind));
    publish_subsystems(UsbEventType::Add, record, names, publisher_);
    record.subsystem = join_names(names);
    static_cast<void>(attached_.insert(std::move(record)));
  }

  void report_attached_count() {
    if (!on_attached_count_ || attached_.size() == reported_count_) return;
    reported_count_ = attached_.size();
    on_attached_count_(reported_count_);
  }

  Channel::Receiver receiver_;
  ContextPtr context_;
  corvane::ServicePublisher publisher_;
  std::shared_ptr<const std::atomic<bool>> quit_;
  AttachedCountObserver on_attached_count_;
  std::size_t reported_count_ = 0;
  std::optional<std::chrono::nanoseconds> event_wait_;
  usb_info::UsbAttached attached_;
};

// The body of the libusb event thread. A failed pass (one device's node refusing a
// reap, for instance) says nothing about the next one: the failure is written to
// standard error and handling goes on after a short pause, so one broken device never
// leaves the service blind to every later arrival and removal. A run of the same
// failure is written once.
void handle_events_until_quit(libusb_context* context, const std::atomic<bool>& quit) {
  int failing = 0;
  while (!quit.load(std::memory_order_acquire)) {
    const int status = libusb_handle_events_completed(context, nullptr);
    if (status >= 0 || status == LIBUSB_ERROR_INTERRUPTED) {
      failing = 0;
      continue;
    }
    if (status != failing) {
      std::fprintf(stderr, "%s\n", usb_info::text(usb_info::usb_error_from_libusb(status)).data());
    }
    failing = status;
    std::this_thread::sleep_for(kPauseAfterFailedEvents);
  }
}

}  // namespace

struct Monitor::State {
  ContextPtr context;
  Channel::Sender sender;
  std::shared_ptr<std::atomic<bool>> quit = std::make_shared<std::atomic<bool>>(false);
  std::thread event_thread;
  std::thread handler_thread;
};

Result<Monitor> Monitor::create(Config config, corvane::ServicePublisher publisher,
                                AttachedCountObserver on_attached_count) {
  libusb_context* raw = nullptr;
  if (const int rc = libusb_init(&raw); rc < 0) return std::unexpected(usb_error(rc));
  auto state = std::make_unique<State>();
  state->context = ContextPtr(raw, libusb_exit);

  auto [sender, receiver] = Channel::make(kChannelCapacity);
  try {
    state->handler_thread = std::thread(
        [handler = std::make_shared<EventHandler>(std::move(receiver), config, state->context, std::move(publisher),
                                                  state->quit, std::move(on_attached_count))] { handler->run(); });
  } catch (const std::system_error&) {
    spawn_failed();
  }
  Monitor monitor(std::move(state));
  static_cast<void>(sender.request());  // the start-up scan

  auto handler = std::make_unique<UsbHandler>(UsbHandler{sender});
  monitor.state_->sender = std::move(sender);
  libusb_hotplug_callback_handle registration = 0;
  const int rc = libusb_hotplug_register_callback(
      monitor.state_->context.get(),
      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
      LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
      &UsbHandler::on_hotplug, handler.get(), &registration);
  if (rc != LIBUSB_SUCCESS) return std::unexpected(usb_error(rc));

  try {
    monitor.state_->event_thread = std::thread([context = monitor.state_->context, quit = monitor.state_->quit,
                                                registration, handler = std::move(handler)]() mutable {
      handle_events_until_quit(context.get(), *quit);
      libusb_hotplug_deregister_callback(context.get(), registration);
      handler.reset();
    });
  } catch (const std::system_error&) {
    spawn_failed();
  }
  return monitor;
}

Monitor::Monitor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Monitor::Monitor(Monitor&&) noexcept = default;
Monitor& Monitor::operator=(Monitor&&) noexcept = default;

Monitor::~Monitor() {
  if (!state_) return;
  quit();
  join();
}

bool Monitor::request_scan() { return state_ && state_->sender.request(); }

void Monitor::quit() {
  if (!state_ || !state_->context) return;
  state_->quit->store(true, std::memory_order_seq_cst);
  libusb_interrupt_event_handler(state_->context.get());
}

void Monitor::join() {
  if (!state_) return;
  if (state_->event_thread.joinable()) state_->event_thread.join();
  state_->sender.reset();
  if (state_->handler_thread.joinable()) state_->handler_thread.join();
  state_->context.reset();
}

std::string device_debug_form(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  if (const int rc = libusb_get_device_descriptor(device, &descriptor); rc < 0) {
    return fmt::format("Can't read device descriptor {}", usb_info::short_name(usb_info::usb_error_from_libusb(rc)));
  }
  return fmt::format("Bus {:03} Device {:03}: ID {:04x}:{:04x}", libusb_get_bus_number(device),
                     libusb_get_device_address(device), descriptor.idVendor, descriptor.idProduct);
}

usb_info::UsbSubsystems settle_subsystems(const std::function<usb_info::UsbSubsystems()>& take,
                                          const std::function<void()>& pause) {
  for (int check = 1;; ++check) {
    auto subsystems = take();
    if (subsystems.size() > 1) {
      logging::trace(kTarget, "Found subsystem after {} checks: {}", check, usb_info::debug_form(subsystems));
      return subsystems;
    }
    if (check >= kSubsystemChecks) return subsystems;
    pause();
  }
}

Arrival describe_arrival(libusb_device* device, const std::function<void()>& pause) {
  // The record's own subsystem comes from the settled set rather than from a take of its
  // own: one take fewer, and a serial node that shows up during the re-checks lands in
  // the record instead of being missed because the record was made before it existed.
  Arrival arrival{UsbInfo::from(device),
                  settle_subsystems([device] { return usb_info::device_subsystems(device); }, pause)};
  arrival.record.update_subsystem(*arrival.subsystems.rbegin());
  return arrival;
}

std::vector<std::string> removal_names(std::string_view stored_subsystem) {
  std::vector<std::string> names;
  for (auto part : stored_subsystem | std::views::split(',')) names.emplace_back(part.begin(), part.end());
  std::ranges::reverse(names);
  return names;
}

}  // namespace plugvigil::monitor
