#include "transport/server/reply_writer.h"

#include <sys/socket.h>

#include <exception>
#include <system_error>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/coroutine_warnings.h"
#include "core/deadline.h"
#include "core/stderr_line.h"
#include "net/gather_send.h"
#include "net/timed_stream.h"

CORVANE_ALLOW_ASIO_FRAME_DELETE

namespace corvane::transport::server {

ReplyWriter::ReplyWriter(asio::ip::tcp::socket& socket, KeepAlive& owner,
                         std::chrono::steady_clock::duration write_timeout)
    : socket_(socket), fd_(socket.native_handle()), owner_(owner), write_timeout_(write_timeout) {}

void ReplyWriter::set_holding_replies(bool hold) {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  holding_ = hold;
}

void ReplyWriter::gather() {
  // Each frame leaves from its own buffer, uncopied. The vector keeps its
  // capacity between sends.
  iov_.clear();
  iov_.reserve(sending_.size());
  for (const auto& q : sending_) iov_.push_back({const_cast<std::uint8_t*>(q.frame.data()), q.frame.size()});
  iov_first_ = 0;
}

net::GatherSent ReplyWriter::send_gathered() {
  std::size_t sent = 0;
  std::error_code error;  // the reply's writers learn only that it failed
  return net::send_gathered(fd_, iov_, iov_first_, sent, error);
}

asio::awaitable<bool> ReplyWriter::send_rest(core::TimePoint deadline) {
  for (;;) {
    if (core::Clock::now() >= deadline) co_return false;
    auto wait = net::wait_writable(socket_);
    auto ex = co_await asio::this_coro::executor;
    auto raced = core::with_deadline(ex, deadline, std::move(wait));
    auto ready = co_await std::move(raced);
    if (!ready) co_return false;  // the deadline passed first
    const net::GatherSent sent = send_gathered();
    if (sent != net::GatherSent::would_block) co_return sent == net::GatherSent::done;
  }
}

void ReplyWriter::finish_batch(bool ok) {
  if (!ok) {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    write_failed_ = true;
  }
  for (auto& q : sending_) {
    if (q.done != nullptr) std::exchange(q.done, nullptr)->written(ok);
  }
  sending_.clear();
}

ReplyWriter::Drain ReplyWriter::drain(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (pending_.empty()) {
      writing_ = false;
      blocked_.store(false, std::memory_order_release);
      const bool notify = std::exchange(free_waited_, false);
      lock.unlock();
      if (notify) writer_free_.notify_one();
      return Drain::kIdle;
    }
    sending_.swap(pending_);  // both keep their capacity
    const bool open = write_open_ && !write_failed_;
    // The deadline starts now, with the gate held.
    if (open) write_deadline_ = core::saturating_add(core::Clock::now(), write_timeout_);
    lock.unlock();
    net::GatherSent sent = net::GatherSent::failed;
    if (open) {
      gather();
      sent = send_gathered();
      if (sent == net::GatherSent::would_block) {
        lock.lock();
        blocked_.store(true, std::memory_order_release);
        lock.unlock();
        return Drain::kBlocked;
      }
    }
    finish_batch(sent == net::GatherSent::done);
    lock.lock();
  }
}

void ReplyWriter::hand_to_loop() {
  // The spawn posts when called off the loop: the loop's writer then owns
  // the gate and the rest of the batch.
  asio::co_spawn(socket_.get_executor(), finish_writes(owner_.keep_alive()), [](const std::exception_ptr& e) {
    if (e) core::write_stderr_line("an RPC reply send failed while starting");
  });
}

asio::awaitable<void> ReplyWriter::finish_writes(std::shared_ptr<void> keep) {
  for (;;) {
    bool ok = false;
    try {
      auto rest = send_rest(write_deadline_);
      ok = co_await std::move(rest);
    } catch (...) {
      ok = false;  // only the writability wait can throw (out of memory)
    }
    finish_batch(ok);
    std::unique_lock<std::mutex> lock(gate_mutex_);
    if (drain(lock) == Drain::kIdle) break;
  }
  // Replies that waited for room have left or been given up: if they were
  // a burst, its memory goes back now.
  (void)proto::wire::trim_after_frame_burst();
  keep.reset();
}

void ReplyWriter::submit(proto::Bytes frame, Written* done) {
  proto::wire::HeldBytes held(frame.size());  // counted before the lock
  std::unique_lock<std::mutex> lock(gate_mutex_);
  if (!write_open_ || write_failed_) {
    lock.unlock();
    if (done != nullptr) done->written(false);
    return;
  }
  pending_.push_back(Queued{std::move(frame), done, std::move(held)});
  if (writing_ || holding_) return;  // the holder, or the loop's flush, sends it
  writing_ = true;
  if (drain(lock) == Drain::kBlocked) hand_to_loop();
}

namespace {

// The loop's own wait for one submitted frame: resumes the awaiting
// coroutine through a post, since the outcome may come before submit()
// returns (the coroutine is not yet suspended then) or on another thread.
template <class Handler>
struct AwaitWritten final : ReplyWriter::Written {
  explicit AwaitWritten(Handler h) : handler(std::move(h)) {}
  void written(bool ok) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ok]() mutable { std::move(h)(ok); });
    delete this;
  }
  Handler handler;
};

}  // namespace

asio::awaitable<bool> ReplyWriter::write(proto::Bytes frame) {
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](auto handler, proto::Bytes f) {
        submit(std::move(f), new AwaitWritten<decltype(handler)>(std::move(handler)));
      },
      asio::use_awaitable, std::move(frame));
  co_return co_await std::move(wait);
}

void ReplyWriter::flush() {
  std::unique_lock<std::mutex> lock(gate_mutex_);
  if (writing_ || pending_.empty()) return;
  writing_ = true;
  // Mostly sent at once; when the socket is full the loop's writer holds
  // the gate until the batch is out, while the reading loop goes on to its
  // wait (its deadline and kicks still count).
  if (drain(lock) == Drain::kBlocked) hand_to_loop();
}

asio::awaitable<bool> ReplyWriter::wait_unblocked(core::TimePoint deadline) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(gate_mutex_);
      if (!blocked_.load(std::memory_order_relaxed)) co_return true;
      // Only a blocked batch's holder sets blocked_, and its drain to idle
      // clears it and, seeing free_waited_, notifies.
      free_waited_ = true;
    }
    auto freed = writer_free_.wait_until(deadline);
    const core::WaitEnd end = co_await std::move(freed);
    if (end == core::WaitEnd::cancelled) throw std::system_error(asio::error::operation_aborted);
    if (end == core::WaitEnd::deadline) {
      std::lock_guard<std::mutex> lock(gate_mutex_);
      co_return !blocked_.load(std::memory_order_relaxed);
    }
  }
}

asio::awaitable<void> ReplyWriter::shut_write_half() {
  for (;;) {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    holding_ = false;
    if (writing_) {
      free_waited_ = true;
      lock.unlock();
      auto freed = writer_free_.wait();
      co_await std::move(freed);
      continue;
    }
    if (!pending_.empty()) {
      writing_ = true;
      if (drain(lock) == Drain::kBlocked) {
        auto rest = finish_writes(owner_.keep_alive());
        co_await std::move(rest);
      }
      continue;
    }
    const bool shut = std::exchange(write_open_, false);
    lock.unlock();
    if (shut) (void)::shutdown(fd_, SHUT_WR);
    co_return;
  }
}

bool ReplyWriter::close_writes() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  write_open_ = false;
  write_failed_ = true;
  return !writing_;
}

}  // namespace corvane::transport::server
