#include "usbfs_emulation.hpp"

// The ioctl macros first: the usbdevfs header uses them without including them.
#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace usb_sim::detail {

namespace {

constexpr std::uint8_t kRequestGetStatus = 0x00;
constexpr std::uint8_t kRequestGetDescriptor = 0x06;
constexpr std::uint8_t kDeviceToHostStandardDevice = 0x80;
constexpr std::uint8_t kDescriptorString = 3;
constexpr std::size_t kSetupSize = 8;

struct Setup {
  std::uint8_t request_type;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;
};

// The device's own state, owned by the handler object. Requests and vanished clients
// are reported on umockdev's worker thread; the state is made on the test's thread and
// freed on whichever thread lets go of the handler last. The lock orders those hand-overs
// where tools can see it (GLib's own ordering is invisible to ThreadSanitizer).
struct Emulation {
  std::mutex mutex;
  UsbfsContent content;
  // Completed URBs waiting to be reaped, per open file: a reference to the URB's memory
  // in the client, handed back as the reaped pointer.
  std::map<UMockdevIoctlClient*, std::deque<UMockdevIoctlData*>> reapable;
  // Submitted URBs that the device leaves unanswered until they are discarded, per open
  // file, with a reference to their memory.
  std::map<UMockdevIoctlClient*, std::deque<UMockdevIoctlData*>> unanswered;
  // Files opened on the node, each with a reference: an unplugged node stays attached
  // while any is still connected. umockdev does not report every client that goes
  // (a file closed between requests ends its connection without "client-vanished"),
  // so a client's own connection state is what counts.
  std::set<UMockdevIoctlClient*> clients;
  // False once unplugged: files still open get ENODEV, as from the kernel.
  bool connected = true;
  // Files opened on the node so far.
  std::size_t opened = 0;

  explicit Emulation(UsbfsContent device_content) {
    const std::lock_guard lock(mutex);
    content = std::move(device_content);
  }

  ~Emulation() {
    const std::lock_guard lock(mutex);
    for (auto* held : {&reapable, &unanswered}) {
      for (auto& [client, urbs] : *held) {
        for (UMockdevIoctlData* urb : urbs) g_object_unref(urb);
      }
    }
    for (UMockdevIoctlClient* client : clients) g_object_unref(client);
  }

  void track(UMockdevIoctlClient* client) {
    if (!clients.insert(client).second) return;
    g_object_ref(client);
    ++opened;
  }

  // Lets go of a client and of the URBs it left behind.
  void forget(UMockdevIoctlClient* client) {
    for (auto* held : {&reapable, &unanswered}) {
      auto found = held->find(client);
      if (found == held->end()) continue;
      for (UMockdevIoctlData* urb : found->second) g_object_unref(urb);
      held->erase(found);
    }
    if (clients.erase(client) > 0) g_object_unref(client);
  }

  // Forgets the clients whose connection has ended; true when any is left.
  bool any_connected() {
    std::vector<UMockdevIoctlClient*> gone;
    for (UMockdevIoctlClient* client : clients) {
      if (!umockdev_ioctl_client_get_connected(client)) gone.push_back(client);
    }
    for (UMockdevIoctlClient* client : gone) forget(client);
    return !clients.empty();
  }

  [[nodiscard]] bool leaves_unanswered(const Setup& setup) const {
    return content.strings_hang && setup.request_type == kDeviceToHostStandardDevice &&
           setup.request == kRequestGetDescriptor && (setup.value >> 8) == kDescriptorString;
  }

  [[nodiscard]] std::optional<std::vector<std::uint8_t>> descriptor(std::uint8_t type, std::uint8_t index) const {
    const auto& all = content.descriptors;
    switch (type) {
      case 1: return std::vector<std::uint8_t>(all.begin(), all.begin() + std::min<std::size_t>(all.size(), 18));
      case 2:
        if (index != 0 || all.size() <= 18) return std::nullopt;
        return std::vector<std::uint8_t>(all.begin() + 18, all.end());
      case 3: {
        auto found = content.strings.find(index);
        if (found == content.strings.end()) return std::nullopt;
        return found->second;
      }
      default: return std::nullopt;
    }
  }

  // The data stage of a device-to-host control request; nothing means a stall.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> answer(const Setup& setup) const {
    if (setup.request_type != kDeviceToHostStandardDevice) return std::nullopt;
    if (setup.request == kRequestGetStatus) return std::vector<std::uint8_t>{0, 0};
    if (setup.request == kRequestGetDescriptor) {
      return descriptor(static_cast<std::uint8_t>(setup.value >> 8), static_cast<std::uint8_t>(setup.value & 0xff));
    }
    return std::nullopt;
  }

  // Fills `data` (room for setup.length bytes) and returns the length sent, or -EPIPE.
  int transfer(const Setup& setup, std::uint8_t* data) const {
    auto reply = answer(setup);
    if (!reply) return -EPIPE;
    const std::size_t length = std::min<std::size_t>(reply->size(), setup.length);
    if (length > 0) std::memcpy(data, reply->data(), length);  // an empty answer may have no buffer at all
    return static_cast<int>(length);
  }
};

Setup parse_setup(const std::uint8_t* bytes) {
  auto word = [bytes](int at) { return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
  return {bytes[0], bytes[1], word(2), word(4), word(6)};
}

// Owns one reference of a resolved block of client memory.
struct Resolved {
  UMockdevIoctlData* data = nullptr;
  explicit Resolved(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
    data = umockdev_ioctl_data_resolve(parent, offset, length, nullptr);
  }
  ~Resolved() {
    if (data) g_object_unref(data);
  }
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data->data);
  }
};

void complete(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
}

void submit_urb(Emulation& emulation, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  Resolved urb_memory(arg, 0, sizeof(usbdevfs_urb));
  if (!urb_memory.data) return complete(client, -1, EFAULT);
  auto* urb = urb_memory.as<usbdevfs_urb>();
  urb->actual_length = 0;
  urb->status = -EPIPE;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= static_cast<int>(kSetupSize)) {
    Resolved buffer(urb_memory.data, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb->buffer_length));
    if (!buffer.data) return complete(client, -1, EFAULT);
    auto* bytes = buffer.as<std::uint8_t>();
    Setup setup = parse_setup(bytes);
    setup.length =
        static_cast<std::uint16_t>(std::min<int>(setup.length, urb->buffer_length - static_cast<int>(kSetupSize)));
    if (emulation.leaves_unanswered(setup)) {
      g_object_ref(urb_memory.data);
      emulation.unanswered[client].push_back(urb_memory.data);
      return complete(client, 0, 0);
    }
    const int sent = emulation.transfer(setup, bytes + kSetupSize);
    urb->status = sent < 0 ? sent : 0;
    urb->actual_length = std::max(sent, 0);
  }
  // The URB completes at once; it waits for its reap with a reference to its memory.
  g_object_ref(urb_memory.data);
  emulation.reapable[client].push_back(urb_memory.data);
  complete(client, 0, 0);
}

// URBs that completed before an unplug are still handed out; then ENODEV, as the kernel does.
void reap_urb(Emulation& emulation, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (std::exchange(emulation.content.first_reap_fails, false)) return complete(client, -1, EINVAL);
  auto& queue = emulation.reapable[client];
  if (queue.empty()) return complete(client, -1, emulation.connected ? EAGAIN : ENODEV);
  Resolved destination(arg, 0, sizeof(void*));
  if (!destination.data) return complete(client, -1, EFAULT);
  UMockdevIoctlData* urb = queue.front();
  queue.pop_front();
  umockdev_ioctl_data_set_ptr(destination.data, 0, urb);
  g_object_unref(urb);
  complete(client, 0, 0);
}

// A discarded URB that was still unanswered ends as cancelled, to be reaped; one that
// has completed already is not found, as the kernel says.
void discard_urb(Emulation& emulation, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  gulong address = 0;
  std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
  auto& waiting = emulation.unanswered[client];
  const auto found = std::ranges::find(waiting, address, &UMockdevIoctlData::client_addr);
  if (found == waiting.end()) return complete(client, -1, EINVAL);
  UMockdevIoctlData* urb_memory = *found;
  waiting.erase(found);
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_memory->data);
  urb->status = -ENOENT;
  urb->actual_length = 0;
  emulation.reapable[client].push_back(urb_memory);
  complete(client, 0, 0);
}

void control(Emulation& emulation, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  Resolved request_memory(arg, 0, sizeof(usbdevfs_ctrltransfer));
  if (!request_memory.data) return complete(client, -1, EFAULT);
  auto* request = request_memory.as<usbdevfs_ctrltransfer>();
  const Setup setup{request->bRequestType, request->bRequest, request->wValue, request->wIndex, request->wLength};
  // A synchronous request cannot be cancelled: it fails as the kernel's time-out would.
  if (emulation.leaves_unanswered(setup)) return complete(client, -1, ETIMEDOUT);
  std::vector<std::uint8_t> scratch(setup.length);
  const int sent = emulation.transfer(setup, scratch.data());
  if (sent < 0) return complete(client, -1, -sent);
  if (sent > 0) {
    Resolved data(request_memory.data, offsetof(usbdevfs_ctrltransfer, data), static_cast<std::size_t>(sent));
    if (!data.data) return complete(client, -1, EFAULT);
    std::memcpy(data.data->data, scratch.data(), static_cast<std::size_t>(sent));
  }
  complete(client, sent, 0);
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
  auto& emulation = *static_cast<Emulation*>(user_data);
  const std::lock_guard lock(emulation.mutex);
  emulation.track(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const auto request = umockdev_ioctl_client_get_request(client);
  const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
  if (!emulation.connected && !reap) {
    complete(client, -1, ENODEV);
    return TRUE;
  }
  switch (request) {
    case USBDEVFS_SUBMITURB: submit_urb(emulation, client, arg); break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: reap_urb(emulation, client, arg); break;
    case USBDEVFS_CONTROL: control(emulation, client, arg); break;
    case USBDEVFS_DISCARDURB: discard_urb(emulation, client, arg); break;
    default: complete(client, -1, ENOTTY); break;
  }
  return TRUE;
}

void on_client_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
  auto& emulation = *static_cast<Emulation*>(user_data);
  const std::lock_guard lock(emulation.mutex);
  emulation.track(client);
}

void on_client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
  auto& emulation = *static_cast<Emulation*>(user_data);
  const std::lock_guard lock(emulation.mutex);
  emulation.forget(client);
}

Emulation& emulation_of(UMockdevIoctlBase* handler) {
  return *static_cast<Emulation*>(g_object_get_data(G_OBJECT(handler), "usb-sim-emulation"));
}

}  // namespace

UMockdevIoctlBase* attach_usbfs(UMockdevTestbed* testbed, const std::string& devnode, UsbfsContent content) {
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  // The state lives as long as the handler object, which umockdev's thread may hold
  // a little longer than the device.
  auto* emulation = new Emulation(std::move(content));
  g_object_set_data_full(G_OBJECT(handler), "usb-sim-emulation", emulation,
                         [](gpointer data) { delete static_cast<Emulation*>(data); });
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), emulation);
  g_signal_connect(handler, "client-connected", G_CALLBACK(on_client_connected), emulation);
  g_signal_connect(handler, "client-vanished", G_CALLBACK(on_client_vanished), emulation);
  GError* error = nullptr;
  const bool attached = umockdev_testbed_attach_ioctl(testbed, devnode.c_str(), handler, &error);
  if (!attached) {
    g_object_unref(handler);
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot emulate " + devnode + ": " + message);
  }
  return handler;
}

void disconnect_usbfs(UMockdevIoctlBase* handler) {
  auto& emulation = emulation_of(handler);
  const std::lock_guard lock(emulation.mutex);
  emulation.connected = false;
}

bool usbfs_in_use(UMockdevIoctlBase* handler) {
  auto& emulation = emulation_of(handler);
  const std::lock_guard lock(emulation.mutex);
  return emulation.any_connected();
}

std::size_t usbfs_opened(UMockdevIoctlBase* handler) {
  auto& emulation = emulation_of(handler);
  const std::lock_guard lock(emulation.mutex);
  return emulation.opened;
}

void detach_usbfs(UMockdevTestbed* testbed, const std::string& devnode, UMockdevIoctlBase* handler) {
  umockdev_testbed_detach_ioctl(testbed, devnode.c_str(), nullptr);
  g_object_unref(handler);
}

}  // namespace usb_sim::detail
