#include "transport/client/admission.h"

#include "transport/client/client.h"
#include "transport/client/pool.h"

namespace corvane::transport::client {

std::optional<ClientBaseAdmission> try_admit_client(const ClientInner& client, const ConnectionPool& pool,
                                                    std::uint64_t frame_length) {
  auto process = SemaphorePermit::try_acquire(client.in_flight(), 1);
  if (!process) return std::nullopt;
  auto endpoint = SemaphorePermit::try_acquire(pool.in_flight(), 1);
  if (!endpoint) return std::nullopt;
  auto frame = try_admit_frame(client.frames(), pool.frames(), frame_length);
  if (!frame) return std::nullopt;  // endpoint, then process, go back as the locals die
  return ClientBaseAdmission{std::move(*process), std::move(*endpoint), std::move(*frame)};
}

}  // namespace corvane::transport::client
