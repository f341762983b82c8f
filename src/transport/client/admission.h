// The non-waiting admission of one call: what a call holds from before its
// deadline is fixed until it leaves its connection's pending table.
//
// Nothing here waits: each permit is taken with a try-acquire, widest scope
// first (process, then endpoint, then the frame bytes client-wide then
// endpoint), and a refusal gives back, in reverse order, what was taken.
// Any thread may admit at any time; two racing calls may both be refused
// where one alone would have been admitted (the steps are not one atomic
// act).
//
// The frame counts of the client's and the endpoint's frame budgets are not
// taken: a call's in-flight permit of a scope is its frame permit there.
// Both counts would be taken and given back together, by the same calls
// and only by them, and neither frame count is smaller than its in-flight
// count (asserted in admission.cc), so a frame count could never refuse a
// call its in-flight count admitted: taking it would cost two more atomic
// acquires and shared references per call for a check that cannot fail.
#pragma once

#include <cstdint>
#include <optional>

#include "transport/budget.h"

namespace corvane::transport::client {

class ClientInner;
class ConnectionPool;

// The call's share of the client's and its endpoint's budgets. Dropping it
// gives everything back (members are destroyed in reverse order).
struct [[nodiscard]] ClientBaseAdmission {
  SemaphorePermit process_in_flight;
  SemaphorePermit endpoint_in_flight;
  // The request's bytes in the client's, then the endpoint's, small or
  // bulk pool.
  SemaphorePermit client_bytes;
  SemaphorePermit endpoint_bytes;
};

// Everything one pending call holds: its base admission and one permit of
// the connection it is registered on (one of that connection's 128).
struct [[nodiscard]] ClientAdmission {
  ClientBaseAdmission base;
  SemaphorePermit connection;
};

// Admits one call whose encoded request is `frame_length` bytes; none when
// any budget refuses.
std::optional<ClientBaseAdmission> try_admit_client(const ClientInner& client, const ConnectionPool& pool,
                                                    std::uint64_t frame_length);

}  // namespace corvane::transport::client
