#pragma once
// A storm of simulated devices: device i is a keyboard, a mouse or a CDC serial device
// in turn (three, two and two subsystems), with vendor id 1209 and a product id of its
// own, at port 1 + i % 100 of bus 1 + i / 100. Each device is pulled once its "usb"
// arrival event has been seen, so the service has read it before it goes.
//
// Used from one thread (the drill's).

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "drill.hpp"
#include "test_support/process.hpp"
#include "usb_sim/testbed.hpp"

namespace drill {

class Storm {
 public:
  // Adds the root hubs of the buses the storm uses, quietly (before the service starts).
  Storm(usb_sim::Testbed& testbed, std::size_t devices);

  // Plugs device `index`.
  void plug(std::size_t index);
  // Looks at one published topic: the first "usb" event of a plugged device pulls it.
  // True when it was a storm device's "usb" event.
  bool seen(std::string_view topic);
  // Pulls every device still plugged (the service may no longer be there to see them).
  void unplug_all();

  [[nodiscard]] std::size_t plugged() const { return plugged_; }
  [[nodiscard]] std::size_t unplugged() const { return unplugged_; }
  // Plugged and not yet pulled.
  [[nodiscard]] std::size_t waiting() const { return plugged_ - unplugged_; }
  // Events the devices plugged so far must give: one per subsystem on arrival and again
  // on removal.
  [[nodiscard]] std::size_t expected_events() const { return expected_events_; }
  // Devices plugged whose "usb" topic was not seen exactly twice (arrival and removal).
  [[nodiscard]] std::size_t mismatched() const;

 private:
  struct Plugged {
    std::string sysname;
    std::size_t usb_events = 0;
    bool pulled = false;
  };

  usb_sim::Testbed& testbed_;
  std::map<unsigned, Plugged> devices_;  // by product id
  std::size_t plugged_ = 0;
  std::size_t unplugged_ = 0;
  std::size_t expected_events_ = 0;
};

// The lines of a service log that are not at info level or below (warnings, errors
// and anything libraries wrote), the last `limit` of them.
[[nodiscard]] std::string notable_lines(const std::string& log, std::size_t limit);
// After a failed drill: the service's warnings and errors on standard error, and its
// whole log in the file that DRILL_SERVICE_LOG names, if set.
void show_service_log(const std::string& log);
// The end of a drill: SIGTERM to the service, its exit status as the last figure
// (`what`: after what it is stopped), the report's status, and the service's log
// shown when the drill failed.
int stop_service_and_finish(Report& report, test_support::Process& service, std::string_view what);

}  // namespace drill
