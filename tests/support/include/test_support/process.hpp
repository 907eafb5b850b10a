#pragma once
// Child processes and temporary folders for tests: start a real program with its own
// arguments, environment and working directory, capture what it writes, wait on it
// with a bound, and stop it by PID.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_support {

// A fresh folder under the system's temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Writes `contents` to `name` below the folder (creating parents) and returns its path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

// Where the project's programs are built (build/bin).
[[nodiscard]] std::filesystem::path bin_dir();

struct ProcessOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;   // set (or replace) these
  std::vector<std::string> unset_env;       // remove these
  std::optional<std::filesystem::path> cwd;
};

enum class Stream { Out, Err };

class Process {
 public:
  // Starts `program`; fails the test (and throws) when it cannot be started.
  Process(const std::filesystem::path& program, ProcessOptions options);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status (128 + signal number when killed), or nothing after `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; returns the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  void signal(int number) const;
  [[nodiscard]] bool running();

  [[nodiscard]] std::string output(Stream stream = Stream::Err) const;
  // Waits until the stream contains `needle`; false after `timeout` or when the child ended without it.
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout, Stream stream = Stream::Err);

 private:
  TempDir files_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` to the end (killed after `timeout`, status then -1).
RunResult run(const std::filesystem::path& program, ProcessOptions options,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace test_support
