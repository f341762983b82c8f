// Impossible states of the membership cache (an id listed in an index but
// missing from the members, an encoder that failed on a value it always
// encodes). They are bugs, not outcomes: the call is abandoned with a
// std::logic_error carrying `what`, which the Python layer turns into an
// exception and any other caller lets end its task. Never a silent default.
#pragma once

#include <stdexcept>

namespace corvane::membership {

[[noreturn]] inline void impossible_state(const char* what) { throw std::logic_error(what); }

}  // namespace corvane::membership
