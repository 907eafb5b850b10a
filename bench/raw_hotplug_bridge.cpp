// The least a hotplug-to-MQTT bridge can do, for comparison with the service: a libusb
// hotplug arrival becomes one MQTT 5 publish (QoS 1) of a small JSON text on
// raw/add/<vendor>/<product>. Usage: raw_hotplug_bridge <broker uri>. Prints "ready"
// once connected and registered; runs until killed.
#include <MQTTAsync.h>
#include <libusb.h>

#include <fmt/format.h>
#include <atomic>
#include <cstdio>
#include <future>
#include <string>

namespace {

// The one Paho handle, created in main before the hotplug callback is registered, so
// publish_arrival always finds it set.
MQTTAsync client = nullptr;

void publish_arrival(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  // IDs as four upper-case hex digits, e.g. vendor 0x1d6b and product 0x2 give raw/add/1D6B/0002;
  // the payload carries them in decimal.
  const auto topic = fmt::format("raw/add/{:04X}/{:04X}", descriptor.idVendor, descriptor.idProduct);
  const auto payload =
      fmt::format("{{\"type\":\"add\",\"vid\":{},\"pid\":{}}}", descriptor.idVendor, descriptor.idProduct);
  MQTTAsync_message message = MQTTAsync_message_initializer;
  message.payload = const_cast<char*>(payload.data());
  message.payloadlen = static_cast<int>(payload.size());
  message.qos = 1;
  MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
  // No onSuccess or onFailure is set, so the hotplug thread does not wait for the broker's PUBACK.
  MQTTAsync_sendMessage(client, topic.c_str(), &message, &options);
}

int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event, void*) {
  publish_arrival(device);
  // Returning 0 keeps the callback registered for later arrivals.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 for wrong usage, 1 for any set-up failure.
  if (argc != 2) return 2;
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
  if (MQTTAsync_createWithOptions(&client, argv[1], "raw-bridge", MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create) !=
      MQTTASYNC_SUCCESS) {
    return 1;
  }
  std::promise<bool> connected;
  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer5;
  // The promise on main's stack is reached from Paho's callback thread through context; main
  // blocks on its future until one callback sets it.
  options.context = &connected;
  options.onSuccess5 = [](void* context, MQTTAsync_successData5*) {
    static_cast<std::promise<bool>*>(context)->set_value(true);
  };
  options.onFailure5 = [](void* context, MQTTAsync_failureData5*) {
    static_cast<std::promise<bool>*>(context)->set_value(false);
  };
  if (MQTTAsync_connect(client, &options) != MQTTASYNC_SUCCESS || !connected.get_future().get()) return 1;

  libusb_context* usb = nullptr;
  if (libusb_init(&usb) != 0) return 1;
  libusb_hotplug_callback_handle handle = 0;
  // Flags 0 and match-any everywhere: every new arrival is published, devices already present are
  // not.
  if (libusb_hotplug_register_callback(usb, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                                       LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, nullptr,
                                       &handle) != 0) {
    return 1;
  }
  // Flushed so a parent reading a pipe sees "ready" before the endless event loop.
  std::puts("ready");
  std::fflush(stdout);
  // The hotplug callback runs inside this call, on the main thread.
  for (;;) libusb_handle_events_completed(usb, nullptr);
}
