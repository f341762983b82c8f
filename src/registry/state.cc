#include "registry/state.h"

namespace corvane::registry {

Registry::Registry(std::uint64_t ttl_ms, std::uint64_t epoch) : ttl_ms_(ttl_ms), epoch_(epoch) {}
Registry::Registry(std::uint64_t ttl_ms) : Registry(ttl_ms, wall_clock_epoch()) {}

std::uint64_t Registry::wall_clock_epoch() { return 1; }

void Pool::bump(std::uint64_t, Deferred&) {}
void Pool::invalidate_cache(Deferred&) {}

SharedBeatAck Registry::beat_shared(const proto::Beat& beat) { return beat_shared(beat, Clock::now()); }
SharedBeatAck Registry::beat_shared(const proto::Beat&, TimePoint) { return ack_shape(); }
SharedBeatAck Registry::ack_shape() const {
  SharedBeatAck ack;
  ack.epoch = epoch_;
  ack.ttl_ms = ttl_ms_;
  return ack;
}
std::size_t Registry::sweep() { return sweep(Clock::now()); }
std::size_t Registry::sweep(TimePoint) { return 0; }
Snapshot Registry::snapshot() const { return {}; }
void Registry::inspect(std::string_view, const std::function<void(const Pool*)>& fn) const { fn(nullptr); }

}  // namespace corvane::registry
