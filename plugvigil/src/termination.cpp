/*
 * Routes SIGINT, SIGTERM and SIGHUP to a callback on a detached thread that waits for them with
 * sigwait and calls the callback again for each one. sigwait only sees these signals reliably if
 * block_signals has run before other threads start, so every thread inherits the blocked mask.
 */
#include "plugvigil/termination.hpp"

#include <pthread.h>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

namespace plugvigil::termination {
namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_signals() {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool install(std::function<void()> on_signal) {
  try {
    std::thread([on_signal = std::move(on_signal)] {
      const sigset_t set = termination_set();
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) on_signal();
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace plugvigil::termination
