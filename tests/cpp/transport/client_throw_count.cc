// The exception counter of core/throw_count.h, linked into the transport
// test binary (it must be defined once per test executable).
#include "core/throw_count.cc"  // NOLINT(bugprone-suspicious-include)
