#include "core/pid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::core {
namespace {

// The cached id is this process's, and a forked child reads its own at once
// (the id was cached before the fork, as it is on every hot path).
TEST(ThisPid, IsTheProcessIdAlsoInAForkedChild) {
  ASSERT_EQ(this_pid(), static_cast<std::uint32_t>(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(this_pid() == static_cast<std::uint32_t>(::getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(this_pid(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace corvane::core
