#include "core/stderr_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace corvane::core {

void RepeatFilter::append_count(std::string& out, const Tracked& t) {
  if (t.repeats == 0) return;
  out += t.line;
  out += " (repeated ";
  out += std::to_string(t.repeats);
  out += t.repeats == 1 ? " more time within a second)\n" : " more times within a second)\n";
}

std::string RepeatFilter::admit(std::string_view line, TimePoint now) {
  std::string out;
  // Windows that have passed: their counts first, in the order they opened.
  std::erase_if(tracked_, [&](const Tracked& t) {
    if (now < t.window_end) return false;
    append_count(out, t);
    return true;
  });
  const auto same = std::find_if(tracked_.begin(), tracked_.end(), [&](const Tracked& t) { return t.line == line; });
  if (same != tracked_.end()) {
    ++same->repeats;
    return out;
  }
  out += line;
  out += '\n';
  if (tracked_.size() < kTrackedLines) tracked_.push_back(Tracked{std::string(line), saturating_add(now, kWindow), 0});
  return out;
}

std::string RepeatFilter::flush() {
  std::string out;
  for (const Tracked& t : tracked_) append_count(out, t);
  tracked_.clear();
  return out;
}

namespace {

void write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;  // nowhere to report a failure to report
    done += static_cast<std::size_t>(n);
  }
}

struct StderrLines {
  std::mutex mutex;  // guards filter; a leaf: nothing is taken under it
  RepeatFilter filter;
};

void flush_at_exit();

// Never destroyed: a line written by another object's destructor at exit
// must still find it.
StderrLines& stderr_lines() {
  static StderrLines* const lines = [] {
    auto* made = new StderrLines;
    std::atexit(flush_at_exit);
    return made;
  }();
  return *lines;
}

void flush_at_exit() {
  StderrLines& lines = stderr_lines();
  std::string pending;
  {
    std::lock_guard<std::mutex> lock(lines.mutex);
    pending = lines.filter.flush();
  }
  write_all(pending);
}

}  // namespace

void write_stderr_line(std::string_view line) {
  StderrLines& lines = stderr_lines();
  const TimePoint now = Clock::now();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(lines.mutex);
    text = lines.filter.admit(line, now);
  }
  write_all(text);
}

}  // namespace corvane::core
