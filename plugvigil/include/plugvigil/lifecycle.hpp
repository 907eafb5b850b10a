#pragma once
// The service from its bus clients to its exit: port map, clients, adapter, termination
// handler, monitor, registration, the adapter's loop, and the shutdown sequence.

#include "plugvigil/config.hpp"

#include <CLI/CLI.hpp>
#include <asio/awaitable.hpp>

namespace plugvigil::lifecycle {

// Runs on the entry task after the configuration is loaded; yields the exit status:
// 0 after a shutdown, 1 when the clients cannot be set up or the loop ended with an
// error, 2 when the monitor cannot start. Termination signals must already be blocked
// in every thread (termination::block_signals).
[[nodiscard]] asio::awaitable<int> serve(const CLI::App& command, Config config);

}  // namespace plugvigil::lifecycle
