// Accepting a TCP connection with close-on-exec set by the kernel.
//
// Asio 1.22's accept calls accept(2), so an accepted socket stays open
// across exec until someone sets FD_CLOEXEC, and a fork-and-exec on another
// thread in between hands it to the executed program. accept_cloexec calls
// accept4(SOCK_CLOEXEC) itself, so the flag is there from the first
// instant, and waits for the listener's readiness through Asio, which is
// what Asio's own reactive accept does.
//
// Concurrency: a coroutine on the listener's executor; one accept at a time
// per listener (as with Asio's async_accept).
#pragma once

#include <chrono>
#include <system_error>
#include <tuple>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace corvane::net {

// How long an accept loop waits after a failure that says the process or the
// system is out of something (accept_exhausted), before it tries again: long
// enough not to spin on a listener that stays readable, short enough that
// service resumes at once when descriptors come free.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{10};

// What one accept4 call without blocking gave: a socket (fd >= 0, with the
// peer's address family), nothing pending (fd < 0, no error), or the error.
struct AcceptStep {
  int fd = -1;
  int family = 0;
  std::error_code error;
};

// One accept4 on a non-blocking listener, close-on-exec set by the kernel
// (plus `extra_flags`, e.g. SOCK_NONBLOCK). A connection reset or aborted
// before it was taken, a protocol error on it and an interrupted call are
// skipped: none is the listener's fault. Any thread; no state.
AcceptStep accept_now(int listener_fd, int extra_flags = 0);

// True for the failures that end when resources come free (EMFILE, ENFILE,
// ENOBUFS, ENOMEM): the listener is fine, the loop pauses kAcceptRetryPause
// and tries again rather than giving up.
bool accept_exhausted(const std::error_code& ec);

// The next connection, as a socket on `target` (its reads, writes and timers
// belong to that executor's io_context). On failure the error and a closed
// socket: a cancelled wait (asio::error::operation_aborted), or accept4's
// own error (EMFILE, ENFILE, ENOBUFS, ...; accept_exhausted tells which
// are worth a retry). Each attempt is accept_now, which skips what is not
// the listener's fault.
// The listener is switched to non-blocking mode (accept4 must not block
// the loop).
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept_cloexec(
    asio::ip::tcp::acceptor& listener, asio::any_io_executor target);

}  // namespace corvane::net
