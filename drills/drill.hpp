#pragma once
// What every drill reports: a table of figures, each with the target it is held to,
// and a status that is 0 only when every figure holds. A drill also bounds itself in
// time: past its limit it prints what it has and ends with status 3, so a hang is a
// failure with figures rather than a stuck run.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace drill {

struct Figure {
  std::string name;
  std::string value;
  std::string target;
  bool holds = true;
};

class Report {
 public:
  // `title` heads the table; the time limit starts now.
  Report(std::string title, std::chrono::seconds limit);
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // A figure held to a target; `holds` says whether it met it.
  void add(std::string name, std::string value, std::string target, bool holds);
  // A figure reported for information only.
  void note(std::string name, std::string value);

  // Prints the table; 0 when every figure holds, 1 otherwise.
  int finish();

 private:
  void print_locked() const;
  void watch(std::chrono::seconds limit);

  std::string title_;
  mutable std::mutex mutex_;
  std::vector<Figure> figures_;
  struct Watchdog;
  Watchdog* watchdog_;
};

// Peak resident set of a process so far (VmHWM), in KiB; -1 when it is gone.
long peak_rss_kib(int pid);
// Resident set of a process now (VmRSS), in KiB; -1 when it is gone.
long rss_kib(int pid);

}  // namespace drill
