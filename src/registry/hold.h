// The long-poll hold of a beat, and the watch on its peer meanwhile.
//
// A member whose watched pools have nothing new for it does not get its
// acknowledgement at once: the reply is held until a watched pool changes
// or the hold time ends, so the member hears of a change within moments
// without beating faster. The hold is
//
//   hold = min(beat.hold_ms, ttl_ms / 2)                      (milliseconds)
//   deadline = start + hold + beat.id mod (hold / 8 + 1)
//
// where start is the instant the beat was admitted. The second term
// spreads, by member id, the replies of members whose holds began together,
// so that their next beats do not arrive together either. The cap at half
// the lease keeps a held member's next beat well inside its lease.
//
// A registry connection carries one request at a time, so while a beat is
// admitted or held its peer is watched: a byte from it means a second
// request ("multiple_requests"), the end of its stream means it left. The
// watch waits for readability and reads only then, so it never takes a byte
// that belongs to the next frame unless it ends the connection.
//
// How a held beat waits: one timer set to the hold's deadline is the only
// thing its coroutine awaits. A bump of a watched pool (through the
// registry's Waker) and the peer's readiness (through a readiness wait with
// a plain callback) both resume it; flags say which happened. A wake-up
// thus costs no race of coroutines to set up or tear down: when a bump
// wakes hundreds of held beats at once, that is what their replies wait
// for.
//
// Concurrency: everything here runs in the connection's task, on its loop
// (the socket's and the timer's executor; a strand off a runtime loop).
// Waking is done by other connections' tasks and the sweeper through the
// Waker, after they released the registry lock: the Waker records the
// connection's loop, and the wake-ups of one join reach each loop in one
// batch (core::LoopBatch) and run on the loop's thread. No lock is held
// across a wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "registry/replies.h"
#include "registry/state.h"

namespace corvane::registry::server {

// min(hold_ms, ttl_ms / 2).
std::uint64_t hold_time_ms(std::uint64_t hold_ms, std::uint64_t ttl_ms);
// start + hold + id mod (hold / 8 + 1) milliseconds, saturating.
TimePoint hold_deadline(TimePoint start, std::uint64_t hold, std::uint64_t id);

// The beat applied, and when (if at all) its reply is to be held until.
struct Admission {
  SharedBeatAck ack;
  // Present when the reply waits for news: the beat was accepted, asks for a
  // hold the lease allows, watches pools, and none of them has news yet.
  std::optional<TimePoint> deadline;
};

// Applies the beat with Registry::beat_shared and decides on the hold.
// `known` describes beat.state when the caller has its encoding.
Admission admit(Registry& registry, const proto::Beat& beat, const KnownState* known = nullptr);

// What the peer of a held connection did.
struct PeerEvent {
  enum class Kind : std::uint8_t {
    kPending,  // nothing yet (only from poll_peer)
    kByte,     // it sent more: a second request while the first is served
    kClosed,   // end of stream, or a reset / broken / not-connected socket
    kFailed,   // any other read error, in `error`
  };
  Kind kind = Kind::kPending;
  std::error_code error;
};

// One non-blocking look at the peer, consuming at most one byte.
// REQUIRES: the socket is in non-blocking mode.
PeerEvent poll_peer(Socket& socket);

// "cannot monitor a parked peer: {}" for a kFailed event.
std::string peer_failure_text(const PeerEvent& event);

// How a hold ended: with the acknowledgement to send, or by the peer.
struct HoldOutcome {
  SharedBeatAck ack;  // `pools` holds the news, or nothing at the deadline
  PeerEvent peer;     // kPending unless the peer ended the hold
};

// Waits until a watched pool has news for the admitted beat or `deadline`
// passes, while watching `peer` (when given) for a byte or the end of its
// stream. Parks on the watched pools (creating missing ones) with a Waker
// of its own. When both a wake-up and the peer are pending, a coin decides
// which is looked at first. Of `beat` it keeps, for the whole hold, only
// what the wait reads: its id, watch list and the seen revisions of its
// watched pools.
// REQUIRES: runs on the executor of `peer` (its loop, or a strand); `peer` is in
// non-blocking mode and outlives the call.
asio::awaitable<HoldOutcome> wait_for_news(std::shared_ptr<Registry> registry, Socket* peer, proto::Beat beat,
                                           SharedBeatAck ack, TimePoint deadline);

// admit, then wait_for_news without a peer when a hold is due: the
// acknowledgement to send.
asio::awaitable<SharedBeatAck> hold(std::shared_ptr<Registry> registry, proto::Beat beat);

}  // namespace corvane::registry::server
