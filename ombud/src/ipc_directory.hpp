#pragma once
// Where the ipc socket files are, with the file system root as a parameter so that
// both defaults can be tried without touching the machine's own /run.

#include <filesystem>
#include <string>

namespace ombud::detail {

// OMBUD_IPC_PATH when set (and valid UTF-8), verbatim; otherwise "/run/velna" when
// run/velna exists below `root` (any kind of entry), else "/tmp". The endpoint
// functions pass "/".
[[nodiscard]] std::string ipc_directory(const std::filesystem::path& root);

}  // namespace ombud::detail
