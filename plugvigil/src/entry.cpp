#include "plugvigil/entry.hpp"

#include "common/log.hpp"
#include "corvane/cli.hpp"
#include "corvane/config.hpp"
#include "plugvigil/config.hpp"
#include "plugvigil/lifecycle.hpp"
#include "plugvigil/termination.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

namespace plugvigil::entry {
namespace {

constexpr std::string_view kTarget = "plugvigil";
constexpr int kRuntimeThreads = 1;  // the io_context's concurrency hint

std::filesystem::path choose_config_path(const CLI::App& command) {
  if (auto given = corvane::cli::value(command, "--config")) return *given;
  if (auto found = corvane::config::find_app_config()) return *found;
  return "plugvigil.conf";
}

// Steps 5 to 7: the configuration, or the exit status when it cannot be used.
std::expected<Config, int> load_service_config(const CLI::App& command) {
  const auto path = choose_config_path(command);
  std::error_code ec;
  static_cast<void>(std::filesystem::status(path, ec));
  Config config;
  if (!ec) {
    logging::debug(kTarget, "Using configuration from file: '{}'", path.string());
    auto loaded = load_config(path);
    if (!loaded) {
      logging::error(kTarget, "Error parsing config file '{}': {}", path.string(), loaded.error().text());
      return std::unexpected(1);
    }
    config = std::move(*loaded);
  } else {
    logging::debug(kTarget, "Configuration file not found. Using default.");
  }
  logging::debug(kTarget, "{}", debug_form(config));
  return config;
}

asio::awaitable<int> run(std::vector<std::string> args) {
  logging::init_from_env();
  logging::info(kTarget, "{} v{} - starting", kTitle, kVersion);

  auto command = corvane::cli::app(kProgramName, kVersion);
  command->description(std::string(kTitle));
  command->add_option("--usb-portmap", "File containing map of USB port names")->type_name("FILE");
  if (auto status = corvane::cli::parse(*command, std::move(args), std::cout, std::cerr)) co_return *status;

  auto config = load_service_config(*command);
  if (!config) co_return config.error();
  co_return co_await lifecycle::serve(*command, std::move(*config));
}

}  // namespace

int main(int argc, const char* const* argv) {
  // Before any thread exists, so that every thread inherits the mask.
  termination::block_signals();
  // One malloc arena for all of the process's threads (a dozen: the buses' libraries',
  // the monitor's, the main thread). An arena per thread keeps pages of its own touched
  // for each; the threads allocate little and seldom at once, and each keeps a cache of
  // small blocks that it takes without the arena's lock.
  (void)mallopt(M_ARENA_MAX, 1);
  std::optional<asio::io_context> runtime;
  try {
    // Run by the main thread alone. Everything the service runs on the runtime is one
    // loop and the tasks it starts, which never block (USB work has the monitor's
    // threads, the buses their libraries' threads); worker threads would only add a
    // wake-up of another thread to every hand-off between them, and a stack each.
    runtime.emplace(kRuntimeThreads);
  } catch (...) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  int exit_status = 1;
  std::exception_ptr failure;
  // The entry task's end ends the runtime: tasks it left waiting (a client's consumer,
  // say) are abandoned with it.
  asio::co_spawn(*runtime, run(std::move(args)), [&](std::exception_ptr thrown, int status) {
    failure = thrown;
    exit_status = status;
    runtime->stop();
  });
  runtime->run();
  if (failure) std::rethrow_exception(failure);
  std::cout.flush();
  return exit_status;
}

}  // namespace plugvigil::entry
