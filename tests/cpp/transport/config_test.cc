/*
 * Checks how check_server_config judges a ServerConfig that starts from default_server_config and
 * is then changed by one case, and how concurrency_limit turns max_concurrency into a semaphore.
 * The table shows that a zero concurrency limit is reported ahead of a broken reply budget. It
 * also shows that BlobRef budgets must nest reply within connection within server, with equal
 * levels allowed. The second test shows a null semaphore when there is no limit, and a cap at
 * Semaphore::kMaxPermits when the limit is too large.
 */
#include "transport/server/config.h"

#include <gtest/gtest.h>

namespace corvane::transport::server {
namespace {

// The limits the Python layer uses.
ServerConfig python_like() { return default_server_config("127.0.0.1:0", "svc"); }

TEST(ServerConfig, StartChecksInOrder) {
  const std::string kNested = "BlobRef reply budgets must be positive and nested reply <= connection <= server";
  struct Case {
    const char* what;
    void (*change)(ServerConfig&);
    std::string error;
  };
  // Each case changes the defaults and names the error text it expects; an empty text means the
  // check must pass.
  const Case cases[] = {
      {"defaults from Python", [](ServerConfig&) {}, ""},
      {"no limit", [](ServerConfig& c) { c.max_concurrency.reset(); }, ""},
      {"limit 1", [](ServerConfig& c) { c.max_concurrency = 1; }, ""},
      {"limit 0", [](ServerConfig& c) { c.max_concurrency = 0; }, "max_concurrency must be positive"},
      {"limit 0 is checked before the budgets",
       [](ServerConfig& c) {
         // Both fields are broken here, so the expected text shows which check runs first.
         c.max_concurrency = 0;
         c.reply_max_refs = 0;
       },
       "max_concurrency must be positive"},
      {"zero reply refs", [](ServerConfig& c) { c.reply_max_refs = 0; }, kNested},
      {"zero reply bytes", [](ServerConfig& c) { c.reply_max_bytes = 0; }, kNested},
      {"connection refs below reply", [](ServerConfig& c) { c.connection_max_refs = 63; }, kNested},
      {"connection bytes below reply", [](ServerConfig& c) { c.connection_max_bytes = 536870911; }, kNested},
      {"server refs below connection", [](ServerConfig& c) { c.server_max_refs = 127; }, kNested},
      {"server bytes below connection", [](ServerConfig& c) { c.server_max_bytes = 536870911; }, kNested},
      {"all equal",
       [](ServerConfig& c) {
         // All three levels equal passes, because the nesting rule allows each level to equal the
         // one inside it.
         c.connection_max_refs = c.server_max_refs = c.reply_max_refs;
         c.connection_max_bytes = c.server_max_bytes = c.reply_max_bytes;
       },
       ""},
  };
  for (const auto& k : cases) {
    ServerConfig c = python_like();
    k.change(c);
    auto r = check_server_config(c);
    // An accepted config compares as the empty string, so one expectation covers both outcomes.
    EXPECT_EQ(r.ok() ? "" : r.error(), k.error) << k.what;
  }
}

TEST(ServerConfig, ConcurrencyLimitIsClampedNotWrapped) {
  ServerConfig c = python_like();
  // With no max_concurrency in the defaults, no semaphore is made at all.
  EXPECT_EQ(concurrency_limit(c), nullptr);
  c.max_concurrency = 3;
  EXPECT_EQ(concurrency_limit(c)->available(), 3u);
  // UINT64_MAX is more than the semaphore can hold, so the result is kMaxPermits rather than a
  // wrapped small count, and a permit can still be taken.
  c.max_concurrency = UINT64_MAX;
  auto huge = concurrency_limit(c);
  EXPECT_EQ(huge->available(), Semaphore::kMaxPermits);
  EXPECT_TRUE(huge->try_acquire(1));
}

}  // namespace
}  // namespace corvane::transport::server
