#include "plugvigil/entry.hpp"

#include "common/log.hpp"
#include "corvane/cli.hpp"
#include "corvane/config.hpp"
#include "plugvigil/config.hpp"
#include "plugvigil/lifecycle.hpp"
#include "plugvigil/termination.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

namespace plugvigil::entry {
namespace {

constexpr std::string_view kTarget = "plugvigil";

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
  std::optional<asio::thread_pool> runtime;
  try {
    runtime.emplace(std::max(2U, std::thread::hardware_concurrency()));
  } catch (...) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto status = asio::co_spawn(*runtime, run(std::move(args)), asio::use_future);
  const int exit_status = status.get();
  std::cout.flush();
  runtime->stop();
  runtime->join();
  return exit_status;
}

}  // namespace plugvigil::entry
