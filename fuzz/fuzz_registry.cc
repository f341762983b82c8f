// Registry requests handled end to end in memory: each frame body is decoded
// as the connection server decodes it, applied to one Registry, and its
// reply encoded and read back with the client's decoders.
//
// Input: [ttl] then commands [control][length hi][length lo][body...].
//  - ttl: the lease, in units of 100 ms;
//  - control bits 0-2: how far the clock moves first, in units of 250 ms;
//    bit 3: sweep first; bit 4: the beat's `seen` is replaced, for every
//    watched pool, by a revision this harness saw earlier (bits 5-6: how
//    many recorded revisions back), as a live member would report it.
//
// Checked after every command:
//  - each pool keeps its invariants (roster, ids, history, delta cache);
//  - every delta of an acknowledgement describes the pool as it now is: a
//    full one lists exactly its members; an incremental one lists ascending,
//    disjoint changed and removed ids, and applied to the members recorded
//    at its base revision gives the members now;
//  - a watched pool gets an entry exactly when the member's revision differs;
//  - a beat that would be held (accepted, a hold the lease allows, no news)
//    parks on its watched pools as the hold does; its waker is signalled
//    exactly when one of them has moved since, and the news computed for it
//    (right after parking, and once woken) obeys the rules above (at most
//    kMaxHeld are held; older ones are dropped);
//  - the reply is one envelope carrying the request's id, which the
//    client's decoders read back to what was sent (a beat_ack to the same
//    acknowledgement, an error to a documented code).
#include <set>

#include "fuzz_support.h"
#include "proto/beat.h"
#include "proto/envelope.h"
#include "proto/text.h"
#include "registry/delta.h"
#include "registry/state.h"

namespace {

using namespace corvane;
using namespace corvane::proto;
using registry::Registry;
using registry::SharedBeatAck;
using registry::TimePoint;
using wire::RegistryEnvelope;

// The registry's largest reply body.
constexpr std::uint64_t kReplyLimit = 67108864;
constexpr std::size_t kMaxCommands = 64;
constexpr std::size_t kMaxHeld = 4;

const std::set<std::string>& error_codes() {
  static const std::set<std::string> codes = {
      "malformed_frame",      "malformed_request", "correlation_mismatch",
      "operation_mismatch",   "unknown_operation", "response_too_large"};
  return codes;
}

// One reply: its operation and its encoded envelope.
struct Reply {
  std::uint64_t request_id = 0;
  std::string operation;
  Bytes body;
};

template <class P>
Reply encode_reply(std::uint64_t id, std::string operation, const P& payload) {
  RegistryEnvelope<Ref<P>> envelope{id, operation, Ref<P>{&payload}};
  auto body = wire::encode_message(envelope, kReplyLimit);
  if (!body.ok()) {
    FUZZ_CHECK(body.error().kind() == wire::FrameError::Kind::TooLarge, "a reply failed to encode: " + body.error().display());
    wire::RegistryProtocolError e{"response_too_large", body.error().display()};
    return encode_reply(id, "error", e);
  }
  return {id, std::move(operation), std::move(*body)};
}

Reply error_reply(std::uint64_t id, std::string code, std::string message) {
  return encode_reply(id, "error", wire::RegistryProtocolError{std::move(code), std::move(message)});
}

// What the harness remembers of each pool: its members at every revision it
// saw, in the order it saw them.
using Members = std::map<std::uint64_t, Member>;
struct PoolHistory {
  std::vector<std::pair<std::uint64_t, Members>> revisions;
  const Members* at(std::uint64_t revision) const {
    for (const auto& [r, m] : revisions) {
      if (r == revision) return &m;
    }
    return nullptr;
  }
};

class Harness {
 public:
  explicit Harness(std::uint64_t ttl_ms) : registry_(ttl_ms, 0x1234567890abcdefull) {}

  void advance(std::chrono::milliseconds d) { now_ += d; }
  void sweep() {
    registry_.sweep(now_);
    record();
    check_held();
  }

  void serve(ByteView body, std::uint8_t control) {
    ++frames_;
    Reply reply = handle(body, control);
    check_reply(reply);
    record();
    check_held();
  }

 private:
  // The connection server's steps for one request frame (its hold aside: a
  // beat that would wait for news is answered at once, as at its deadline).
  Reply handle(ByteView body, std::uint8_t control) {
    auto id = wire::decode_message<wire::RegistryRequestIdHeader>(body);
    if (!id) return error_reply(0, "malformed_frame", id.error().display());
    auto header = wire::decode_message<wire::RegistryEnvelopeHeader>(body);
    if (!header) return error_reply(id->request_id, "malformed_request", header.error().display());
    const std::uint64_t rid = header->request_id;
    FUZZ_CHECK(rid == id->request_id, "the two header views disagree on the request id");
    const std::string& op = header->operation;
    if (op == "beat") {
      auto typed = decode_typed<Beat>(body, *header);
      if (!typed.ok()) return std::move(typed).error();
      Beat beat = std::move(typed->payload);
      if (!value_within_depth_limit(beat.state)) {
        return error_reply(rid, "malformed_request", "beat state exceeds the recursion limit");
      }
      if (control & 0x10) report_seen(beat, (control >> 5) & 3);
      SharedBeatAck ack = registry_.beat_shared(beat, now_);
      check_news(beat, ack.pools, ack.accepted || !ack.pools.empty());
      FUZZ_CHECK(ack.epoch == registry_.epoch() && ack.ttl_ms == registry_.ttl_ms() && ack.protocol == 3 &&
                     ack.version == "0.18.0",
                 "the acknowledgement's constant part is wrong");
      FUZZ_CHECK(!ack.refused || (!ack.accepted && ack.pools.empty()), "a shape refusal was accepted or carried news");
      const std::uint64_t hold = std::min(beat.hold_ms, registry_.ttl_ms() / 2);
      if (ack.accepted && hold > 0 && !beat.watch.empty() && ack.pools.empty()) park(std::move(beat));
      return encode_reply(rid, "beat_ack", ack);
    }
    if (op == "health" || op == "debug_pools") {
      auto typed = decode_typed<Nil>(body, *header);
      if (!typed.ok()) return std::move(typed).error();
      if (op == "health") {
        wire::RegistryHealth health{"ok", std::string(wire::kVersion), wire::kRegistryProtocol, 1, 1, frames_};
        return encode_reply(rid, "health_ack", health);
      }
      wire::DebugPools pools;
      for (const auto& [name, pool] : registry_.snapshot()) {
        pools.pools.emplace(name, wire::DebugPool{pool.revision, pool.roster, pool.members});
      }
      return encode_reply(rid, "debug_pools_ack", pools);
    }
    return error_reply(rid, "unknown_operation", "unknown registry operation " + debug_quoted(op));
  }

  template <class P>
  Result<RegistryEnvelope<P>, Reply> decode_typed(ByteView body, const wire::RegistryEnvelopeHeader& header) {
    auto envelope = wire::decode_message<RegistryEnvelope<P>>(body);
    if (!envelope) {
      return err(error_reply(header.request_id, "malformed_request",
                             header.operation + ": " + envelope.error().display()));
    }
    if (envelope->request_id != header.request_id) {
      return err(error_reply(header.request_id, "correlation_mismatch", "request ids differ"));
    }
    if (envelope->operation != header.operation) {
      return err(error_reply(header.request_id, "operation_mismatch", "operations differ"));
    }
    return std::move(*envelope);
  }

  void report_seen(Beat& beat, unsigned back) {
    beat.seen.clear();
    for (const auto& name : beat.watch) {
      auto it = history_.find(name);
      if (it == history_.end() || it->second.revisions.empty()) continue;
      const auto& revs = it->second.revisions;
      std::size_t k = revs.size() - 1 - std::min<std::size_t>(back, revs.size() - 1);
      beat.seen[name] = revs[k].first;
    }
  }

  // The pool as it is now, read under the registry's read side.
  template <class Fn>
  void with_pool(const std::string& name, Fn&& fn) {
    registry_.inspect(name, [&](const registry::Pool* pool) { fn(pool); });
  }

  static Members members_of(const registry::Pool& pool) {
    Members out;
    for (const auto& [id, record] : pool.records) out.emplace(id, record.member);
    return out;
  }

  // The news of one beat: every delta describes its pool as it now is; with
  // `complete`, every existing watched pool the member is behind on has one.
  void check_news(const Beat& beat, const registry::SharedPools& pools, bool complete) {
    for (const auto& entry : pools) {
      const std::string& name = entry.first;
      const registry::SharedDelta& delta = entry.second;
      FUZZ_CHECK(delta != nullptr, "a null delta for " + name);
      FUZZ_CHECK(std::find(beat.watch.begin(), beat.watch.end(), name) != beat.watch.end(),
                 "news of an unwatched pool " + name);
      auto seen_it = beat.seen.find(name);
      std::optional<std::uint64_t> seen;
      if (seen_it != beat.seen.end()) seen = seen_it->second;
      with_pool(name, [&](const registry::Pool* pool) {
        if (pool == nullptr) {
          // A pool that is gone is news only to a member holding another
          // revision, and only as an empty pool.
          FUZZ_CHECK(seen && *seen != delta->version, "news of a missing pool to a member who is current: " + name);
          FUZZ_CHECK(delta->full && delta->changed.empty() && delta->removed.empty() && delta->roster == 0 &&
                         delta->policy.empty() && delta->methods.empty() && !delta->size,
                     "a missing pool's news is not an empty pool: " + name);
          return;
        }
        check_delta(name, *pool, seen, *delta);
      });
    }
    if (!complete) return;  // refused for size limits or shape, or nothing new
    for (const auto& name : beat.watch) {
      auto seen_it = beat.seen.find(name);
      with_pool(name, [&](const registry::Pool* pool) {
        if (pool == nullptr) return;
        bool current = seen_it != beat.seen.end() && seen_it->second == pool->revision;
        FUZZ_CHECK(current != (pools.count(name) == 1),
                   "pool " + name + (current ? " is current but has news" : " changed but has no news"));
      });
    }
  }

  // Parks a beat as the long-poll hold does, noting its pools' revisions.
  void park(Beat beat) {
    Held held{std::move(beat), std::make_shared<registry::Waker>(), {}};
    registry_.park(held.beat.watch, held.waker);
    for (const auto& name : held.beat.watch) {
      with_pool(name, [&](const registry::Pool* pool) {
        FUZZ_CHECK(pool != nullptr, "park did not create pool " + name);
        held.revisions[name] = pool->revision;
      });
    }
    // The check right after parking: a watched pool that parking created is
    // news already (a full delta of an empty pool), and the hold ends.
    auto news = registry_.deltas_shared_for(held.beat);
    if (!news.empty()) {
      check_news(held.beat, news, true);
      return;
    }
    held_.push_back(std::move(held));
    if (held_.size() > kMaxHeld) held_.erase(held_.begin());
  }

  // Each held beat is woken exactly when a pool it parked on has moved; a
  // woken one gets its news and leaves.
  void check_held() {
    for (auto it = held_.begin(); it != held_.end();) {
      bool moved = false;
      for (const auto& parked : it->revisions) {
        const std::uint64_t revision = parked.second;
        with_pool(parked.first, [&](const registry::Pool* pool) {
          moved = moved || pool == nullptr || pool->revision != revision;
        });
      }
      FUZZ_CHECK(it->waker->pending() == moved,
                 moved ? "a held beat's pool moved but it was not woken" : "a held beat was woken for nothing");
      if (!moved) {
        ++it;
        continue;
      }
      auto news = registry_.deltas_shared_for(it->beat);
      check_news(it->beat, news, true);
      it = held_.erase(it);
    }
  }

  void check_delta(const std::string& name, const registry::Pool& pool, std::optional<std::uint64_t> seen,
                   const PoolDelta& d) {
    FUZZ_CHECK(d.version == pool.revision && d.roster == pool.roster && d.policy == pool.policy &&
                   d.methods == pool.methods && d.size == pool.size,
               "the delta's pool fields differ from pool " + name);
    const Members now = members_of(pool);
    const std::uint64_t covered_from = pool.history.empty() ? pool.revision : pool.history.front().revision - 1;
    const bool incremental = seen && *seen < pool.revision && *seen >= covered_from;
    FUZZ_CHECK(d.full != incremental, "wrong delta kind for pool " + name);
    if (d.full) {
      FUZZ_CHECK(d.removed.empty() && d.changed.size() == now.size(), "a full delta is not the whole pool " + name);
      for (const auto& m : d.changed) {
        auto it = now.find(m.id);
        FUZZ_CHECK(it != now.end() && fuzz::equal(it->second, m), "a full delta lists a member the pool lacks");
      }
      return;
    }
    std::set<std::uint64_t> ids;
    for (std::size_t k = 0; k < d.changed.size(); ++k) {
      FUZZ_CHECK(k == 0 || d.changed[k - 1].id < d.changed[k].id, "changed ids not ascending in " + name);
      auto it = now.find(d.changed[k].id);
      FUZZ_CHECK(it != now.end() && fuzz::equal(it->second, d.changed[k]), "changed lists a member not as it is");
      ids.insert(d.changed[k].id);
    }
    for (std::size_t k = 0; k < d.removed.size(); ++k) {
      FUZZ_CHECK(k == 0 || d.removed[k - 1] < d.removed[k], "removed ids not ascending in " + name);
      FUZZ_CHECK(!now.count(d.removed[k]) && !ids.count(d.removed[k]), "removed lists a present or changed id");
    }
    const Members* base = history_[name].at(*seen);
    if (base == nullptr) return;
    Members applied = *base;
    for (const auto& m : d.changed) applied.insert_or_assign(m.id, m);
    for (auto id : d.removed) applied.erase(id);
    bool same = applied.size() == now.size();
    for (auto a = applied.cbegin(), b = now.cbegin(); same && a != applied.end(); ++a, ++b) {
      same = a->first == b->first && fuzz::equal(a->second, b->second);
    }
    FUZZ_CHECK(same, "pool " + name + " at revision " + std::to_string(*seen) + " plus its delta is not the pool at " +
                         std::to_string(pool.revision));
  }

  void check_reply(const Reply& reply) {
    auto header = wire::decode_message<wire::RegistryEnvelopeHeader>(reply.body);
    FUZZ_CHECK(header.ok() && header->request_id == reply.request_id && header->operation == reply.operation,
               "the reply's header does not read back");
    if (reply.operation == "error") {
      auto e = wire::decode_message<RegistryEnvelope<wire::RegistryProtocolError>>(reply.body);
      FUZZ_CHECK(e.ok() && error_codes().count(e->payload.code), "an error reply with an undocumented code");
    } else if (reply.operation == "beat_ack") {
      auto ack = wire::decode_message<RegistryEnvelope<BeatAck>>(reply.body);
      FUZZ_CHECK(ack.ok(), "the client cannot read a beat_ack: " + ack.error().display());
      fuzz::check_round_trip(ack->payload);
    } else if (reply.operation == "health_ack") {
      FUZZ_CHECK(wire::decode_message<RegistryEnvelope<wire::RegistryHealth>>(reply.body).ok(), "health_ack");
    } else {
      FUZZ_CHECK(reply.operation == "debug_pools_ack", "an undocumented reply operation " + reply.operation);
      auto pools = wire::decode_message<RegistryEnvelope<wire::DebugPools>>(reply.body);
      FUZZ_CHECK(pools.ok() && pools->payload.pools.size() == registry_.snapshot().size(), "debug_pools_ack");
    }
  }

  // Checks every pool's invariants and records its members at its revision.
  void record() {
    for (const auto& entry : registry_.snapshot()) {
      const std::string& name = entry.first;
      const registry::PoolSnapshot& snap = entry.second;
      with_pool(name, [&](const registry::Pool* pool) {
        FUZZ_CHECK(pool != nullptr, "a snapshot names a missing pool");
        std::uint64_t roster = 0;
        for (const auto& [id, record] : pool->records) {
          FUZZ_CHECK(record.member.id == id, "a record filed under another id in " + name);
          roster ^= member_fingerprint(id, record.member.incarnation);
        }
        FUZZ_CHECK(roster == pool->roster, "the roster is not the XOR of the members in " + name);
        FUZZ_CHECK(pool->history.size() == std::min<std::uint64_t>(pool->revision - pool->base, registry::kHistoryLimit),
                   "history length in " + name);
        for (std::size_t k = 0; k < pool->history.size(); ++k) {
          FUZZ_CHECK(pool->history[k].revision == pool->revision - (pool->history.size() - 1 - k),
                     "history revisions not consecutive in " + name);
        }
        std::size_t bytes = 0;
        for (const auto& entry : pool->cache.entries) {
          FUZZ_CHECK(entry.delta && entry.delta->version == pool->revision, "a stale cached delta in " + name);
          bytes += entry.bytes;
        }
        FUZZ_CHECK(bytes == pool->cache.bytes && pool->cache.entries.size() <= registry::kDeltaCacheEntries &&
                       bytes <= registry::kDeltaCacheBytes,
                   "delta cache accounting in " + name);
        FUZZ_CHECK(snap.revision == pool->revision && snap.roster == pool->roster &&
                       snap.members == pool->records.size(),
                   "the snapshot disagrees with pool " + name);
        auto& revs = history_[name].revisions;
        if (revs.empty() || revs.back().first != pool->revision) revs.emplace_back(pool->revision, members_of(*pool));
      });
    }
  }

  struct Held {
    Beat beat;
    std::shared_ptr<registry::Waker> waker;
    std::map<std::string, std::uint64_t> revisions;  // of each parked pool, at parking
  };

  Registry registry_;
  std::vector<Held> held_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  std::uint64_t frames_ = 0;
  std::map<std::string, PoolHistory> history_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Harness harness(std::uint64_t{data[0]} * 100);
  std::size_t at = 1;
  for (std::size_t n = 0; n < kMaxCommands && at + 3 <= size; ++n) {
    const std::uint8_t control = data[at];
    std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    harness.advance(std::chrono::milliseconds(250) * (control & 7));
    if (control & 8) harness.sweep();
    if (length > 0) harness.serve(ByteView(data + at, length), control);
    at += length;
  }
  return 0;
}
