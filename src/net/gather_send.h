// The one non-blocking gather send of the RPC transport: the client's
// request frames and the server's replies leave through it.
//
// Any thread; it touches nothing but the descriptor and the caller's list.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <system_error>

namespace corvane::net {

enum class GatherSent : unsigned char { done, would_block, failed };

// Sends iov[first..] on the non-blocking socket `fd`, in as few system
// calls as the socket allows, until all of it is out (done), the socket
// would block, or a send fails (failed, with `error`; a send that took no
// byte counts as failed with IoErrc::write_zero). Moves `first` past the
// entries sent whole and trims the one sent in part, so a later call
// resumes where this one stopped; adds the bytes sent to `sent`.
GatherSent send_gathered(int fd, std::span<iovec> iov, std::size_t& first, std::size_t& sent,
                         std::error_code& error);

}  // namespace corvane::net
