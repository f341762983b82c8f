// The three tasks that drive one client connection's socket: the writer
// (queued frames onto the socket, one at a time, in queue order), the
// reader (reply frames off it, routed by request id, whenever no calling
// thread is reading its own reply: the read gate of connection.h) and the
// idle task (closes a connection that had nothing to do for the idle
// expiry; calls never wake it, its timer looks at the last activity).
//
// All three run on the executor the socket was adopted on (one loop of the
// runtime, run by one thread), so once they start the socket object is
// only touched from that thread (the connecting call builds and adopts it
// on its own loop's thread before the tasks are spawned); the loop watches
// the socket only while the reader or the writer waits for it
// (net/watched_socket.h), so a calling thread that reads its own reply
// wakes no loop; other threads reach the connection through its state
// (connection.h), and a calling thread uses only the descriptor's number,
// under the write gate to write (or to peek for a peer that hung up) and
// holding the read role to read.
//
// End of a connection: whatever poisons first wakes closed_notify; the
// writer and the idle task end on it; the writer shuts the sending
// direction down and sets writer_done; the reader, after its own end, waits
// for writer_done, passes the write gate and waits for the read role (a
// calling thread reading leaves once it sees the close), then frees the
// descriptor's FdTable slot, gives the process connection permit back and
// closes the socket, in that order. Tasks destroyed unfinished (the
// runtime ended under them) close nothing: the connection keeps the socket
// until it ends itself, since a calling thread may still be using it.
#pragma once

#include <memory>

#include "net/watched_socket.h"

namespace corvane::transport::client {

class ClientConnection;

// Starts the writer, reader and idle tasks of `connection` on the loop
// `socket` was adopted on. REQUIRES: `socket` is connected; called once.
void start_connection_tasks(const std::shared_ptr<ClientConnection>& connection, net::WatchedSocket socket);

}  // namespace corvane::transport::client
