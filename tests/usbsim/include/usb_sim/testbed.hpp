#pragma once
// A simulated USB tree over libumockdev, for tests of everything that reads USB.
//
// Real libusb and libudev see the devices when the process runs with the umockdev
// preload library: test binaries linking usb_sim get it linked in, and a child
// process gets it from child_env(). Device nodes answer the usbdevfs requests that
// libusb sends to open a device and read its string descriptors; other control
// requests stall, as a device that does not support them would.
//
// One Testbed per process at a time (it points UMOCKDEV_DIR at itself). Devices are
// added and removed from the test's thread; the requests of libusb are answered on
// umockdev's own thread, for this process and for children alike.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "usb_sim/device.hpp"

namespace usb_sim {

class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Adds a device (as if present before anyone looked) and returns its sysname
  // ("1-2.4"). The root hub of its bus is added on first use; intermediate hubs must be
  // added before the devices behind them. Throws std::logic_error on a missing parent or
  // a place already taken. umockdev itself sends an "add" event for each device it makes,
  // before the device's descriptors and interfaces are written; its node answers from
  // the start.
  std::string add(const Device& device);
  // Adds the device and announces it once whole: "add" events for it, its interfaces
  // and its tty.
  std::string plug(const Device& device);
  // Announces the removal ("remove" events, children first) and takes the device and
  // everything below it away.
  void unplug(const std::string& sysname);

  // A tty that appears (or goes) after its adapter, below the adapter's first interface.
  void add_tty(const std::string& sysname, const std::string& tty_name);
  void remove_tty(const std::string& sysname);

  // How many times the device's node has been opened, by this process and its
  // children (0 for a device that cannot be opened).
  [[nodiscard]] std::size_t opened(const std::string& sysname) const;

  // The testbed's root: the value of UMOCKDEV_DIR.
  [[nodiscard]] std::filesystem::path root_dir() const;
  // The variables a child process needs to see this testbed (LD_PRELOAD, UMOCKDEV_DIR,
  // and ASAN_OPTIONS relaxed so that a sanitized child accepts the preload library).
  [[nodiscard]] std::map<std::string, std::string> child_env() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace usb_sim
