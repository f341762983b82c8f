// The fixed numbers of the RPC client, in one place. Every limit the client
// enforces is one of these; nothing here is configurable at run time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "proto/rpc.h"

namespace corvane::transport::client {

// Process-wide (one client per process).
inline constexpr std::uint64_t kProcessConnections = 256;
inline constexpr std::uint64_t kProcessInFlight = 512;
inline constexpr std::uint64_t kClientFrames = 512;
inline constexpr std::uint64_t kClientSmallBytes = 33554432;
inline constexpr std::uint64_t kClientBulkBytes = 134217728;
inline constexpr std::size_t kDescriptorSlots = 16384;
inline constexpr std::size_t kMaxPools = 256;
inline constexpr std::size_t kMaxIdleConnections = 64;
// Host-name lookups in progress at once, each on a thread of its own; more
// wait for one of them to end (a lookup whose call gave up by then is
// skipped).
inline constexpr std::size_t kMaxLookupThreads = 64;

// Per endpoint.
inline constexpr std::size_t kEndpointConnections = 4;
inline constexpr std::uint64_t kEndpointInFlight = 256;
inline constexpr std::uint64_t kEndpointFrames = 256;
inline constexpr std::uint64_t kEndpointSmallBytes = 8388608;
inline constexpr std::uint64_t kEndpointBulkBytes = 67108864;
// A connection carrying at most this many calls is reused before another
// one is opened.
inline constexpr std::uint64_t kReuseBelowLoad = 1;

// Per connection.
inline constexpr std::uint64_t kConnectionInFlight = 128;
inline constexpr std::size_t kWriteQueueCommands = 128;
// At most this many queued frames, and this many bytes of them, leave in
// one system call of the writer task: a burst of small requests costs one
// send, not one each, while a large body still goes out alone.
inline constexpr std::size_t kWriteBatchFrames = 64;
inline constexpr std::size_t kWriteBatchBytes = 256 * 1024;
// More abandoned ids than this closes the connection.
inline constexpr std::size_t kMaxAbandoned = 256;
inline constexpr std::chrono::seconds kBlobAckWriteTimeout{15};
inline constexpr std::chrono::seconds kIdleExpiry{10};
// After a failed write, how long the reader has to read what the peer said
// before it went (a refusal decides which calls were never read) before the
// writer ends the connection itself. A peer that reset the connection has
// its last bytes readable at once; this only bounds a stranger failure.
inline constexpr std::chrono::seconds kWriteFailureGrace{1};
// A calling thread that reads its own reply looks, at least this often,
// whether the connection was closed by someone else (then it leaves the
// socket to the connection's end, and its call has its outcome already).
inline constexpr std::chrono::milliseconds kCallerReadSlice{20};
// A blocked caller that can be interrupted (CallInterrupt) asks whether it
// is, at least this often.
inline constexpr std::chrono::milliseconds kCallerInterruptSlice{100};

// Frames in both directions: the protocol's limit.
using proto::rpc::kMaxFrameBytes;

}  // namespace corvane::transport::client
