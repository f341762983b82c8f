// Immutable views of the membership cache for Python: NativeMember (one
// member, native_member.cc), NativeSnapshot (a frozen roster with its pool's
// shape, native_snapshot.cc) and NativeStateBatch (the states of one roster
// as one MessagePack array, native_state_batch.cc).
//
// A view holds shared references to records the cache never changes in
// place, so it reads them without any lock and stays valid however the
// cache moves on. Nothing is converted until Python reads it. Python cannot
// construct these classes: Client creates them, and snapshots create member
// views and batches.
//
// Every function here runs with the interpreter lock held.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "membership/frozen.h"
#include "python/compat.h"

namespace corvane::python {

// A pool name shared, unchanged, by every view made for it.
using PoolName = std::shared_ptr<const std::string>;

// A new NativeMember over `member` of pool `pool`. `states` (borrowed, may
// be null) is the object whose get(index) gives the member's state; without
// it the view converts the member's own state and `index` plays no part.
// Returns a new reference, or nullptr with an exception set.
// REQUIRES: the module function has run; member is not null
PyObject* new_member_view(PoolName pool, membership::MemberRef member, PyObject* states, std::size_t index);

// A new NativeSnapshot of `frozen`, named for `pool`. Returns a new
// reference, or nullptr with an exception set.
// REQUIRES: the module function has run
PyObject* new_snapshot_view(std::string pool, membership::FrozenPool frozen);

// A new NativeStateBatch over the roster `members`. Returns a new
// reference, or nullptr with an exception set.
// REQUIRES: the module function has run
PyObject* new_state_batch(membership::FrozenMembersRef members);

}  // namespace corvane::python
