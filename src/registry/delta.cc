#include "registry/delta.h"

#include "registry/state.h"

namespace corvane::registry {

void Deferred::finish() {}
SharedDelta Pool::delta(std::optional<std::uint64_t>, Deferred&) const { return nullptr; }
SharedPools Registry::deltas_shared_for(const proto::Beat&) const { return {}; }
void Registry::park(std::span<const std::string>, const std::shared_ptr<Waker>&) {}

}  // namespace corvane::registry
