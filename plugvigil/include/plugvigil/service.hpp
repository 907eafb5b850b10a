#pragma once
// The object that the RPC adapter serves: both API versions of the service interface on
// top of the USB monitor. Shared behind one lock between the entry task and the two
// skeletons; ping and version keep each API's own defaults.

#include "plugvigil/monitor.hpp"
#include "plugvigil_api/api.hpp"
#include "plugvigil_api_v1/svc.hpp"

namespace plugvigil {

class VigilService final : public plugvigil_api::Service, public plugvigil_api_v1::svc::Service {
 public:
  explicit VigilService(monitor::Monitor monitor) : monitor_(std::move(monitor)) {}

  // Asks the monitor for a whole-system scan without waiting (the skeleton calls it
  // holding the service's lock on the adapter's task) and returns; the scan is
  // published later, one per request. General("Internal Channel Error") when the
  // monitor's channel is closed.
  [[nodiscard]] corvane::Result<void> publish_scan() override;

  // Stops the monitor: quit() wakes libusb's event thread, join() waits for it.
  void quit() { monitor_.quit(); }
  void join() { monitor_.join(); }

 private:
  monitor::Monitor monitor_;
};

}  // namespace plugvigil
