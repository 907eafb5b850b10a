/*
 * Builds the bus endpoint URIs from environment variables. A variable that is unset, or not valid
 * UTF-8, counts as absent and its default applies. Setting OMBUD_USE_TCP switches the sub and push
 * endpoints from ipc socket files to TCP.
 */
#include "ombud/endpoints.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/utf8.hpp"
#include "ipc_directory.hpp"

namespace ombud {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !common::is_valid_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

std::string tcp_host() {
  auto host = variable("OMBUD_TCP_HOST").value_or("127.0.0.1");
  // A host of "*" yields loopback, the same as when the variable is unset.
  return host == "*" ? "127.0.0.1" : host;
}

// Any value selects TCP, even an empty one or "0".
bool use_tcp() { return variable("OMBUD_USE_TCP").has_value(); }

}  // namespace

std::string detail::ipc_directory(const std::filesystem::path& root) {
  if (auto path = variable("OMBUD_IPC_PATH")) return *path;
  std::error_code ignored;
  // With the error_code overload, a failed lookup counts as absent instead of throwing, so the
  // directory falls back to "/tmp".
  return std::filesystem::exists(root / "run" / "velna", ignored) ? "/run/velna" : "/tmp";
}

std::string ipc_pub_socket_uri() { return "ipc://" + detail::ipc_directory("/") + "/ombud-pub.sock"; }

std::string ipc_pull_socket_uri() { return "ipc://" + detail::ipc_directory("/") + "/ombud-pull.sock"; }

std::string tcp_sub_socket_uri() {
  return "tcp://" + tcp_host() + ":" + variable("OMBUD_TCP_PUB_PORT").value_or("5000");
}

std::string tcp_push_socket_uri() {
  return "tcp://" + tcp_host() + ":" + variable("OMBUD_TCP_PULL_PORT").value_or("5001");
}

std::string sub_socket_uri() { return use_tcp() ? tcp_sub_socket_uri() : ipc_pub_socket_uri(); }

std::string push_socket_uri() { return use_tcp() ? tcp_push_socket_uri() : ipc_pull_socket_uri(); }

}  // namespace ombud
