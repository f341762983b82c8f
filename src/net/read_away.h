// What a socket's peer sent that nobody will read, read away before the
// socket is closed.
//
// Why: closing a TCP socket over unread bytes sends a reset instead of the
// end of the stream, and the reset discards what the peer has not received
// yet, the last reply often among it (the one that says why the
// connection ends). A server that stops reading a connection and then
// closes it reads away what is there first.
#pragma once

namespace corvane::net {

// Without blocking, and at most 64 KiB (a peer that keeps sending more
// still gets the reset; nobody waits for it).
void read_away_unread(int fd);

}  // namespace corvane::net
