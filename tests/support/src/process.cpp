/*
 * Runs child programs with posix_spawn, sending their stdout and stderr into files in a
 * per-Process TempDir and taking stdin from /dev/null, and polls them with waitpid. status_ caches
 * the decoded exit status once the child is reaped. Later waits, signals and the destructor then
 * treat the child as finished and never reap or signal a PID that may have been reused. run()
 * combines starting, a bounded wait and stopping, then reads both files.
 */
#include "test_support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace test_support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place and creates the folder with owner-only permissions.
  std::string pattern = (fs::temp_directory_path() / "plugvigil-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The moved-from path is cleared, so that object's destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& name, std::string_view contents) const {
  const auto target = path_ / name;
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << contents;
  return target;
}

fs::path bin_dir() { return PLUGVIGIL_BIN_DIR; }

namespace {

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  // Copies the parent's environment into a map; unset names are erased before env is applied, so a
  // name listed in both ends up set.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos) env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The pointers refer into texts, which must outlive the spawn and must not be resized.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// A child killed by SIGTERM (15) decodes to 143.
int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

}  // namespace

Process::Process(const fs::path& program, ProcessOptions options) {
  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  auto env_texts = build_environment(options);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto out_path = (files_.path() / "stdout").string();
  const auto err_path = (files_.path() / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto cwd = options.cwd ? options.cwd->string() : std::string();
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // posix_spawn does not search PATH, so program must be a path to the file itself.
  const int rc = posix_spawn(&pid_, argv_texts[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // When this throws, files_ is already built, and its destructor removes the folder.
  if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
}

Process::~Process() {
  // Only an unreaped child is killed; waitpid then reaps it, so no zombie remains.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
}

std::optional<int> Process::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    // WNOHANG polls without blocking; the loop checks every 5 ms until the deadline, and a zero
    // timeout makes a single check.
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = decode(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

// Reaps the child if it has ended, so running() also fills status_.
bool Process::running() { return !wait_for_exit(0ms).has_value(); }

void Process::signal(int number) const {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

int Process::stop(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  // If the child outlasts grace after SIGTERM, SIGKILL follows with a further 10 s wait, and the
  // result is -1 if even that passes.
  if (auto status = wait_for_exit(grace)) return *status;
  signal(SIGKILL);
  return wait_for_exit(10s).value_or(-1);
}

std::string Process::output(Stream stream) const {
  return read_file(files_.path() / (stream == Stream::Out ? "stdout" : "stderr"));
}

bool Process::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout, Stream stream) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (output(stream).find(needle) != std::string::npos) return true;
    // The stream is read once more after the child ends or time runs out, so output written just
    // before exit still counts.
    if (!running() || std::chrono::steady_clock::now() >= deadline) return output(stream).find(needle) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
}

RunResult run(const fs::path& program, ProcessOptions options, std::chrono::milliseconds timeout) {
  Process process(program, std::move(options));
  RunResult result;
  const auto status = process.wait_for_exit(timeout);
  // On timeout the child gets SIGTERM and 1 s before SIGKILL, and the result still reports -1.
  if (!status) process.stop(1s);
  result.status = status.value_or(-1);
  result.out = process.output(Stream::Out);
  result.err = process.output(Stream::Err);
  return result;
}

}  // namespace test_support
