// Helpers shared by the protocol tests: hex byte strings, a MessagePack
// builder for hand-made documents, and a scripted Asio stream.
#pragma once

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/msgpack.h"

namespace corvane::proto::testing {

inline Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    if (!s.empty()) s += ' ';
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Builds documents by hand, including encodings our Writer never produces
// (a non-negative int 8, a float key, a str key in bin form...).
class Doc {
 public:
  Doc& map(std::size_t n) { return w_.map_header(n), *this; }
  Doc& arr(std::size_t n) { return w_.array_header(n), *this; }
  Doc& s(std::string_view v) { return w_.str(v), *this; }
  Doc& u(std::uint64_t v) { return w_.uint(v), *this; }
  Doc& i(std::int64_t v) { return w_.sint(v), *this; }
  Doc& b(bool v) { return w_.boolean(v), *this; }
  Doc& nil() { return w_.nil(), *this; }
  Doc& f(double v) { return w_.f64(v), *this; }
  Doc& bin(std::string_view v) { return w_.bin(as_bytes(v)), *this; }
  Doc& raw(std::string_view hex_text) {
    auto b = hex(hex_text);
    w_.raw(b);
    return *this;
  }
  const Bytes& bytes() const { return out_; }
  operator ByteView() const { return out_; }

 private:
  Bytes out_;
  Writer w_{out_};
};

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

}  // namespace corvane::proto::testing
