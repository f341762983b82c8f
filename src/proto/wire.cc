#include "proto/wire.h"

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
    length_ = (std::uint64_t{prefix_[0]} << 24) | (std::uint64_t{prefix_[1]} << 16) |
              (std::uint64_t{prefix_[2]} << 8) | std::uint64_t{prefix_[3]};
    if (length_ == 0) return fail(FrameError::zero_length());
    if (length_ > limit_) return fail(FrameError::too_large(length_, limit_));
    return Step::kLength;
  }
  if (got_ == body_.size()) return Step::kFrame;
  if (stopped) return fail(FrameError::truncated_body(body_.size(), got_));
  return Step::kRead;
}

FrameReader::Step FrameReader::start_body() {
  body_.assign(length_, 0);
  in_body_ = true;
  got_ = 0;
  return length_ == 0 ? Step::kFrame : Step::kRead;
}

std::string trailing_bytes_text(std::size_t n) {
  return std::to_string(n) + " trailing byte(s) after the envelope";
}

}  // namespace corvane::proto::wire
