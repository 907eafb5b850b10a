// ombud: the least hub that keeps the local bus's forwarding contract, for tests and
// local runs. It binds PULL at the address of push_socket_uri() and PUB at that of
// sub_socket_uri(), republishes every multipart message unchanged, and stops on SIGINT
// or SIGTERM. An ipc socket file left behind by a hub that died is removed first; one
// that a live hub still serves is left alone, and this hub exits with status 1.
//
// Ready once it logs "Listening: pull <endpoint>, pub <endpoint>" (info level, target
// "ombud"), with the endpoints actually bound, so "tcp://127.0.0.1:*" picks free ports.

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "common/log.hpp"
#include "ombud/endpoints.hpp"

namespace {

constexpr std::string_view kTarget = "ombud";
constexpr std::string_view kIpcScheme = "ipc://";
// Deep queues: a subscriber that falls behind a burst should not lose messages here.
constexpr int kHighWaterMark = 100'000;

std::optional<std::filesystem::path> ipc_path(std::string_view uri) {
  if (!uri.starts_with(kIpcScheme)) return std::nullopt;
  return std::filesystem::path(uri.substr(kIpcScheme.size()));
}

// True when some process accepts connections on the socket file.
bool socket_is_served(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return false;
  text.copy(address.sun_path, text.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool served = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return served;
}

// ZeroMQ would replace the file silently, taking the endpoint from a hub that still
// serves it; so a served file stops this hub, and only a stale one is removed.
bool claim_socket_file(std::string_view uri) {
  const auto path = ipc_path(uri);
  std::error_code ec;
  if (!path || !std::filesystem::is_socket(*path, ec)) return true;
  if (socket_is_served(*path)) {
    logging::error(kTarget, "Another hub serves {}", path->string());
    return false;
  }
  if (std::filesystem::remove(*path, ec)) logging::info(kTarget, "Removed stale socket file {}", path->string());
  return true;
}

void remove_own_socket(std::string_view uri) {
  std::error_code ignored;
  if (const auto path = ipc_path(uri)) std::filesystem::remove(*path, ignored);
}

zmq::socket_t bind_socket(zmq::context_t& context, zmq::socket_type type, const std::string& uri) {
  zmq::socket_t socket(context, type);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvhwm, kHighWaterMark);
  socket.set(zmq::sockopt::sndhwm, kHighWaterMark);
  socket.bind(uri);
  return socket;
}

// Waits for SIGINT or SIGTERM (blocked in every thread) and shuts the context down,
// which ends the forwarding loop. Any other wake-up (SIGUSR1 from main) just returns.
void wait_for_stop(const sigset_t& signals, zmq::context_t& context) {
  int number = 0;
  sigwait(&signals, &number);
  if (number == SIGUSR1) return;
  logging::info(kTarget, "Stopping on signal {}", number);
  context.shutdown();
}

int forward(const sigset_t& signals, const std::string& pull_uri, const std::string& pub_uri) {
  zmq::context_t context;
  std::thread stopper(wait_for_stop, std::cref(signals), std::ref(context));
  int status = 0;
  std::vector<std::string> bound;  // only these socket files are ours to remove
  try {
    auto pull = bind_socket(context, zmq::socket_type::pull, pull_uri);
    bound.push_back(pull_uri);
    auto pub = bind_socket(context, zmq::socket_type::pub, pub_uri);
    bound.push_back(pub_uri);
    logging::info(kTarget, "Listening: pull {}, pub {}", pull.get(zmq::sockopt::last_endpoint),
                  pub.get(zmq::sockopt::last_endpoint));
    zmq::proxy(pull, pub);
  } catch (const zmq::error_t& error) {
    if (error.num() != ETERM) {
      logging::error(kTarget, "{}", error.what());
      status = 1;
      pthread_kill(stopper.native_handle(), SIGUSR1);
    }
  }
  stopper.join();
  for (const auto& uri : bound) remove_own_socket(uri);
  return status;
}

}  // namespace

int main() {
  logging::init_from_env();
  // Blocked before any thread starts, so that only the stopper thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const auto pull_uri = ombud::push_socket_uri();
  const auto pub_uri = ombud::sub_socket_uri();
  if (!claim_socket_file(pull_uri) || !claim_socket_file(pub_uri)) return 1;
  return forward(signals, pull_uri, pub_uri);
}
