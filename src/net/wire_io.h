// Frame operations over an Asio stream (a socket, or any type with
// async_read_some / async_write_some, such as net::TimedStream). Each runs
// inside its caller's coroutine and owns nothing but its counters and
// buffers. The frame rules themselves are proto::wire's (FrameReader,
// check_body_length): these only move the bytes.
//
// Abandoning one of them part-way (its caller's deadline fired) leaves the
// stream inside a frame: there is no way to resynchronise, so the caller
// must close the stream.
#pragma once

#include <array>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "net/io_error.h"
#include "proto/wire.h"

namespace corvane::net {

using proto::Bytes;
using proto::ByteView;
using proto::wire::FrameError;
using proto::wire::FrameReader;

// Completion token that hands back (error_code, n) instead of throwing.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Writes the prefix and the body, both in one vectored write while any of
// the prefix is outstanding. Nothing is written for an empty or over-limit
// body.
template <class Stream>
asio::awaitable<Status<FrameError>> write_frame_bytes(Stream& stream, ByteView body, std::uint64_t limit) {
  if (auto s = proto::wire::check_body_length(body.size(), limit); !s) co_return err(std::move(s).error());
  const auto prefix = proto::wire::length_prefix(static_cast<std::uint32_t>(body.size()));
  std::size_t prefix_done = 0;
  std::size_t body_done = 0;
  while (prefix_done < proto::wire::kPrefixBytes || body_done < body.size()) {
    std::error_code ec;
    std::size_t wrote;
    if (prefix_done < proto::wire::kPrefixBytes) {
      const std::array<asio::const_buffer, 2> bufs = {
          asio::buffer(prefix.data() + prefix_done, proto::wire::kPrefixBytes - prefix_done),
          asio::buffer(body.data() + body_done, body.size() - body_done)};
      std::tie(ec, wrote) = co_await stream.async_write_some(bufs, kAsTuple);
    } else {
      const auto rest = asio::buffer(body.data() + body_done, body.size() - body_done);
      std::tie(ec, wrote) = co_await stream.async_write_some(rest, kAsTuple);
    }
    if (ec) co_return err(frame_io_error(ec));
    if (wrote == 0) co_return err(frame_io_error(make_error_code(IoErrc::write_zero)));
    std::size_t to_prefix = std::min(wrote, proto::wire::kPrefixBytes - prefix_done);
    prefix_done += to_prefix;
    body_done += wrote - to_prefix;
  }
  co_return Unit{};
}

// Encodes in full before writing, so an encoding failure never leaves a
// partial frame on the stream.
template <class Stream, class M>
asio::awaitable<Status<FrameError>> write_frame(Stream& stream, const M& message, std::uint64_t limit) {
  auto body = proto::wire::encode_message(message, limit);
  if (!body) co_return err(std::move(body).error());
  co_return co_await write_frame_bytes(stream, ByteView(*body), limit);
}

// Reads into `reader` until it reaches a step other than kRead.
template <class Stream>
asio::awaitable<FrameReader::Step> drive_reads(Stream& stream, FrameReader& reader) {
  for (;;) {
    const auto want = asio::buffer(reader.want().data(), reader.want().size());
    auto [ec, n] = co_await stream.async_read_some(want, kAsTuple);
    const auto step = ec && ec != asio::error::eof ? reader.on_error(ec, io_error_text(ec))
                                                   : reader.on_read(n, ec == asio::error::eof);
    if (step != FrameReader::Step::kRead) co_return step;
  }
}

// The declared length, or nullopt when the stream ended cleanly between
// frames. No byte of the body is consumed.
template <class Stream>
asio::awaitable<Result<std::optional<std::uint32_t>, FrameError>> read_frame_length(Stream& stream,
                                                                                    std::uint64_t limit) {
  FrameReader reader(limit);
  const auto step = co_await drive_reads(stream, reader);
  if (step == FrameReader::Step::kError) co_return err(reader.take_error());
  if (step == FrameReader::Step::kEnd) co_return std::optional<std::uint32_t>{};
  co_return std::optional<std::uint32_t>{static_cast<std::uint32_t>(reader.length())};
}

// Reads exactly `length` bytes into one buffer allocated at that size.
template <class Stream>
asio::awaitable<Result<Bytes, FrameError>> read_frame_body(Stream& stream, std::uint64_t length) {
  FrameReader reader = FrameReader::for_body(length);
  if (length > 0 && co_await drive_reads(stream, reader) == FrameReader::Step::kError) {
    co_return err(reader.take_error());
  }
  co_return reader.take_body();
}

template <class Stream>
asio::awaitable<Result<std::optional<Bytes>, FrameError>> read_frame(Stream& stream, std::uint64_t limit) {
  FrameReader reader(limit);
  auto step = co_await drive_reads(stream, reader);
  if (step == FrameReader::Step::kLength && reader.start_body() == FrameReader::Step::kRead) {
    step = co_await drive_reads(stream, reader);
  }
  switch (step) {
    case FrameReader::Step::kEnd:
      co_return std::optional<Bytes>{};
    case FrameReader::Step::kError:
      co_return err(reader.take_error());
    default:
      co_return std::optional<Bytes>{reader.take_body()};
  }
}

}  // namespace corvane::net
