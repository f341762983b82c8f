// The stderr line writer: a flood of one line collapses into the line and a
// count, other lines pass at once, and nothing counted is lost at exit.
#include "core/stderr_line.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

TEST(RepeatFilter, RepeatsWithinASecondBecomeOneCount) {
  RepeatFilter f;
  const TimePoint t0 = Clock::now();
  EXPECT_EQ(f.admit("reset", t0), "reset\n");
  EXPECT_EQ(f.admit("reset", t0 + 1ms), "");
  EXPECT_EQ(f.admit("reset", t0 + 999ms), "");
  // Another text passes at once; the first one's window is still open.
  EXPECT_EQ(f.admit("refused", t0 + 999ms), "refused\n");
  // A second after the first: its count, then the line opens a new window.
  EXPECT_EQ(f.admit("reset", t0 + 1000ms), "reset (repeated 2 more times within a second)\nreset\n");
  // The passed window of "refused" had no repeats: nothing to say for it.
  EXPECT_EQ(f.admit("other", t0 + 2500ms), "other\n");
  EXPECT_EQ(f.admit("other", t0 + 2600ms), "");
  EXPECT_EQ(f.admit("reset", t0 + 2600ms), "reset\n");
  EXPECT_EQ(f.admit("reset", t0 + 2700ms), "");
  EXPECT_EQ(f.flush(), "other (repeated 1 more time within a second)\nreset (repeated 1 more time within a second)\n");
  EXPECT_EQ(f.flush(), "");
}

TEST(RepeatFilter, TextsBeyondTheTableAreWrittenAsTheyCome) {
  RepeatFilter f;
  const TimePoint t0 = Clock::now();
  for (std::size_t k = 0; k < RepeatFilter::kTrackedLines; ++k) f.admit("line " + std::to_string(k), t0);
  EXPECT_EQ(f.admit("untracked", t0), "untracked\n");
  EXPECT_EQ(f.admit("untracked", t0), "untracked\n");
  EXPECT_EQ(f.admit("line 0", t0), "");  // still counted
  // Once the windows pass, the table has room again.
  EXPECT_EQ(f.admit("untracked", t0 + 1s), "line 0 (repeated 1 more time within a second)\nuntracked\n");
  EXPECT_EQ(f.admit("untracked", t0 + 1s), "");
}

// Runs `body` in a child process whose standard error is a pipe; returns
// what it wrote before exiting normally.
template <class Body>
std::string child_stderr(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    body();
    std::exit(0);  // runs the at-exit flush
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(StderrLine, AFloodIsCollapsedAndItsCountWrittenAtExit) {
  const std::string flood = "corvane registry connection failed: cannot write error reply: Broken pipe (os error 32)";
  const std::string out = child_stderr([&] {
    for (int k = 0; k < 500; ++k) write_stderr_line(flood);
    write_stderr_line("corvane registry accept failed: Too many open files (os error 24)");
    for (int k = 0; k < 500; ++k) write_stderr_line(flood);
  });
  // However the windows fell on a loaded machine, every one of the 1000
  // lines is accounted for, in a handful of lines.
  std::istringstream lines(out);
  std::string line;
  std::uint64_t floods = 0;
  int written = 0;
  int others = 0;
  const std::string counted = flood + " (repeated ";
  while (std::getline(lines, line)) {
    ++written;
    if (line == flood) {
      ++floods;
    } else if (line.rfind(counted, 0) == 0) {
      floods += std::stoull(line.substr(counted.size()));
      EXPECT_NE(line.find(" more time"), std::string::npos) << line;
    } else {
      EXPECT_EQ(line, "corvane registry accept failed: Too many open files (os error 24)");
      ++others;
    }
  }
  EXPECT_EQ(floods, 1000u) << out;
  EXPECT_EQ(others, 1);
  EXPECT_LE(written, 12) << out;
  EXPECT_EQ(out.substr(0, flood.size() + 1), flood + "\n");
}

}  // namespace
}  // namespace corvane::core
