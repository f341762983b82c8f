// The one way the system writes a line to standard error: a failed
// connection task, a failed accept, a task that ended in an exception. The
// lines are the system's own reports and keep their texts; what this adds
// is that a flood of one line cannot fill a disk.
//
// A line is written whole with one write(2), so lines from several threads
// never mix. The first of identical lines is written at once and opens a
// window of one second; repeats inside the window are only counted. When
// the window has passed, the next line written (of any text) is preceded by
// one line with the count:
//
//   {line} (repeated {n} more times within a second)
//
// and counts still pending when the process exits are written then. A
// steady flood of one line thus costs two lines a second. At most
// kTrackedLines different texts are counted at once; a line beyond that is
// written as it comes.
//
// Any thread. The filter's state is behind one mutex, a leaf in every lock
// order; the write itself happens after it is released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace corvane::core {

// Writes `line` and a newline to standard error, as described above.
void write_stderr_line(std::string_view line);

// The rule itself, without the clock or the descriptor, for tests: what to
// write for each line. Not thread-safe; write_stderr_line guards its own.
class RepeatFilter {
 public:
  static constexpr Clock::duration kWindow = std::chrono::seconds(1);
  static constexpr std::size_t kTrackedLines = 32;

  // The text to write for `line` arriving at `now` (each line ending in a
  // newline): the counts of windows that have passed, then the line itself
  // unless it repeats one inside its window. Often empty.
  std::string admit(std::string_view line, TimePoint now);
  // The counts of every window that holds repeats, whether it has passed or
  // not; forgets them.
  std::string flush();

 private:
  struct Tracked {
    std::string line;
    TimePoint window_end;
    std::uint64_t repeats = 0;
  };
  // Appends the count of `t` to `out` when it has repeats.
  static void append_count(std::string& out, const Tracked& t);

  std::vector<Tracked> tracked_;
};

}  // namespace corvane::core
