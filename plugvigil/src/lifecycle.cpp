/*
 * Runs the service from start to exit: it loads the USB port map, connects the clients, builds the
 * systemd notifier and the RPC adapter, installs the termination handler, starts the USB monitor
 * and serves until the adapter's run ends. The notifier is shared by the adapter's progress
 * reports, the signal thread and the monitor's count callback, and each holds its own pointer to
 * it. The coroutine returns the exit code: 0 after a clean shutdown, 1 when the clients or the
 * adapter fail, and 2 when the monitor cannot start.
 */
#include "plugvigil/lifecycle.hpp"

#include "common/log.hpp"
#include "corvane/cli.hpp"
#include "corvane/client_setup.hpp"
#include "corvane/config.hpp"
#include "corvane/obj_adapter.hpp"
#include "plugvigil/error.hpp"
#include "plugvigil/monitor.hpp"
#include "plugvigil/notify.hpp"
#include "plugvigil/service.hpp"
#include "plugvigil/termination.hpp"
#include "usb_info/usb_portmap.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace plugvigil::lifecycle {
namespace {

constexpr std::string_view kTarget = "plugvigil";
constexpr std::string_view kServiceName = "plugvigil";
constexpr std::string_view kNamespace = "vigil";
constexpr std::string_view kServiceVersion = "0.3.2";
constexpr std::string_view kPortMapFile = "usb-portmap.conf";

// Faults that a single start-up never meets; nothing sensible is left to do.
[[noreturn]] void stop_with(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// A path given on the command line wins over one found by the config search. With neither, an
// empty path goes to initialize_from_file_or_default, and any failure aborts.
void load_port_map(const CLI::App& command) {
  std::filesystem::path path;
  if (auto given = corvane::cli::value(command, "--usb-portmap")) {
    path = *given;
  } else if (auto found = corvane::config::find_config(kPortMapFile)) {
    path = *found;
  }
  if (!usb_info::UsbPortMap::initialize_from_file_or_default(path)) stop_with("Error loading portmap file.");
}

std::vector<std::string> protocols(const corvane::ClientList& clients) {
  std::vector<std::string> names;
  for (const auto& client : clients) names.emplace_back(client->protocol());
  return names;
}

// Quotes each name and brackets the list, so {"x", "y"} gives ["x", "y"].
std::string protocol_list(const std::vector<std::string>& protocols) {
  std::vector<std::string> quoted;
  for (const auto& name : protocols) quoted.push_back(fmt::format("\"{}\"", name));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

using SharedVigil = corvane::SharedService<VigilService>;

// The same service is registered under two singletons, "vigil" and "svc", and each skeleton holds
// its own handle to it.
void register_service(corvane::ObjAdapter& adapter, const SharedVigil& service) {
  adapter.register_singleton("vigil", std::make_unique<plugvigil_api::Skel>(plugvigil_api::SharedService(service)));
  adapter.register_singleton(
      "svc", std::make_unique<plugvigil_api_v1::svc::Skel>(plugvigil_api_v1::svc::SharedService(service)));
}

// The monitor's threads stop only when nothing else holds the service; otherwise (a
// call ended abnormally, or a reference leaked) it is left as it is.
void stop_service(SharedVigil service) {
  // Quit is requested before join, which then waits for the threads to finish.
  if (auto sole = service.take_if_sole()) {
    sole->quit();
    sole->join();
  }
}

}  // namespace

asio::awaitable<int> serve(const CLI::App& command, Config config) {
  load_port_map(command);

  auto clients = corvane::cli::get_edge_hal_clients(command);
  if (!clients) {
    logging::error(kTarget, "{}", clients.error().text());
    co_return 1;
  }
  const auto buses = protocols(*clients);
  logging::info(kTarget, "Serving on buses: {}", protocol_list(buses));
  // Shared with the signal thread, which outlives this task.
  const auto notifier = notify::Notifier::from_environment(buses);

  auto adapter = std::make_unique<corvane::ObjAdapter>(corvane::ObjAdapter::new_multi_namespace(
      std::string(kServiceName), std::string(kNamespace), std::string(kServiceVersion), std::move(*clients)));
  adapter->report_progress_to(notifier->progress());
  auto publisher = adapter->publisher();

  // Runs on the signal thread for each signal. The notifier is marked stopping first, then the
  // adapter is asked to shut down, and the result of that request is ignored.
  if (!termination::install([publisher, notifier] {
        notifier->stopping();
        static_cast<void>(corvane::ObjAdapter::shutdown_handler(publisher));
      })) {
    stop_with("Error setting Ctrl-C handler");
  }

  // The monitor passes each changed attached-device count straight to the notifier from its own
  // thread.
  auto monitor = monitor::Monitor::create(std::move(config), publisher,
                                          [notifier](std::size_t count) { notifier->devices_attached(count); });
  if (!monitor) {
    logging::error(kTarget, "Error starting monitor: {}", monitor.error().text());
    co_return 2;
  }
  // From here on, the service handle is shared by the skeletons registered below and by this task.
  auto service = SharedVigil::make(std::move(*monitor));
  register_service(*adapter, service);

  logging::info(kTarget, "Running RPC adapter");
  auto ended = co_await adapter->run();
  // Dropping the adapter releases the handles its skeletons hold, so stop_service can find the
  // service sole.
  adapter.reset();
  if (!ended) {
    // A supervisor must see the failure to restart the service.
    logging::error(kTarget, "{}", Error::messaging(ended.error().text()).text());
    co_return 1;
  }
  logging::info(kTarget, "Shutting down");
  // Only reached on a clean run, so a failed run leaves the monitor as it is.
  stop_service(std::move(service));
  logging::info(kTarget, "Exiting");
  co_return 0;
}

}  // namespace plugvigil::lifecycle
