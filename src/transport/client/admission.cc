#include "transport/client/admission.h"

#include <limits>

#include "transport/client/client.h"
#include "transport/client/limits.h"
#include "transport/client/pool.h"

namespace corvane::transport::client {

static_assert(kClientFrames >= kProcessInFlight && kEndpointFrames >= kEndpointInFlight,
              "a call's in-flight permit stands for its frame permit only while no frame count is the smaller");

std::optional<ClientBaseAdmission> try_admit_client(const ClientInner& client, const ConnectionPool& pool,
                                                    std::uint64_t frame_length) {
  // As try_admit_frame refuses it, before any semaphore is touched.
  if (frame_length > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const bool small = frame_length <= kSmallFrameBytes;
  const FrameBudgets& client_frames = client.frames();
  const FrameBudgets& endpoint_frames = pool.frames();
  // Filled in place, widest scope first; a refusal returns with what was
  // taken still in the permits, which give it back as `out` goes.
  std::optional<ClientBaseAdmission> out(std::in_place);
  if (!out->process_in_flight.try_take(client.in_flight(), 1) ||
      !out->endpoint_in_flight.try_take(pool.in_flight(), 1) ||
      !out->client_bytes.try_take(small ? client_frames.small_bytes() : client_frames.bulk_bytes(), frame_length) ||
      !out->endpoint_bytes.try_take(small ? endpoint_frames.small_bytes() : endpoint_frames.bulk_bytes(),
                                    frame_length)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace corvane::transport::client
