// This process's id without a system call: the calls that must notice a
// fork (every RPC call does, to refuse a client inherited from its parent)
// read it on their hot path, and getpid() is a system call each time.
//
// Contract: any thread. The value is refreshed in a fork child by a
// pthread_atfork handler registered on the first call, before the child
// runs any code of its own; a process that forks before its first call
// reads getpid() then.
#pragma once

#include <cstdint>

namespace corvane::core {

std::uint32_t this_pid();

}  // namespace corvane::core
