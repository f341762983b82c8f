// The counter of throw_count.h. Every throw starts its unwinding with
// _Unwind_RaiseException, whether it is a `throw` or a
// std::rethrow_exception (which is how an awaitable's exception reaches its
// awaiter): this definition, in the executable, comes first in symbol
// lookup, counts, and hands over to the unwinder's own.
#include "core/throw_count.h"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>

namespace {

std::atomic<std::uint64_t> thrown{0};

using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);

}  // namespace

std::uint64_t corvane::testing::throws_so_far() { return thrown.load(std::memory_order_relaxed); }

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  static const Raise unwinder_raise = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  thrown.fetch_add(1, std::memory_order_relaxed);
  return unwinder_raise(exception);
}
