// The record a watchdog reads: the age of the oldest unfinished piece of work, whatever
// order the pieces end in, and each stage told once.
#include "corvane/loop_progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using corvane::LoopProgress;
using namespace std::chrono_literals;

TEST(LoopProgress, PendingForIsTheAgeOfTheOldestUnfinishedWork) {
  LoopProgress progress;
  const auto t0 = LoopProgress::Clock::now();
  EXPECT_EQ(progress.pending_for(t0 + 1h), 0s) << "idle: nothing pending however long";

  const auto first = progress.start(t0);
  const auto second = progress.start(t0 + 2s);
  const auto third = progress.start(t0 + 2s);  // the same instant as another
  EXPECT_EQ(progress.pending_for(t0 + 5s), 5s);

  progress.finish(second);  // out of order: the oldest is still there
  EXPECT_EQ(progress.pending_for(t0 + 6s), 6s);
  progress.finish(first);
  EXPECT_EQ(progress.pending_for(t0 + 6s), 4s) << "the one started at the same instant is still pending";
  progress.finish(third);
  EXPECT_EQ(progress.pending_for(t0 + 6s), 0s);

  const auto late = progress.start(t0 + 10s);
  EXPECT_EQ(progress.pending_for(t0 + 9s), 0s) << "never negative";
  progress.finish(late);
}

TEST(LoopProgress, EachStageIsToldOnceInTheOrderEntered) {
  std::vector<LoopProgress::Stage> seen;
  LoopProgress progress([&](LoopProgress::Stage stage) { seen.push_back(stage); });
  EXPECT_EQ(progress.stage(), LoopProgress::Stage::Starting);
  progress.enter(LoopProgress::Stage::Serving);
  progress.enter(LoopProgress::Stage::Serving);
  progress.enter(LoopProgress::Stage::Ended);
  EXPECT_EQ(progress.stage(), LoopProgress::Stage::Ended);
  EXPECT_EQ(seen, (std::vector<LoopProgress::Stage>{LoopProgress::Stage::Serving, LoopProgress::Stage::Ended}));
}

}  // namespace
