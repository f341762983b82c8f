// A fair coin for races: when two branches can both go on at once (a wake-up
// and the peer's next byte, a beat's own reply and another beat's
// acknowledgement), a flip decides which is looked at first, so neither
// side is always favoured.
//
// Any thread: each thread flips its own generator (thread_local), seeded
// once from the system's entropy. Not for anything that needs to be
// unpredictable to a peer.
#pragma once

namespace corvane::core {

bool flip_coin();

}  // namespace corvane::core
