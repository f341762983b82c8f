// A scripted Asio stream for the frame operations of net/wire_io.h, and a
// way to run one coroutine to its end in a test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "proto/msgpack.h"

namespace corvane::net::testing {

using proto::Bytes;

// An in-memory stream for the frame operations: reads hand out at most
// `max_read` bytes each, writes accept what `write_plan` allows (the last
// entry repeats; 0 accepts nothing).
class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;
  explicit ScriptedStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  executor_type get_executor() const { return ex_; }

  Bytes input;
  std::size_t in_pos = 0;
  std::size_t max_read = SIZE_MAX;
  std::size_t reads = 0;
  std::vector<std::size_t> write_plan{SIZE_MAX};
  std::size_t writes = 0;
  Bytes output;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          ++reads;
          std::size_t want = asio::buffer_size(bufs);
          std::size_t n = std::min({want, max_read, input.size() - in_pos});
          asio::buffer_copy(bufs, asio::buffer(input.data() + in_pos, n));
          in_pos += n;
          std::error_code ec;
          if (n == 0 && want > 0) ec = asio::error::eof;
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          std::size_t allow = write_plan[std::min(writes, write_plan.size() - 1)];
          ++writes;
          std::size_t left = allow;
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs) && left > 0;
               ++it) {
            asio::const_buffer b = *it;
            std::size_t take = std::min(left, b.size());
            auto* p = static_cast<const std::uint8_t*>(b.data());
            output.insert(output.end(), p, p + take);
            n += take;
            left -= take;
          }
          asio::post(ex_, [h = std::move(handler), n]() mutable { h(std::error_code{}, n); });
        },
        token, buffers);
  }

 private:
  asio::any_io_executor ex_;
};

// co_spawn needs a default-constructible result; Result is not one.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> coro) {
  co_return co_await std::move(coro);
}

// Runs one coroutine to completion on a private io_context.
template <class T>
T run_coro(asio::io_context& ctx, asio::awaitable<T> coro) {
  auto fut = asio::co_spawn(ctx, as_optional(std::move(coro)), asio::use_future);
  ctx.restart();
  ctx.run();
  return std::move(*fut.get());
}

}  // namespace corvane::net::testing
