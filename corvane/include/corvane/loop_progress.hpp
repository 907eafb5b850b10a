#pragma once
// What the adapter's loop tells a watcher outside it (a supervisor's watchdog, a
// readiness signal) about itself: the stage it is in, and how long its oldest piece of
// unfinished work has been waiting.
//
// A piece of work is an item the loop took (a request, a command) until its handling
// is done, and a publish it started (a reply, a message of the service's own) until the
// transport settles it, acknowledged or failed. An idle loop has no work pending, so it
// counts as healthy however long nothing arrives; a loop blocked in a handler, or whose
// publishes are never acknowledged, has work whose age keeps growing. The watcher picks
// the age it calls stuck.
//
// Sharing: the loop calls enter, start and finish (start and finish also from the
// publishes' completion handlers, on runtime threads); stage and pending_for may be
// called from any thread at any time. Each call takes one short lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

namespace corvane {

class LoopProgress {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Stage : std::uint8_t {
    Starting,  // connecting, announcing the start, subscribing
    Serving,   // the start-up event is published and every client subscribed
    Ended,     // the loop no longer serves; the shutdown sequence follows
  };
  // Called once per stage entered, on the loop's own task, after the stage is recorded:
  // it must return promptly and must not call back into the adapter.
  using StageObserver = std::function<void(Stage)>;

  LoopProgress() = default;
  explicit LoopProgress(StageObserver on_stage) : on_stage_(std::move(on_stage)) {}

  // The loop's side. enter records the stage and tells the observer; start marks a piece
  // of work taken on at `now`, and its ticket given to finish marks it done.
  using Ticket = Clock::time_point;
  void enter(Stage stage);
  [[nodiscard]] Ticket start(Clock::time_point now = Clock::now());
  void finish(Ticket ticket);

  // The watcher's side.
  [[nodiscard]] Stage stage() const;
  // How long the oldest piece of work still unfinished has been under way at `now`;
  // zero when there is none.
  [[nodiscard]] Clock::duration pending_for(Clock::time_point now = Clock::now()) const;

 private:
  StageObserver on_stage_;
  mutable std::mutex mutex_;
  Stage stage_ = Stage::Starting;
  std::multiset<Clock::time_point> pending_;
};

}  // namespace corvane
