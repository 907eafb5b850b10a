#pragma once
// Termination signals (SIGINT, SIGTERM, SIGHUP) taken by one thread of their own.
//
// The signals are blocked before any other thread exists, so every thread inherits the
// mask and none of them (ZeroMQ's, Paho's, libusb's, the runtime's) has a system call
// interrupted by them; the handler thread alone waits for them with sigwait.

#include <functional>

namespace plugvigil::termination {

// Blocks the three signals in the calling thread and so in every thread it starts
// afterwards. Call first thing in main, before the runtime starts its threads.
void block_signals();

// Starts the handler thread, which calls `on_signal` once for every signal that
// arrives, for the rest of the process's life. False when the thread cannot start.
// Call once, after block_signals().
[[nodiscard]] bool install(std::function<void()> on_signal);

}  // namespace plugvigil::termination
