/*
 * Implements the drill report. Figures are appended under a mutex, printed as an aligned table and
 * reduced to a status of 0 or 1. The constructor starts a watchdog thread that waits on a
 * condition variable for up to the time limit. The destructor sets `done`, wakes the watchdog and
 * joins it, so a drill that finishes in time ends the watchdog quietly. If the limit passes first,
 * the watchdog prints the table and ends the process with status 3. Resident-set figures are read
 * from /proc.
 */
#include "drill.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace drill {

struct Report::Watchdog {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

Report::Report(std::string title, std::chrono::seconds limit) : title_(std::move(title)), watchdog_(new Watchdog) {
  watchdog_->thread = std::thread([this, limit] { watch(limit); });
}

Report::~Report() {
  {
    std::lock_guard lock(watchdog_->mutex);
    watchdog_->done = true;
  }
  watchdog_->cv.notify_all();
  watchdog_->thread.join();
  delete watchdog_;
}

void Report::watch(std::chrono::seconds limit) {
  std::unique_lock lock(watchdog_->mutex);
  // The predicate form returns true only when `done` was set before the limit, and it rechecks
  // `done` after spurious wakeups.
  if (watchdog_->cv.wait_for(lock, limit, [this] { return watchdog_->done; })) return;
  {
    // Taking mutex_ keeps the timeout table from being printed in the middle of an add or note.
    std::lock_guard figures_lock(mutex_);
    print_locked();
    fmt::print("{}: FAILED: still running after {} s\n", title_, limit.count());
  }
  std::fflush(stdout);
  // Children of the drill run in its process group; scripts/drill ends them.
  std::_Exit(3);
}

void Report::add(std::string name, std::string value, std::string target, bool holds) {
  std::lock_guard lock(mutex_);
  figures_.push_back({std::move(name), std::move(value), std::move(target), holds});
}

void Report::note(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  figures_.push_back({std::move(name), std::move(value), "", true});
}

// The caller must hold mutex_. The starting widths 6 and 5 fit the header words "figure" and
// "value".
void Report::print_locked() const {
  std::size_t name_width = 6;
  std::size_t value_width = 5;
  for (const auto& figure : figures_) {
    name_width = std::max(name_width, figure.name.size());
    value_width = std::max(value_width, figure.value.size());
  }
  fmt::print("\n{}\n", title_);
  fmt::print("  {:<{}}  {:<{}}  {}\n", "figure", name_width, "value", value_width, "target");
  for (const auto& figure : figures_) {
    // An empty target marks a note, which gets no verdict.
    const auto verdict = figure.target.empty() ? "" : (figure.holds ? "  ok" : "  MISSED");
    fmt::print("  {:<{}}  {:<{}}  {}{}\n", figure.name, name_width, figure.value, value_width, figure.target, verdict);
  }
}

int Report::finish() {
  std::lock_guard lock(mutex_);
  print_locked();
  // Notes always hold, so only added figures can fail; an empty table passes.
  const bool all_hold = std::ranges::all_of(figures_, [](const Figure& figure) { return figure.holds; });
  fmt::print("{}: {}\n", title_, all_hold ? "passed" : "FAILED");
  std::fflush(stdout);
  return all_hold ? 0 : 1;
}

namespace {

long status_kib(int pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    // For a line like "VmRSS:  5120 kB", strtol skips the spaces and stops at " kB", giving 5120.
    // If the file cannot be opened or has no such line, the loop ends and -1 is returned.
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

long peak_rss_kib(int pid) { return status_kib(pid, "VmHWM:"); }
long rss_kib(int pid) { return status_kib(pid, "VmRSS:"); }

}  // namespace drill
