// A registry in miniature for the client-state tests: pools whose revisions
// and rosters move the way the registry's do, answered as BeatAck values
// that travel through the wire codec, and `deliver`, which handles an
// acknowledgement in the heartbeat's order. No sockets: the tests drive
// Shared directly, from other threads where a wait must be woken.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "membership/shared.h"
#include "pool_fixture.h"
#include "proto/wire.h"

namespace corvane::membership::testing {

using proto::BeatAck;

// One pool as the registry keeps it: members by id, a revision bumped by
// every change, and the roster fingerprint over all members, ready or not.
class RegistryPool {
 public:
  explicit RegistryPool(std::optional<std::uint64_t> size = std::nullopt, std::vector<std::string> methods = {})
      : size_(size), methods_(std::move(methods)) {}

  // Adds or replaces members; the incremental delta that announces it.
  PoolDelta upsert(std::vector<Member> members) {
    ++revision_;
    for (const auto& m : members) members_[m.id] = m;
    PoolDelta d = shape();
    d.changed = std::move(members);
    return d;
  }
  PoolDelta remove(std::vector<std::uint64_t> ids) {
    ++revision_;
    for (auto id : ids) members_.erase(id);
    PoolDelta d = shape();
    d.removed = std::move(ids);
    return d;
  }
  // The whole pool, as sent to a member whose seen revision is not covered.
  PoolDelta full() const {
    PoolDelta d = shape();
    d.full = true;
    for (const auto& [id, m] : members_) d.changed.push_back(m);
    return d;
  }
  std::uint64_t roster() const {
    std::uint64_t fp = 0;
    for (const auto& [id, m] : members_) fp ^= proto::member_fingerprint(m.id, m.incarnation);
    return fp;
  }
  std::uint64_t revision() const { return revision_; }

 private:
  PoolDelta shape() const {
    PoolDelta d;
    d.version = revision_;
    d.roster = roster();
    d.policy = "any";
    d.methods = methods_;
    d.size = size_;
    return d;
  }

  std::optional<std::uint64_t> size_;
  std::vector<std::string> methods_;
  std::map<std::uint64_t, Member> members_;
  std::uint64_t revision_ = 0;
};

// ttl 4000 ms: the heartbeat then keeps a 1000 ms period and a 1000 ms hold.
inline constexpr std::uint64_t kTtlMs = 4000;

inline BeatAck ack(std::uint64_t epoch, std::map<std::string, PoolDelta> pools = {}) {
  BeatAck a;
  a.epoch = epoch;
  a.protocol = 3;
  a.version = "0.18.0";
  a.ttl_ms = kTtlMs;
  a.accepted = true;
  a.pools = std::move(pools);
  return a;
}

inline BeatAck refusal(std::uint64_t epoch, std::optional<std::string> text = std::nullopt,
                       std::map<std::string, PoolDelta> pools = {}) {
  BeatAck a = ack(epoch, std::move(pools));
  a.accepted = false;
  a.refused = std::move(text);
  return a;
}

// Encodes and decodes the acknowledgement as the registry's reply would be.
inline BeatAck over_the_wire(const BeatAck& sent) {
  auto body = proto::wire::encode_message(sent, proto::wire::kMaxFrameLength);
  EXPECT_TRUE(body.ok());
  auto got = proto::wire::decode_message<BeatAck>(*body);
  EXPECT_TRUE(got.ok());
  return std::move(got).value();
}

// Handles one acknowledgement as the beat loop does: lease, registry,
// apply, count and time, publication, notifications, beat revision, bell.
inline AckOutcome deliver(Shared& shared, const BeatAck& sent, std::uint64_t publication = 0) {
  BeatAck received = over_the_wire(sent);
  shared.note_lease(received.ttl_ms);
  shared.note_registry(received);
  AckOutcome out = shared.apply(std::move(received));
  shared.note_acknowledged();
  if (out.accepted) shared.raise_acked_publication(publication);
  shared.ack_notify.notify_one();
  shared.note_beat();
  if (out.changed) shared.ring();
  return out;
}

inline std::shared_ptr<Shared> make_client(std::string pool = "workers") {
  return Shared::create("127.0.0.1:7000", std::move(pool), 11, 3, "any", 2, 4, "tcp://127.0.0.1:9000",
                        {"run", "stop"}, false, 50);
}

}  // namespace corvane::membership::testing
