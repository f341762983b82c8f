// Counts the C++ exceptions thrown in this process, to check that a path
// meant to report its outcomes as values throws nothing.
//
// throw_count.cc, linked into a test binary, replaces the unwinder's
// entry point of every throw for that binary (the executable's definition
// comes first in symbol lookup): the replacement counts, then hands over to
// the unwinder's own. Throws and std::rethrow_exception are both counted.
// Any thread may throw; the count is process-wide.
#pragma once

#include <cstdint>

namespace corvane::testing {

// Exceptions thrown so far.
std::uint64_t throws_so_far();

}  // namespace corvane::testing
