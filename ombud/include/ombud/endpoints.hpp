#pragma once
// Where the hub's two endpoints are. Every participant pushes to push_socket_uri (the
// hub's pull endpoint) and subscribes at sub_socket_uri (the hub's pub endpoint).
//
// Each function reads the environment afresh and cannot fail: a variable that is
// unset, or whose value is not valid UTF-8, counts as unset and its default applies.
//   OMBUD_IPC_PATH       directory of the socket files, verbatim   (default: /run/velna if it exists, else /tmp)
//   OMBUD_USE_TCP        any value, even empty, selects tcp        (default: ipc)
//   OMBUD_TCP_HOST       host of both tcp endpoints; "*" is 127.0.0.1 (default: 127.0.0.1)
//   OMBUD_TCP_PUB_PORT   pub port, verbatim text                   (default: 5000)
//   OMBUD_TCP_PULL_PORT  pull port, verbatim text                  (default: 5001)
// Callable from any thread (they only read the environment).

#include <string>

namespace ombud {

[[nodiscard]] std::string ipc_pub_socket_uri();   // ipc://<dir>/ombud-pub.sock
[[nodiscard]] std::string ipc_pull_socket_uri();  // ipc://<dir>/ombud-pull.sock
[[nodiscard]] std::string tcp_sub_socket_uri();   // tcp://<host>:<pub port>
[[nodiscard]] std::string tcp_push_socket_uri();  // tcp://<host>:<pull port>
[[nodiscard]] std::string sub_socket_uri();
[[nodiscard]] std::string push_socket_uri();

}  // namespace ombud
