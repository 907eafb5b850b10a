/*
 * Finds a configuration file by probing a fixed list of places in order and returning the first
 * path that exists. The current directory and its config subdirectory come first, then the
 * executable's directory, the home directory's velna subdirectory, /etc/<app> and
 * /etc/velna/<app>. The executable path is read from the /proc/self/exe link, and its stem doubles
 * as the app name when none is given. The public functions resolve that path and hand it to the
 * detail versions, which take it as a parameter. Each probe is traced in the log.
 */
#include "corvane/config.hpp"
#include "common/quote.hpp"
#include "common/log.hpp"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace corvane::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corvane::config";

bool exists(const fs::path& candidate, std::string_view message) {
  logging::trace(kTarget, "{}{}", message, common::quote(candidate.string()));
  std::error_code ec;
  // A path counts only when status reports no error, so a missing entry, a broken link or a
  // refused lookup all count as absent.
  static_cast<void>(fs::status(candidate, ec));  // follows links; any kind of entry counts
  return !ec;
}

std::optional<fs::path> home_dir() {
  // HOME wins; the password database is consulted only when HOME is unset.
  if (const char* home = std::getenv("HOME"); home != nullptr) return fs::path(home);
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> exe_stem(const std::optional<fs::path>& exe) {
  if (!exe || !exe->has_filename()) return std::nullopt;
  // stem() drops only the last extension: "/opt/bin/svc.bin" gives "svc".
  return exe->stem().string();
}

}  // namespace

namespace detail {

std::optional<fs::path> current_exe() {
  std::error_code ec;
  // When the link cannot be read there is no executable path, and the search then stops after the
  // current directory.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::optional<fs::path> find_config_for_app(std::string_view app, std::string_view name,
                                            const std::optional<fs::path>& exe) {
  std::error_code ec;
  if (const auto cwd = fs::current_path(ec); !ec) {
    if (auto p = cwd / name; exists(p, "Searching for config in $PWD ")) return p;
    if (auto p = cwd / "config" / name; exists(p, "Searching for config in $PWD/config ")) return p;
  }
  // Without an executable path, the executable, home and /etc locations are never tried.
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  if (auto p = exe->parent_path() / name; exists(p, "Searching for config in exe path: ")) return p;
  if (const auto home = home_dir()) {
    if (auto p = *home / "velna" / name; exists(p, "Searching for config in home: ")) return p;
  }
  if (auto p = fs::path("/etc") / app / name; exists(p, "Searching for config in /etc ")) return p;
  if (auto p = fs::path("/etc") / "velna" / app / name; exists(p, "Searching for config in Velna /etc ")) return p;
  return std::nullopt;
}

std::optional<fs::path> find_app_config(const std::optional<fs::path>& exe) {
  const auto stem = exe_stem(exe);
  if (!stem) return std::nullopt;
  // replace_extension swaps the stem's own last extension: an executable "a.b.c" has stem "a.b"
  // and looks for "a" plus kAppConfigExtension, while the /etc subdirectory stays "a.b".
  const auto name = fs::path(*stem).replace_extension(kAppConfigExtension);
  return find_config_for_app(*stem, name.string(), exe);
}

}  // namespace detail

std::optional<fs::path> find_config_for_app(std::string_view app, std::string_view name) {
  return detail::find_config_for_app(app, name, detail::current_exe());
}

std::optional<fs::path> find_config(std::string_view name) {
  const auto exe = detail::current_exe();
  const auto stem = exe_stem(exe);
  if (!stem) return std::nullopt;
  return detail::find_config_for_app(*stem, name, exe);
}

std::optional<fs::path> find_app_config() { return detail::find_app_config(detail::current_exe()); }

}  // namespace corvane::config
