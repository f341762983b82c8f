// The synchronous frame codec: the message encoder's limits, the decoder's
// trailing-byte rule and the error texts. The stream operations are tested
// in net/wire_io_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "proto/envelope.h"
#include "proto/wire.h"
#include "test_support.h"

namespace corvane::proto::wire {
namespace {

using testing::hex;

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
  // An I/O error shows the text it was given (net::frame_io_error gives the
  // system's; net/io_error_test.cc checks those).
  const std::error_code reset(ECONNRESET, std::system_category());
  const FrameError io = FrameError::io(reset, "Connection reset by peer (os error 104)");
  EXPECT_EQ(io.display(), "Connection reset by peer (os error 104)");
  EXPECT_EQ(io.io_code(), reset);
  EXPECT_EQ(FrameError::truncated_length(1).display(), "length prefix ended after 1 of 4 bytes");
  EXPECT_EQ(FrameError::zero_length().display(), "a zero-length frame is not a MessagePack envelope");
  EXPECT_EQ(FrameError::too_large(9, 8).display(), "frame declares 9 bytes, over the 8-byte limit");
  EXPECT_EQ(FrameError::truncated_body(100, 10).display(), "frame body ended after 10 of 100 bytes");
  EXPECT_EQ(FrameError::encode("x").display(), "cannot encode MessagePack: x");
  EXPECT_EQ(FrameError::decode("y").display(), "cannot decode MessagePack: y");
}

}  // namespace
}  // namespace corvane::proto::wire
