#include "proto/wire.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace corvane::proto::wire {

std::string FrameError::display() const {
  switch (kind_) {
    case Kind::Io:
      return text_;
    case Kind::TruncatedLength:
      return "length prefix ended after " + std::to_string(a_) + " of " + std::to_string(kPrefixBytes) +
             " bytes";
    case Kind::ZeroLength:
      return "a zero-length frame is not a MessagePack envelope";
    case Kind::TooLarge:
      return "frame declares " + std::to_string(a_) + " bytes, over the " + std::to_string(b_) +
             "-byte limit";
    case Kind::TruncatedBody:
      return "frame body ended after " + std::to_string(b_) + " of " + std::to_string(a_) + " bytes";
    case Kind::Encode:
      return "cannot encode MessagePack: " + text_;
    case Kind::Decode:
      return "cannot decode MessagePack: " + text_;
  }
  return "unknown frame error";
}

FrameReader::Step FrameReader::on_read(std::size_t n, bool ended) {
  got_ += n;
  const bool stopped = ended || n == 0;
  if (!in_body_) {
    if (stopped && got_ < kPrefixBytes) {
      if (got_ == 0) return Step::kEnd;
      return fail(FrameError::truncated_length(got_));
    }
    if (got_ < kPrefixBytes) return Step::kRead;
    length_ = prefix_length(prefix_.data());
    if (length_ == 0) return fail(FrameError::zero_length());
    if (length_ > limit_) return fail(FrameError::too_large(length_, limit_));
    return Step::kLength;
  }
  if (got_ == length_) return Step::kFrame;
  if (stopped) return fail(FrameError::truncated_body(length_, got_));
  if (got_ == body_.size()) {
    // Full, and more declared: what arrived earns the next step.
    const auto doubled = std::max<std::uint64_t>(2 * body_.size(), kFirstBodyBytes);
    grow_body(static_cast<std::size_t>(std::min<std::uint64_t>(length_, doubled)));
  }
  return Step::kRead;
}

FrameReader::Step FrameReader::start_body() {
  uncount();
  body_ = {};
  grow_body(static_cast<std::size_t>(std::min<std::uint64_t>(length_, kFirstBodyBytes)));
  in_body_ = true;
  got_ = 0;
  return length_ == 0 ? Step::kFrame : Step::kRead;
}

namespace {

// Body bytes held by unfinished readers (and HeldBytes), and their peak
// since the last trim.
std::atomic<std::uint64_t> g_body_bytes{0};
std::atomic<std::uint64_t> g_body_peak{0};

void count_held(std::size_t added) {
  const std::uint64_t now = g_body_bytes.fetch_add(added, std::memory_order_relaxed) + added;
  std::uint64_t peak = g_body_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_body_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

HeldBytes::HeldBytes(std::size_t n) : n_(n >= kHeldBytesFrom ? n : 0) {
  if (n_ != 0) count_held(n_);
}

HeldBytes::~HeldBytes() {
  if (n_ != 0) g_body_bytes.fetch_sub(n_, std::memory_order_relaxed);
}

FrameReader::FrameReader(FrameReader&& other) noexcept
    : limit_(other.limit_),
      length_(other.length_),
      prefix_(other.prefix_),
      body_(std::move(other.body_)),
      got_(other.got_),
      in_body_(other.in_body_),
      counted_(std::exchange(other.counted_, 0)),
      error_(std::move(other.error_)) {}

void FrameReader::grow_body(std::size_t size) {
  // reserve first: resize alone may round the capacity up past `size`.
  body_.reserve(size);
  // Only the new part is zeroed, and the reads fill it right away.
  body_.resize(size);
  const std::size_t added = body_.capacity() - counted_;
  counted_ = body_.capacity();
  count_held(added);
}

void FrameReader::uncount() {
  if (counted_ == 0) return;
  g_body_bytes.fetch_sub(counted_, std::memory_order_relaxed);
  counted_ = 0;
}

std::uint64_t frame_body_bytes() { return g_body_bytes.load(std::memory_order_relaxed); }

bool trim_after_frame_burst() {
  const std::uint64_t now = g_body_bytes.load(std::memory_order_relaxed);
  std::uint64_t peak = g_body_peak.load(std::memory_order_relaxed);
  if (peak < now + kTrimAfterBytes) return false;
  // One caller trims a burst: another that looked at the same peak, or a
  // new peak counted since the look, makes this exchange fail.
  if (!g_body_peak.compare_exchange_strong(peak, now, std::memory_order_relaxed)) return false;
  // Bodies past glibc's mmap threshold went back on free already; the
  // smaller ones (the first steps of every body) sit in the arenas.
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  return true;
}

std::string trailing_bytes_text(std::size_t n) {
  return std::to_string(n) + " trailing byte(s) after the envelope";
}

}  // namespace corvane::proto::wire
