#pragma once
// Answers the usbdevfs requests on a simulated device node: the control transfers
// that read descriptors and the device status, submitted and reaped as URBs the way
// libusb does, or sent as one synchronous control request. Everything else stalls
// (a control request the device does not know) or fails with ENOTTY (a request
// usbdevfs does not know). A device may also leave its string requests unanswered
// until they are cancelled.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace usb_sim::detail {

struct UsbfsContent {
  std::vector<std::uint8_t> descriptors;                      // device descriptor, then the configuration
  std::map<std::uint8_t, std::vector<std::uint8_t>> strings;  // whole string descriptors by index (0: languages)
  bool strings_hang = false;                                  // string requests never complete
  bool first_reap_fails = false;                              // the first reap fails with EINVAL
};

// Attaches the emulation to `devnode`; the handler returned is the caller's until
// detach_usbfs. Throws std::runtime_error when umockdev refuses.
UMockdevIoctlBase* attach_usbfs(UMockdevTestbed* testbed, const std::string& devnode, UsbfsContent content);
// The device is unplugged: files still open on the node get ENODEV from then on (URBs
// that had completed can still be reaped), as the kernel answers for a gone device.
void disconnect_usbfs(UMockdevIoctlBase* handler);
// Whether any file is still open on the node.
[[nodiscard]] bool usbfs_in_use(UMockdevIoctlBase* handler);
// How many files have been opened on the node so far (each libusb_open is one).
[[nodiscard]] std::size_t usbfs_opened(UMockdevIoctlBase* handler);
void detach_usbfs(UMockdevTestbed* testbed, const std::string& devnode, UMockdevIoctlBase* handler);

}  // namespace usb_sim::detail
