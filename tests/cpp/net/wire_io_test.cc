// The frame operations over a stream (net/wire_io.h): length prefix rules,
// body reads that never ask past the frame, vectored writes, driven through
// a scripted stream; and the fuzzer's synchronous driver of the same frame
// reader against them.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "../../../fuzz/frame_reader.h"
#include "net/io_error.h"
#include "net/stream_support.h"
#include "net/wire_io.h"
#include "proto/envelope.h"
#include "proto/test_support.h"

namespace corvane::net {
namespace {

using proto::ByteView;
using proto::testing::hex;
using proto::wire::FrameError;
using proto::wire::RegistryProtocolError;
using testing::run_coro;
using testing::ScriptedStream;

// One parameterized frame read. The hex stream is fed through a ScriptedStream whose reads hand
// out at most max_read bytes, and limit is the largest declared body length read_frame accepts.
// Every case sets exactly one of body and error; the other stays null.
struct ReadCase {
  const char* name;
  const char* stream;  // hex
  std::uint64_t limit;
  std::size_t max_read;
  // Either the body (hex) or the error text; "none" for a clean end.
  const char* body;
  const char* error;
};

class FrameRead : public ::testing::TestWithParam<ReadCase> {};

// Runs read_frame to its end. A non-null error is compared with the display text. Otherwise "none"
// expects a clean end (ok, with an empty optional), and any other body must equal the bytes read.
// AtLimit and OverLimit show that the limit is inclusive: 3 bytes with limit 3 is read, while 4
// with limit 3 is refused.
TEST_P(FrameRead, ReadsOrRefuses) {
  const auto& c = GetParam();
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  s.input = hex(c.stream);
  s.max_read = c.max_read;
  auto r = run_coro(ctx, read_frame(s, c.limit));
  if (c.error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().display();
  if (std::string_view(c.body) == "none") {
    EXPECT_FALSE(r->has_value());
  } else {
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, hex(c.body));
  }
}

// The prefix is four big-endian bytes. "00 00 00 64" declares 100, and only ten bytes follow, so
// TruncatedBody fails "after 10 of 100". "ff ff ff ff" declares 4294967295 and is refused from the
// prefix alone. The name lambda makes each case name the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRead,
    ::testing::Values(
        ReadCase{"EmptyStreamIsCleanEnd", "", 100, SIZE_MAX, "none", nullptr},
        ReadCase{"TwoPrefixBytes", "00 00", 100, SIZE_MAX, nullptr, "length prefix ended after 2 of 4 bytes"},
        ReadCase{"ZeroLength", "00 00 00 00 c0", 100, SIZE_MAX, nullptr,
                 "a zero-length frame is not a MessagePack envelope"},
        ReadCase{"AtLimit", "00 00 00 03 93 01 02", 3, SIZE_MAX, "93 01 02", nullptr},
        ReadCase{"OverLimit", "00 00 00 04 94 01 02 03", 3, SIZE_MAX, nullptr,
                 "frame declares 4 bytes, over the 3-byte limit"},
        ReadCase{"HugeDeclaredLength", "ff ff ff ff", 1024, SIZE_MAX, nullptr,
                 "frame declares 4294967295 bytes, over the 1024-byte limit"},
        ReadCase{"TruncatedBody", "00 00 00 64 01 02 03 04 05 06 07 08 09 0a", 1000, SIZE_MAX, nullptr,
                 "frame body ended after 10 of 100 bytes"},
        ReadCase{"OneByteReads", "00 00 00 02 c3 c2", 100, 1, "c3 c2", nullptr},
        ReadCase{"ThreeByteReads", "00 00 00 05 01 02 03 04 05", 100, 3, "01 02 03 04 05", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Two frames back to back, then the end of input. After the first read, in_pos is 5 (a 4-byte
// prefix plus a 1-byte body), so the second frame's prefix is still unread. The third read then
// finds no bytes and reports a clean end.
TEST(FrameRead, LeavesTheNextFrameUntouched) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  s.input = hex("00 00 00 01 c0 00 00 00 02 c3 c2");
  auto first = run_coro(ctx, read_frame(s, 100));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(s.in_pos, 5u);  // reads never ask past the frame
  auto second = run_coro(ctx, read_frame(s, 100));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(**second, hex("c3 c2"));
  auto end = run_coro(ctx, read_frame(s, 100));
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

// read_frame_length on its own: 00 00 01 00 is 256, over 16. The error carries both numbers, and
// in_pos 4 shows that the body bytes aa bb were left in the stream.
TEST(FrameRead, RefusedLengthLeavesStreamAfterPrefix) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  s.input = hex("00 00 01 00 aa bb");
  auto r = run_coro(ctx, read_frame_length(s, 16));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FrameError::Kind::TooLarge);
  EXPECT_EQ(r.error().length(), 256u);
  EXPECT_EQ(r.error().limit(), 16u);
  EXPECT_EQ(s.in_pos, 4u);
}

// A zero body length returns an empty body without calling async_read_some, so reads stays 0 and
// the input bytes are untouched.
TEST(FrameRead, ZeroLengthBodyReadsNothing) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  s.input = hex("01 02");
  auto r = run_coro(ctx, read_frame_body(s, 0));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(s.reads, 0u);
}

// plan becomes the ScriptedStream's write_plan: each write accepts the next entry's byte count,
// and the last entry repeats.
struct WriteCase {
  const char* name;
  std::vector<std::size_t> plan;
};

class FrameWrite : public ::testing::TestWithParam<WriteCase> {};

// Whatever the writer accepts each time, the output must be the prefix 00 00 00 08 followed by the
// 8 body bytes. For example, SplitInBody takes 6 bytes (the prefix plus two body bytes), then 1,
// then the rest.
TEST_P(FrameWrite, SameBytesWhateverTheWriterAccepts) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  s.write_plan = GetParam().plan;
  Bytes body = hex("93 01 02 03 a3 61 62 63");
  auto r = run_coro(ctx, write_frame_bytes(s, ByteView(body), 100));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(s.output, hex("00 00 00 08 93 01 02 03 a3 61 62 63"));
}

INSTANTIATE_TEST_SUITE_P(Plans, FrameWrite,
                         ::testing::Values(WriteCase{"AllAtOnce", {SIZE_MAX}}, WriteCase{"ThreeThenRest", {3, SIZE_MAX}},
                                           WriteCase{"OneByteAtATime", {1}}, WriteCase{"SplitInBody", {6, 1, SIZE_MAX}}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no write limit, a single async_write_some takes the prefix and the 1000-byte body together,
// 1004 bytes, rather than one write for the prefix and another for the body.
TEST(FrameWrite, FirstWriteCarriesPrefixAndBodyTogether) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  Bytes body(1000, 0x7f);
  auto r = run_coro(ctx, write_frame_bytes(s, ByteView(body), 2000));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(s.writes, 1u);
  EXPECT_EQ(s.output.size(), 1004u);
}

// Both refusals, an empty body and 101 bytes over a 100-byte limit, come before any write. Both
// use the same stream, so writes 0 and an empty output cover both calls.
TEST(FrameWrite, RefusalsWriteNothing) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  Bytes empty;
  auto r = run_coro(ctx, write_frame_bytes(s, ByteView(empty), 100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "a zero-length frame is not a MessagePack envelope");
  Bytes big(101, 1);
  auto r2 = run_coro(ctx, write_frame_bytes(s, ByteView(big), 100));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().display(), "frame declares 101 bytes, over the 100-byte limit");
  EXPECT_EQ(s.writes, 0u);
  EXPECT_TRUE(s.output.empty());
}

// The first write takes two prefix bytes and every later write accepts none. A write that makes no
// progress ends the frame as an Io error instead of being retried.
TEST(FrameWrite, WriterThatAcceptsNothingIsAnIoError) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  s.write_plan = {2, 0};
  Bytes body = hex("c3");
  auto r = run_coro(ctx, write_frame_bytes(s, ByteView(body), 100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FrameError::Kind::Io);
  EXPECT_EQ(r.error().display(), "failed to write the complete frame");
}

// With a 5-byte limit the encoded error value is refused as TooLarge, and the empty output shows
// the size check runs on the encoding before anything is written.
TEST(FrameWrite, WriteFrameEncodesBeforeWriting) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  RegistryProtocolError e{"bad", "worse"};
  auto r = run_coro(ctx, write_frame(s, e, 5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FrameError::Kind::TooLarge);
  EXPECT_TRUE(s.output.empty());
}

// ---- the fuzzer's frame reader against the stream reader ----------------------

struct Outcome {
  // what is the outcome as text, and position is the stream offset reached after that read.
  std::string what;  // "frame <hex>", "end" or the error's display text
  std::size_t position;
};

// Maps either reader's result to one text form, so that the async and sync outcomes can be
// compared as strings.
std::string describe(const Result<std::optional<Bytes>, FrameError>& r) {
  if (!r.ok()) return r.error().display();
  if (!r->has_value()) return "end";
  return "frame " + proto::testing::to_hex(**r);
}

// Reads frame after frame from one ScriptedStream until an error or a clean end, recording each
// outcome with in_pos after it.
std::vector<Outcome> read_all_async(const Bytes& stream, std::size_t max_read, std::uint64_t limit) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  s.input = stream;
  s.max_read = max_read;
  std::vector<Outcome> out;
  for (;;) {
    auto r = run_coro(ctx, read_frame(s, limit));
    out.push_back({describe(r), s.in_pos});
    if (!r.ok() || !r->has_value()) return out;
  }
}

// The synchronous side cuts each read by max_read the same way. When a read yields no bytes it
// returns `end` (no_message_available), the same code passed to read_frame_sync as its
// end-of-stream signal.
std::vector<Outcome> read_all_sync(const Bytes& stream, std::size_t max_read, std::uint64_t limit) {
  std::size_t pos = 0;
  const auto end = std::make_error_code(std::errc::no_message_available);
  auto read_some = [&](std::span<std::uint8_t> want) -> std::pair<std::error_code, std::size_t> {
    std::size_t n = std::min({want.size(), max_read, stream.size() - pos});
    if (n == 0) return {end, 0};
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, want.begin());
    pos += n;
    return {std::error_code{}, n};
  };
  std::vector<Outcome> out;
  for (;;) {
    auto r = fuzz::read_frame_sync(read_some, limit, end);
    out.push_back({describe(r), pos});
    if (!r.ok() || !r->has_value()) return out;
  }
}

// Each stream is run under every max_read (1, 2, 3, unlimited) and every limit (3, 4, 100). Both
// readers must give the same outcomes at the same positions. For example, the 94 01 02 03 frame is
// read at limit 4 or 100 but refused at 3.
TEST(FuzzRegressions, SynchronousFrameReaderMatchesStreamReader) {
  const char* streams[] = {
      "",
      "00",
      "00 00 00",
      "00 00 00 00 c0",
      "00 00 00 01 c0",
      "00 00 00 01 c0 00 00 00 02 c3 c2",
      "00 00 00 03 93 01 02 00 00",
      "00 00 00 05 01 02",
      "00 00 00 10 01",
      "00 00 00 04 94 01 02 03 00 00 00 03",
      "ff ff ff ff",
      "00 00 00 02 c3 c2 00 00 00 00",
  };
  for (const char* text : streams) {
    Bytes stream = hex(text);
    for (std::size_t max_read : {std::size_t{1}, std::size_t{2}, std::size_t{3}, SIZE_MAX}) {
      for (std::uint64_t limit : {3u, 4u, 100u}) {
        auto want = read_all_async(stream, max_read, limit);
        auto got = read_all_sync(stream, max_read, limit);
        // Sizes are asserted first so that indexing got[k] below stays in range.
        ASSERT_EQ(got.size(), want.size()) << text << " max_read " << max_read << " limit " << limit;
        for (std::size_t k = 0; k < want.size(); ++k) {
          EXPECT_EQ(got[k].what, want[k].what) << text << " max_read " << max_read << " limit " << limit;
          EXPECT_EQ(got[k].position, want[k].position) << text << " max_read " << max_read << " limit " << limit;
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::net
