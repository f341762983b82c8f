// The frame codec: length prefix rules, body reads, vectored writes and the
// message encoder's limits, driven through a scripted stream.
#include <gtest/gtest.h>

#include "proto/envelope.h"
#include "proto/wire_io.h"
#include "test_support.h"

namespace corvane::proto::wire {
namespace {

using testing::hex;
using testing::run_coro;
using testing::ScriptedStream;

using LengthResult = Result<std::optional<std::uint32_t>, FrameError>;
using FrameResult = Result<std::optional<Bytes>, FrameError>;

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

// A peer declares half a megabyte and sends it in slices, pausing after
// each: the reader's buffer stays proportional to what arrived (at most
// twice it, or the first step), and the body comes out whole.
TEST(FrameReaderMemory, BufferGrowsWithTheBytesThatArrived) {
  constexpr std::uint32_t kDeclared = 524288;
  const std::uint64_t before = frame_body_bytes();
  FrameReader reader(1u << 20);
  auto put = [&](std::span<const std::uint8_t> bytes) {
    FrameReader::Step step = FrameReader::Step::kRead;
    while (!bytes.empty()) {
      auto want = reader.want();
      const std::size_t n = std::min(want.size(), bytes.size());
      std::copy_n(bytes.begin(), n, want.begin());
      bytes = bytes.subspan(n);
      step = reader.on_read(n, false);
      if (step != FrameReader::Step::kRead) break;
    }
    return step;
  };
  const auto prefix = length_prefix(kDeclared);
  ASSERT_EQ(put(prefix), FrameReader::Step::kLength);
  ASSERT_EQ(reader.start_body(), FrameReader::Step::kRead);
  EXPECT_LE(reader.body_capacity(), FrameReader::kFirstBodyBytes) << "a silent peer costs one first step";
  EXPECT_LE(frame_body_bytes() - before, FrameReader::kFirstBodyBytes);

  Bytes sent(kDeclared);
  for (std::size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<std::uint8_t>(k * 7 + k / 251);
  std::size_t arrived = 0;
  for (std::size_t slice : {1u, 4095u, 1u, 10000u, 70000u, 3u, 200000u}) {
    ASSERT_EQ(put(std::span(sent).subspan(arrived, slice)), FrameReader::Step::kRead);
    arrived += slice;
    EXPECT_LE(reader.body_capacity(), std::max<std::size_t>(2 * arrived, FrameReader::kFirstBodyBytes)) << arrived;
    EXPECT_GE(reader.body_capacity(), arrived);
  }
  ASSERT_EQ(put(std::span(sent).subspan(arrived)), FrameReader::Step::kFrame);
  EXPECT_EQ(reader.body_capacity(), kDeclared);
  EXPECT_EQ(reader.take_body(), sent);
  EXPECT_EQ(frame_body_bytes(), before) << "a taken body is no longer counted";

  // A reader that fails or is dropped mid-body gives its count back too.
  {
    FrameReader dropped = FrameReader::for_body(kDeclared);
    EXPECT_GT(frame_body_bytes(), before);
  }
  EXPECT_EQ(frame_body_bytes(), before);
  FrameReader dropped = FrameReader::for_body(kDeclared);
  EXPECT_GT(frame_body_bytes(), before);
  EXPECT_EQ(dropped.on_read(0, true), FrameReader::Step::kError);
  EXPECT_EQ(dropped.error().display(), "frame body ended after 0 of 524288 bytes");
  EXPECT_EQ(frame_body_bytes(), before);
}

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

TEST(FrameRead, ZeroLengthBodyReadsNothing) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  s.input = hex("01 02");
  auto r = run_coro(ctx, read_frame_body(s, 0));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(s.reads, 0u);
}

struct WriteCase {
  const char* name;
  std::vector<std::size_t> plan;
};

class FrameWrite : public ::testing::TestWithParam<WriteCase> {};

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

TEST(FrameWrite, FirstWriteCarriesPrefixAndBodyTogether) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  Bytes body(1000, 0x7f);
  auto r = run_coro(ctx, write_frame_bytes(s, ByteView(body), 2000));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(s.writes, 1u);
  EXPECT_EQ(s.output.size(), 1004u);
}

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

TEST(FrameWrite, WriteFrameEncodesBeforeWriting) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  RegistryProtocolError e{"bad", "worse"};
  auto r = run_coro(ctx, write_frame(s, e, 5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FrameError::Kind::TooLarge);
  EXPECT_TRUE(s.output.empty());
}

TEST(EncodeMessage, LimitIsInclusiveAndCappedAtThePrefixRange) {
  RegistryProtocolError e{"c", "m"};
  auto body = encode_message(e, 1000);
  ASSERT_TRUE(body.ok());
  auto n = body->size();
  EXPECT_TRUE(encode_message(e, n).ok());
  auto over = encode_message(e, n - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(),
            "frame declares " + std::to_string(n) + " bytes, over the " + std::to_string(n - 1) + "-byte limit");
  // The check itself, for a length the prefix cannot carry.
  auto huge = check_body_length(4294967296ull, UINT64_MAX);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().limit(), 4294967295ull);
  EXPECT_EQ(huge.error().length(), 4294967296ull);
}

TEST(DecodeMessage, TrailingBytesAndEmptyInput) {
  Bytes doc = hex("82 a4 63 6f 64 65 a1 78 a7 6d 65 73 73 61 67 65 a1 79 01 02 03");
  auto r = decode_message<RegistryProtocolError>(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "cannot decode MessagePack: 3 trailing byte(s) after the envelope");
  auto empty = decode_message<RegistryProtocolError>(ByteView{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), FrameError::Kind::Decode);
}

TEST(FrameErrorDisplay, AllSevenTexts) {
  EXPECT_EQ(FrameError::io(make_error_code(IoErrc::write_zero)).display(), "failed to write the complete frame");
  EXPECT_EQ(FrameError::io(std::error_code(ECONNRESET, std::system_category())).display(),
            "Connection reset by peer (os error 104)");
  EXPECT_EQ(FrameError::io(asio::error::connection_reset).display(), "Connection reset by peer (os error 104)");
  EXPECT_EQ(FrameError::truncated_length(1).display(), "length prefix ended after 1 of 4 bytes");
  EXPECT_EQ(FrameError::zero_length().display(), "a zero-length frame is not a MessagePack envelope");
  EXPECT_EQ(FrameError::too_large(9, 8).display(), "frame declares 9 bytes, over the 8-byte limit");
  EXPECT_EQ(FrameError::truncated_body(100, 10).display(), "frame body ended after 10 of 100 bytes");
  EXPECT_EQ(FrameError::encode("x").display(), "cannot encode MessagePack: x");
  EXPECT_EQ(FrameError::decode("y").display(), "cannot decode MessagePack: y");
}

}  // namespace
}  // namespace corvane::proto::wire
