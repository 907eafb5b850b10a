/*
 * Tracks a loop's current stage and its unfinished work, all under one mutex. enter reports each
 * stage change to on_stage_; start and finish add and remove time-point tickets; pending_for
 * measures from the first pending ticket.
 */
#include "corvane/loop_progress.hpp"

#include <algorithm>

namespace corvane {

void LoopProgress::enter(Stage stage) {
  {
    std::lock_guard lock(mutex_);
    // Entering the stage already held is a no-op and fires no callback.
    if (stage_ == stage) return;
    stage_ = stage;
  }
  // The callback runs after the lock is released, so it may call back into this object.
  if (on_stage_) on_stage_(stage);
}

LoopProgress::Ticket LoopProgress::start(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  pending_.insert(now);
  return now;
}

void LoopProgress::finish(Ticket ticket) {
  std::lock_guard lock(mutex_);
  // A ticket not in pending_ is ignored. Otherwise exactly one matching entry is erased.
  if (auto found = pending_.find(ticket); found != pending_.end()) pending_.erase(found);
}

LoopProgress::Stage LoopProgress::stage() const {
  std::lock_guard lock(mutex_);
  return stage_;
}

LoopProgress::Clock::duration LoopProgress::pending_for(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return Clock::duration::zero();
  // Clamped so a `now` earlier than the ticket gives zero rather than a negative wait.
  return std::max(Clock::duration::zero(), now - *pending_.begin());
}

}  // namespace corvane
