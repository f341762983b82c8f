// Spin, then park: a thread confined to one CPU must not spin (it would
// only delay the thread it waits for, which needs that CPU), and a spin
// ends as soon as its condition holds.
#include "core/spin.h"

#include <sched.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

TEST(Spin, AThreadConfinedToOneCpuLooksOnceAndDoesNotSpin) {
  int looks = 0;
  bool helps = true;
  std::thread confined([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    helps = spinning_helps();
    // A window long enough that a spin would be seen looking many times.
    EXPECT_FALSE(spin_until_ready(10s, [&] {
      ++looks;
      return false;
    }));
  });
  confined.join();
  EXPECT_FALSE(helps);
  EXPECT_EQ(looks, 1);
}

TEST(Spin, ASpinEndsWhenItsConditionHolds) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU: nothing spins";
  int looks = 0;
  EXPECT_TRUE(spin_until_ready(10s, [&] { return ++looks == 3; }));
  EXPECT_EQ(looks, 3);
  // And gives up at the end of its window.
  EXPECT_FALSE(spin_until_ready(1ms, [] { return false; }));
}

}  // namespace
}  // namespace corvane::core
