#pragma once
// Real libusb over a simulated tree: the devices as a fresh libusb context lists them.

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstdlib>
#include <string>

#include "usb_sim/testbed.hpp"

namespace usb_info::testing {

// One per test at a time (one testbed per process).
class SimulatedTree {
 public:
  SimulatedTree() { setenv("PLUGVIGIL_USB_IDS", USB_INFO_TEST_DATA "/usb.ids", 1); }
  ~SimulatedTree() {
    if (devices_) libusb_free_device_list(devices_, 1);
    if (context_) libusb_exit(context_);
  }
  SimulatedTree(const SimulatedTree&) = delete;
  SimulatedTree& operator=(const SimulatedTree&) = delete;

  // The device at `sysname` ("1-2.4", "usb1"), listed by a context made on the first
  // call: add every device before asking for one.
  libusb_device* device(const std::string& sysname) {
    if (!context_) {
      EXPECT_EQ(libusb_init(&context_), 0);
      count_ = libusb_get_device_list(context_, &devices_);
    }
    for (ssize_t i = 0; i < count_; ++i) {
      if (sysname_of(devices_[i]) == sysname) return devices_[i];
    }
    ADD_FAILURE() << "libusb does not list " << sysname;
    return nullptr;
  }

  usb_sim::Testbed testbed;

 private:
  static std::string sysname_of(libusb_device* device) {
    std::uint8_t ports[7];
    const int count = libusb_get_port_numbers(device, ports, 7);
    std::string name = std::to_string(libusb_get_bus_number(device));
    if (count <= 0) return "usb" + name;
    for (int i = 0; i < count; ++i) name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return name;
  }

  libusb_context* context_ = nullptr;
  libusb_device** devices_ = nullptr;
  ssize_t count_ = 0;
};

class SimulatedUsb : public ::testing::Test {
 protected:
  SimulatedTree tree_;
};

}  // namespace usb_info::testing
