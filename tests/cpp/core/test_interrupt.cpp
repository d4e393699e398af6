// The per-thread interruption hook: no scope never interrupts, a scope polls at
// its interval only, a yes is kept, and nested scopes and threads are separate.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/interrupt.hpp"

namespace quarn {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using Clock = InterruptScope::Clock;

TEST(Interrupt, WithoutAScopeNothingInterrupts) {
  EXPECT_FALSE(check_interrupt());
  EXPECT_FALSE(interrupt_requested());
}

TEST(Interrupt, PollsOnlyOncePerIntervalAndKeepsAYes) {
  int polls = 0;
  bool answer = false;
  {
    InterruptScope scope([&] { return ++polls, answer; }, milliseconds(20));
    // Within the first interval the poll is not called at all.
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(check_interrupt());
    EXPECT_LE(polls, 1);  // at most one, should the loop have outlasted the interval
    std::this_thread::sleep_for(milliseconds(25));
    EXPECT_FALSE(check_interrupt());
    const int after_no = polls;
    EXPECT_GE(after_no, 1);
    answer = true;
    std::this_thread::sleep_for(milliseconds(25));
    EXPECT_FALSE(interrupt_requested());  // never polls
    EXPECT_TRUE(check_interrupt());
    EXPECT_TRUE(scope.interrupted());
    // Kept without polling again, even once the poll would answer no.
    answer = false;
    const int after_yes = polls;
    std::this_thread::sleep_for(milliseconds(25));
    EXPECT_TRUE(check_interrupt());
    EXPECT_TRUE(interrupt_requested());
    EXPECT_EQ(polls, after_yes);
  }
  EXPECT_FALSE(check_interrupt());
}

TEST(Interrupt, NestedScopesRestoreTheOuterOneAndThreadsAreSeparate) {
  InterruptScope outer([] { return false; }, Clock::duration::zero());
  {
    InterruptScope inner([] { return true; }, Clock::duration::zero());
    EXPECT_TRUE(check_interrupt());
    bool other_thread = true;
    std::thread([&] { other_thread = check_interrupt() || interrupt_requested(); }).join();
    EXPECT_FALSE(other_thread);
  }
  EXPECT_FALSE(check_interrupt());
  EXPECT_FALSE(outer.interrupted());
}

TEST(Interrupt, ALongIntervalNeverPolls) {
  int polls = 0;
  InterruptScope scope([&] { return ++polls, true; }, hours(1));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(check_interrupt());
  EXPECT_EQ(polls, 0);
}

}  // namespace
}  // namespace quarn
