// Admission of beats: size limits, pool shapes, reject rules, the three
// ways a beat applies, floors, leave records, publications and rosters.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "proto/member.h"
#include "registry/state.h"
#include "registry_fixture.h"

namespace corvane::registry::testing {
namespace {

using proto::Beat;
using proto::Value;

// ---- acknowledgement shape and epoch ----------------------------------------

TEST_F(RegistryTest, AcknowledgementCarriesRegistryIdentity) {
  // The fixture's plain beat is expected back admitted, with no refusal text and an empty pools
  // map, beside the registry's own epoch, protocol, version and lease fields.
  SharedBeatAck ack = send(beat("jobs", 1, 1));
  EXPECT_EQ(ack.epoch, kEpoch);
  EXPECT_EQ(ack.protocol, 3u);
  EXPECT_EQ(ack.version, "0.18.0");
  EXPECT_EQ(ack.ttl_ms, kTtlMs);
  EXPECT_TRUE(ack.accepted);
  EXPECT_FALSE(ack.refused);
  EXPECT_TRUE(ack.pools.empty());
}

// The clock-derived epoch is checked only for its odd low bit and for being above 1, since its
// exact value depends on when the test runs.
TEST(RegistryEpoch, WallClockEpochIsOddAndNeverZero) {
  const std::uint64_t a = Registry::wall_clock_epoch();
  EXPECT_EQ(a & 1u, 1u);
  EXPECT_GT(a, 1u);  // the test machine's clock reads after 1970
  // Built from a lease alone, the registry picks its own epoch; only its parity is checked,
  // alongside the lease it was given.
  Registry reg(1000);
  EXPECT_EQ(reg.epoch() & 1u, 1u);
  EXPECT_EQ(reg.ttl_ms(), 1000u);
}

// ---- size limits ------------------------------------------------------------

struct LimitCase {
  // Shown by SCOPED_TRACE so a failing case can be found in the output.
  const char* name;
  // Alters the fixture's beat to sit just inside or just outside one limit.
  std::function<void(Beat&)> shape;
  // Expected value of ack.accepted; a limit breach is never a refusal, so refused stays empty
  // either way.
  bool admitted;
};

// A state whose compact JSON text is exactly `n` bytes: a string of n - 2
// characters between its quotes.
Value state_of_length(std::size_t n) { return Value(std::string(n - 2, 'x')); }

// The limits are 512 bytes for pool, watch, url and method names, 64 watches, 256 methods, and
// 16384 bytes of compact JSON for the state. A beat past any of them is rejected silently:
// accepted is false, no refusal text is given, and its pool is not created.
TEST_F(RegistryTest, SizeLimitsAreInclusiveAndOversizedBeatsTouchNothing) {
  const std::string s512(512, 'p');
  const std::string s513(513, 'p');
  const std::vector<LimitCase> cases = {
      {"pool 512", [&](Beat& b) { b.pool = s512; }, true},
      {"pool 513", [&](Beat& b) { b.pool = s513; }, false},
      {"incarnation max", [](Beat& b) { b.incarnation = 4194304000000000000ull; }, true},
      {"incarnation max+1", [](Beat& b) { b.incarnation = 4194304000000000001ull; }, false},
      {"64 watches", [](Beat& b) { b.watch.assign(64, "w"); }, true},
      {"65 watches", [](Beat& b) { b.watch.assign(65, "w"); }, false},
      {"watch name 512", [&](Beat& b) { b.watch = {s512}; }, true},
      {"watch name 513", [&](Beat& b) { b.watch = {"w", s513}; }, false},
      {"url 512", [&](Beat& b) { b.url = s512; }, true},
      {"url 513", [&](Beat& b) { b.url = s513; }, false},
      {"256 methods", [](Beat& b) { b.methods.assign(256, "m"); }, true},
      {"257 methods", [](Beat& b) { b.methods.assign(257, "m"); }, false},
      {"method name 512", [&](Beat& b) { b.methods = {s512}; }, true},
      {"method name 513", [&](Beat& b) { b.methods = {"m", s513}; }, false},
      {"state 16384", [](Beat& b) { b.state = state_of_length(16384); }, true},
      {"state 16385", [](Beat& b) { b.state = state_of_length(16385); }, false},
      {"state 16385 nested",
       [](Beat& b) {
         // {"k":["<n>",1]} is n + 12 bytes: a nested state is measured whole.
         b.state = Value::object();
         // 16373 characters plus 12 bytes of wrapping is 16385, one past the limit, even though
         // the string alone is under it.
         b.state["k"] = Value::array({Value(std::string(16373, 'y')), Value(1u)});
       },
       false},
  };
  // Each case uses its own pool name, so a pool left by an earlier admitted case cannot make a
  // later rejected one look created.
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    Beat b = beat("limits-" + std::to_string(k), 1, 1);
    c.shape(b);
    SharedBeatAck ack = send(b);
    EXPECT_EQ(ack.accepted, c.admitted);
    EXPECT_FALSE(ack.refused);
    // The snapshot's count tells whether the pool exists at all after the beat.
    const bool created = reg.snapshot().count(b.pool) == 1;
    EXPECT_EQ(created, c.admitted) << "an oversized beat must not create its pool";
    if (c.admitted) {
      // The record stores the state's compact JSON length; for the "state 16384" case that is
      // 16384.
      EXPECT_EQ(view(reg, b.pool, 1).record->state_len, proto::json_text_length(b.state));
    }
  }
}

// A beat that is merely rejected still gets deltas of the pools it watches, as a later test shows;
// an oversized one, here through a 513-byte url, gets none even though "jobs" has a record.
TEST_F(RegistryTest, OversizedBeatGetsNoDeltasEvenForWatchedPoolsWithNews) {
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);
  Beat b = watcher("jobs", std::nullopt);
  b.url = std::string(513, 'u');
  SharedBeatAck ack = send(b);
  EXPECT_FALSE(ack.accepted);
  EXPECT_TRUE(ack.pools.empty());
}

// ---- first beat and shapes --------------------------------------------------

TEST_F(RegistryTest, FirstBeatCreatesPoolWithItsShape) {
  // The pool's policy comes from the fixture's default beat; the size and methods come from this
  // first beat.
  Beat b = beat("jobs", 42, 1);
  b.size = 4;
  b.methods = {"run", "stop"};
  ASSERT_TRUE(send(b).accepted);
  PoolView v = view(reg, "jobs", 42);
  EXPECT_EQ(v.policy, "fifo");
  EXPECT_EQ(v.size, 4u);
  EXPECT_EQ(v.methods, (std::vector<std::string>{"run", "stop"}));
  // The first admission is revision 1, and the history holds one entry naming the member that made
  // it.
  EXPECT_EQ(v.revision, 1u);
  ASSERT_EQ(v.history.size(), 1u);
  EXPECT_EQ(v.history[0].revision, 1u);
  EXPECT_EQ(v.history[0].id, 42u);
  ASSERT_TRUE(v.record);
  // A new record's deadline is the beat's time plus the registry's lease.
  EXPECT_EQ(v.record->deadline, t0 + std::chrono::milliseconds(kTtlMs));
}

struct ShapeCase {
  const char* name;
  std::function<void(Beat&)> opener;  // shapes the first member's beat
  std::function<void(Beat&)> joiner;  // shapes the second member's beat
  // The expected refusal text, or nullopt when the joiner should be admitted.
  std::optional<std::string> refusal;
};

// Policy must match exactly and is checked first. A size must match the pool's only when the
// joiner names one, so a joiner without a size enters a sized pool. Unsized pools are written "no
// size" in the refusal text.
TEST_F(RegistryTest, ShapeOfAPoolWithMembersRefusesOtherPoliciesAndSizes) {
  const std::vector<ShapeCase> cases = {
      {"other policy", [](Beat&) {}, [](Beat& b) { b.policy = "lifo"; },
       R"(pool "jobs" is running as "fifo", this member says "lifo")"},
      {"size against no size", [](Beat&) {}, [](Beat& b) { b.size = 8; },
       R"(pool "jobs" was opened with size no size, this member says 8)"},
      {"size against size", [](Beat& b) { b.size = 4; }, [](Beat& b) { b.size = 8; },
       R"(pool "jobs" was opened with size 4, this member says 8)"},
      {"no size into sized pool", [](Beat& b) { b.size = 4; }, [](Beat&) {}, std::nullopt},
      {"no size into unsized pool", [](Beat&) {}, [](Beat&) {}, std::nullopt},
      {"same size", [](Beat& b) { b.size = 4; }, [](Beat& b) { b.size = 4; }, std::nullopt},
      {"policy checked before size", [](Beat& b) { b.size = 4; },
       [](Beat& b) {
         b.policy = "lifo";
         b.size = 8;
       },
       R"(pool "jobs" is running as "fifo", this member says "lifo")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r(kTtlMs, kEpoch);
    Beat first = beat("jobs", 1, 1);
    c.opener(first);
    ASSERT_TRUE(r.beat_shared(first, t0).accepted);
    Beat second = beat("jobs", 2, 1);
    // The joiner watches its own pool, so an admitted joiner gets the "jobs" delta; a refused one
    // gets an empty pools map despite watching.
    second.watch = {"jobs"};
    c.joiner(second);
    SharedBeatAck ack = r.beat_shared(second, t0);
    EXPECT_EQ(ack.refused, c.refusal);
    EXPECT_EQ(ack.accepted, !c.refusal);
    PoolView v = view(r, "jobs");
    if (c.refusal) {
      EXPECT_TRUE(ack.pools.empty()) << "a shape refusal carries no deltas";
      // Revision 1 is the opener's join; it stays 1 because a refusal adds no revision and no
      // record.
      EXPECT_EQ(v.revision, 1u);
      EXPECT_EQ(v.records, 1u);
    } else {
      EXPECT_EQ(ack.pools.count("jobs"), 1u);
      EXPECT_EQ(v.records, 2u);
    }
  }
}

TEST_F(RegistryTest, RefusalTextQuotesNamesAsDebugStrings) {
  using namespace std::string_literals;
  Beat first = beat("a\"b\\c\nd\te\x01\xc2\x85"s, 1, 1);
  // The s suffix keeps the embedded NUL in the std::string; the refusal shows it as \0.
  first.policy = "p\0q"s;
  ASSERT_TRUE(send(first).accepted);
  Beat second = beat(first.pool, 2, 1);
  // In the refusal text the two-byte sequence passes through unescaped while the carriage return
  // is written as \r.
  second.policy = "caf\xc3\xa9\r"s;
  EXPECT_EQ(send(second).refused,
            R"(pool "a\"b\\c\nd\te\u{1}\u{85}" is running as "p\0q", this member says "caf)"
            "\xc3\xa9"
            R"(\r")");
}

// The pool opens without methods, the next beat naming some fills them in, and a third naming
// other methods is admitted but changes nothing. Revision 3 is the three joins of ids 1, 2 and 3.
TEST_F(RegistryTest, MethodsOfAPoolWithMembersAreFilledOnceAndNeverRefuse) {
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);  // opens the pool without methods
  Beat b = beat("jobs", 2, 1);
  b.methods = {"run"};
  ASSERT_TRUE(send(b).accepted);
  EXPECT_EQ(view(reg, "jobs").methods, std::vector<std::string>{"run"});
  b = beat("jobs", 3, 1);
  b.methods = {"other"};
  EXPECT_TRUE(send(b).accepted) << "methods never cause a refusal";
  PoolView v = view(reg, "jobs");
  EXPECT_EQ(v.methods, std::vector<std::string>{"run"});
  EXPECT_EQ(v.revision, 3u) << "filling methods is no revision of its own";
}

// Asking for a watcher's deltas leaves one cached entry for the pool; a renewal that fills in
// methods empties that cache, so the next request is built afresh and carries the methods.
TEST_F(RegistryTest, FillingMethodsEmptiesTheDeltaCache) {
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);
  ASSERT_TRUE(reg.deltas_shared_for(watcher("jobs", std::nullopt)).count("jobs"));
  ASSERT_EQ(view(reg, "jobs").cache_entries, 1u);
  Beat renew = beat("jobs", 1, 1);
  renew.methods = {"run"};
  ASSERT_TRUE(send(renew).accepted);
  EXPECT_EQ(view(reg, "jobs").cache_entries, 0u);
  SharedPools after = reg.deltas_shared_for(watcher("jobs", std::nullopt));
  EXPECT_EQ(after.at("jobs")->methods, std::vector<std::string>{"run"});
}

// A leaving beat with no record writes a leave record for incarnation 5 and leaves the pool empty.
// A later beat of incarnation 5 is rejected by that leave record, yet the empty pool still takes
// its policy, size and methods, and the revision stays 0.
TEST_F(RegistryTest, EmptyPoolTakesTheShapeOfAnyBeatEvenARejectedOne) {
  Beat leave = beat("jobs", 1, 5);
  leave.leaving = true;
  ASSERT_TRUE(send(leave).accepted);  // no record: the pool stays empty
  Beat stale = beat("jobs", 1, 5);
  stale.policy = "lifo";
  stale.size = 3;
  stale.methods = {"a"};
  EXPECT_FALSE(send(stale).accepted);
  PoolView v = view(reg, "jobs");
  EXPECT_EQ(v.policy, "lifo");
  EXPECT_EQ(v.size, 3u);
  EXPECT_EQ(v.methods, std::vector<std::string>{"a"});
  EXPECT_EQ(v.revision, 0u);
}

// The leave removes the last record, which is revision 2, but the size of 2 remains. A join with
// another policy is then admitted, not refused, and the shape is replaced whole: the size becomes
// nullopt because the new beat names none.
TEST_F(RegistryTest, PoolWhoseLastMemberLeftKeepsShapeUntilTheNextBeatReplacesIt) {
  Beat b = beat("jobs", 1, 1);
  b.size = 2;
  ASSERT_TRUE(send(b).accepted);
  b.leaving = true;
  ASSERT_TRUE(send(b).accepted);
  PoolView v = view(reg, "jobs");
  EXPECT_EQ(v.revision, 2u);
  EXPECT_EQ(v.size, 2u);
  EXPECT_EQ(v.records, 0u);
  Beat other = beat("jobs", 2, 1);
  other.policy = "lifo";
  ASSERT_TRUE(send(other).accepted);
  v = view(reg, "jobs");
  EXPECT_EQ(v.policy, "lifo");
  EXPECT_EQ(v.size, std::nullopt);
}

// ---- reject rules -----------------------------------------------------------

struct RejectCase {
  const char* name;
  // Prepares the registry before the beat under test, which is id 7 at incarnation 7.
  std::function<void(Registry&, TimePoint)> before;
  std::function<void(Beat&)> shape;
  bool accepted;
};

TEST_F(RegistryTest, RejectRules) {
  // Setup beats must be admitted, so a case whose setup does not hold fails there instead of
  // testing the wrong state.
  auto send_to = [](Registry& r, TimePoint at, Beat b) { ASSERT_TRUE(r.beat_shared(b, at).accepted); };
  // Leaves a live record of id 7 at the given incarnation.
  auto live = [&](std::uint64_t inc) {
    return [=](Registry& r, TimePoint at) { send_to(r, at, beat("jobs", 7, inc)); };
  };
  // A slotted record raises the id's floor to its incarnation, which binds even leaving beats.
  auto slotted = [&](std::uint64_t inc) {
    return [=](Registry& r, TimePoint at) {
      Beat b = beat("jobs", 7, inc);
      b.slot = 3;
      send_to(r, at, b);
    };
  };
  // A leaving beat with no prior join writes only a leave record at the given incarnation.
  auto left = [&](std::uint64_t inc) {
    return [=](Registry& r, TimePoint at) {
      Beat b = beat("jobs", 7, inc);
      b.leaving = true;
      send_to(r, at, b);
    };
  };
  auto plain = [](Beat&) {};
  auto exclusive = [](Beat& b) { b.exclusive = true; };
  auto leaving = [](Beat& b) { b.leaving = true; };
  // Traced rules: an exclusive beat is admitted only with no record or over its own incarnation; a
  // plain higher incarnation replaces the record; a leave record keeps out incarnations up to its
  // own, except for leaving beats; the floor of 9 keeps out 7 in every form.
  const std::vector<RejectCase> cases = {
      {"join", [](Registry&, TimePoint) {}, plain, true},
      {"exclusive over older record", live(6), exclusive, false},
      {"plain over older record replaces", live(6), plain, true},
      {"exclusive renewal", live(7), exclusive, true},
      {"exclusive without record", [](Registry&, TimePoint) {}, exclusive, true},
      {"older than record", live(8), plain, false},
      {"below slotted floor, no slot", slotted(9), plain, false},
      {"below floor, leaving", slotted(9), leaving, false},
      {"left with same incarnation", left(7), plain, false},
      {"left with higher incarnation", left(8), plain, false},
      {"left with lower incarnation", left(6), plain, true},
      {"leave record ignored by leaving beats", left(7), leaving, true},
      {"leaving above record", live(6), leaving, true},
      {"exclusive leaving above record", live(6),
       [](Beat& b) {
         // Exclusivity still rejects a leaving beat over an older record, where the plain leaving
         // case is admitted.
         b.leaving = true;
         b.exclusive = true;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r(kTtlMs, kEpoch);
    c.before(r, t0);
    // Read before the beat so a rejection can be shown to leave the revision untouched.
    const std::uint64_t revision_before = view(r, "jobs").revision;
    Beat b = beat("jobs", 7, 7);
    c.shape(b);
    SharedBeatAck ack = r.beat_shared(b, t0);
    EXPECT_EQ(ack.accepted, c.accepted);
    EXPECT_FALSE(ack.refused) << "rejections carry no text";
    if (!c.accepted) {
      EXPECT_EQ(view(r, "jobs").revision, revision_before);
    }
  }
}

// The stale incarnation 4 is rejected against the record at 5, yet the ack carries a full delta of
// the watched pool.
TEST_F(RegistryTest, RejectedBeatStillCarriesDeltasOfWatchedPools) {
  ASSERT_TRUE(send(beat("jobs", 1, 5)).accepted);
  Beat stale = beat("jobs", 1, 4);
  stale.watch = {"jobs", "missing"};
  SharedBeatAck ack = send(stale);
  EXPECT_FALSE(ack.accepted);
  ASSERT_EQ(ack.pools.size(), 1u) << "a watched pool that does not exist is not created";
  EXPECT_TRUE(ack.pools.at("jobs")->full);
  EXPECT_FALSE(view(reg, "missing").exists);
}

// The leave record keeps incarnation 5 and expires a lease after the leave. It is enforced until
// sweep removes it, not until its expiry passes; afterwards incarnation 5 joins again.
TEST_F(RegistryTest, LeaveRecordKeepsOldIncarnationsOutUntilSwept) {
  Beat b = beat("jobs", 1, 5);
  ASSERT_TRUE(send(b).accepted);
  b.leaving = true;
  ASSERT_TRUE(send(b).accepted);
  PoolView v = view(reg, "jobs", 1);
  ASSERT_TRUE(v.leave);
  EXPECT_EQ(v.leave->incarnation, 5u);
  EXPECT_EQ(v.leave->expiry, t0 + std::chrono::milliseconds(kTtlMs));

  // Past its expiry but not yet swept: still in force.
  const TimePoint late = t0 + std::chrono::milliseconds(kTtlMs) + 1ms;
  EXPECT_FALSE(send(beat("jobs", 1, 5), late).accepted);
  EXPECT_FALSE(send(beat("jobs", 1, 4), late).accepted);
  EXPECT_TRUE(send(beat("jobs", 2, 6), late).accepted) << "other ids are not affected";

  // Sweeping at the same late time clears the expired leave record.
  reg.sweep(late);
  EXPECT_FALSE(view(reg, "jobs", 1).leave);
  EXPECT_TRUE(send(beat("jobs", 1, 5), late).accepted);
}

// Incarnation 6 is above the leave record's 5, so no sweep is needed first.
TEST_F(RegistryTest, HigherIncarnationIsAdmittedAtOnceAfterALeave) {
  Beat b = beat("jobs", 1, 5);
  ASSERT_TRUE(send(b).accepted);
  b.leaving = true;
  ASSERT_TRUE(send(b).accepted);
  EXPECT_TRUE(send(beat("jobs", 1, 6)).accepted);
}

// The revision stays 0 because no record was removed; only the leave record is written.
TEST_F(RegistryTest, LeavingWithoutRecordWritesLeaveRecordAndBumpsNothing) {
  Beat b = beat("jobs", 1, 3);
  b.leaving = true;
  ASSERT_TRUE(send(b).accepted);
  PoolView v = view(reg, "jobs", 1);
  EXPECT_EQ(v.revision, 0u);
  ASSERT_TRUE(v.leave);
  EXPECT_EQ(v.leave->incarnation, 3u);
}

// The late leave of incarnation 5 keeps the leave record at 9, the higher one, but its expiry is
// taken from the later leave's time.
TEST_F(RegistryTest, LateLeaveOfOlderIncarnationDoesNotLowerTheLeaveRecord) {
  Beat b = beat("jobs", 1, 9);
  ASSERT_TRUE(send(b).accepted);
  b.leaving = true;
  ASSERT_TRUE(send(b).accepted);
  Beat stale = beat("jobs", 1, 5);
  stale.leaving = true;
  ASSERT_TRUE(send(stale, t0 + 1s).accepted);
  PoolView v = view(reg, "jobs", 1);
  EXPECT_EQ(v.leave->incarnation, 9u);
  // t0 + 1s plus the lease: the expiry moves forward even though the incarnation is not lowered.
  EXPECT_EQ(v.leave->expiry, t0 + 1s + std::chrono::milliseconds(kTtlMs));
  EXPECT_FALSE(send(beat("jobs", 1, 7), t0 + 1s).accepted) << "the departed incarnation 9 must stay out";
  EXPECT_TRUE(send(beat("jobs", 1, 10), t0 + 1s).accepted);
}

// Leaving at incarnation 2 over a record at 1 removes it: revision 2 is the join plus the removal,
// the roster of an empty pool is 0, and the leave record holds 2.
TEST_F(RegistryTest, LeavingAboveRecordRemovesIt) {
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);
  Beat b = beat("jobs", 1, 2);
  b.leaving = true;
  ASSERT_TRUE(send(b).accepted);
  PoolView v = view(reg, "jobs", 1);
  EXPECT_EQ(v.records, 0u);
  EXPECT_EQ(v.roster, 0u);
  EXPECT_EQ(v.revision, 2u);
  EXPECT_EQ(v.leave->incarnation, 2u);
}

// Replacing incarnation 6 by 7 counts as one revision, not a removal plus a join, and the roster
// holds only the new pair's fingerprint.
TEST_F(RegistryTest, ReplacementBumpsOnceAndSwapsTheFingerprint) {
  ASSERT_TRUE(send(beat("jobs", 1, 6)).accepted);
  ASSERT_TRUE(send(beat("jobs", 1, 7)).accepted);
  PoolView v = view(reg, "jobs", 1);
  EXPECT_EQ(v.revision, 2u);
  EXPECT_EQ(v.records, 1u);
  EXPECT_EQ(v.record->member.incarnation, 7u);
  EXPECT_EQ(v.roster, proto::member_fingerprint(1, 7));
}

// A slotted beat at 9 sets the floor to 9. The leave and the sweep an hour later remove the record
// and the leave record but not the floor, so 8 is rejected and 9 admitted; an unslotted 12 leaves
// the floor at 9.
TEST_F(RegistryTest, SlottedBeatRaisesTheFloorForUnslottedOnes) {
  Beat b = beat("jobs", 1, 9);
  b.slot = 3;
  ASSERT_TRUE(send(b).accepted);
  EXPECT_EQ(view(reg, "jobs", 1).floor, 9u);
  Beat leave = b;
  leave.leaving = true;
  ASSERT_TRUE(send(leave).accepted);
  reg.sweep(t0 + 1h);  // the leave record goes; the floor stays
  EXPECT_FALSE(send(beat("jobs", 1, 8), t0 + 1h).accepted);
  EXPECT_TRUE(send(beat("jobs", 1, 9), t0 + 1h).accepted);
  Beat unslotted = beat("jobs", 1, 12);
  ASSERT_TRUE(send(unslotted, t0 + 1h).accepted);
  EXPECT_EQ(view(reg, "jobs", 1).floor, 9u) << "only slotted beats raise the floor";
}

// Both beats name slot 0 and both are kept; no beat here checks a slot for uniqueness.
TEST_F(RegistryTest, MembersMayShareASlot) {
  Beat a = beat("jobs", 1, 1);
  a.slot = 0;
  Beat b = beat("jobs", 2, 1);
  b.slot = 0;
  EXPECT_TRUE(send(a).accepted);
  EXPECT_TRUE(send(b).accepted);
  EXPECT_EQ(view(reg, "jobs").records, 2u);
}

// ---- renewal and publication ------------------------------------------------

struct RenewalCase {
  const char* name;
  // Publication on the joining beat.
  std::optional<std::uint64_t> stored;  // publication of the joining beat
  // Publication on the renewal.
  std::optional<std::uint64_t> renewed;
  // Further edits to the renewal.
  std::function<void(Beat&)> change;
  // True when the renewal should make revision 2.
  bool bumps;
  // True when the record should take the renewal's url, readiness and state.
  bool takes_new_fields;
  // Publication stored after the renewal.
  std::optional<std::uint64_t> publication_after;
};

// A changed renewal is taken, with one revision, only when its publication is above the stored one
// or neither beat has one; otherwise the old fields and publication 3 are kept. An unchanged
// renewal takes the new publication, even a dropped one, without a revision. Unsigned 1 against
// signed 1 counts as unchanged, while 1 against 1.0 counts as a change.
TEST_F(RegistryTest, RenewalAndPublication) {
  auto same = [](Beat&) {};
  auto new_state = [](Beat& b) { b.state = Value::object({{"load", 2u}}); };
  auto float_one = [](Beat& b) { b.state = Value::object({{"load", 1.0}}); };
  auto signed_one = [](Beat& b) { b.state = Value::object({{"load", std::int64_t{1}}}); };
  auto new_url = [](Beat& b) { b.url = "tcp://b"; };
  auto not_ready = [](Beat& b) { b.ready = false; };
  const std::vector<RenewalCase> cases = {
      {"unchanged, higher publication", 3, 4, same, false, false, 4},
      {"unchanged, no publication stored", std::nullopt, 4, same, false, false, 4},
      {"unchanged, publication dropped", std::nullopt, std::nullopt, same, false, false, std::nullopt},
      {"new state, same publication", 3, 3, new_state, false, false, 3},
      {"new state, lower publication", 3, 2, new_state, false, false, 3},
      {"new state, publication missing", 3, std::nullopt, new_state, false, false, 3},
      {"new state, higher publication", 3, 4, new_state, true, true, 4},
      {"new state, nothing numbered", std::nullopt, std::nullopt, new_state, true, true, std::nullopt},
      {"1 against 1.0", 3, 4, float_one, true, true, 4},
      {"unsigned 1 against signed 1", 3, 4, signed_one, false, false, 4},
      {"new url", 3, 4, new_url, true, true, 4},
      {"readiness", 3, 4, not_ready, true, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r(kTtlMs, kEpoch);
    Beat join = beat("jobs", 1, 1);
    join.slot = 2;
    join.url = "tcp://a";
    join.ready = true;
    join.state = Value::object({{"load", 1u}});
    join.publication = c.stored;
    ASSERT_TRUE(r.beat_shared(join, t0).accepted);

    Beat renew = join;
    renew.slot = 5;  // a renewal never moves the slot
    renew.publication = c.renewed;
    c.change(renew);
    const TimePoint later = t0 + 2s;
    ASSERT_TRUE(r.beat_shared(renew, later).accepted);
    PoolView v = view(r, "jobs", 1);
    EXPECT_EQ(v.revision, c.bumps ? 2u : 1u);
    // Every accepted renewal moves the deadline to its own time plus the lease, whether or not it
    // changed anything.
    EXPECT_EQ(v.record->deadline, later + std::chrono::milliseconds(kTtlMs));
    EXPECT_EQ(v.record->publication, c.publication_after);
    // The slot stays 2 even though the renewal says 5.
    EXPECT_EQ(v.record->member.slot, 2u);
    const Beat& expected = c.takes_new_fields ? renew : join;
    EXPECT_EQ(v.record->member.url, expected.url);
    EXPECT_EQ(v.record->member.ready, expected.ready);
    EXPECT_EQ(v.record->member.state.dump(), expected.state.dump());
    // The stored JSON length follows whichever state the record kept.
    EXPECT_EQ(v.record->state_len, proto::json_text_length(expected.state));
  }
}

// The renewal arrives past the deadline and before any sweep; it keeps the record without a
// revision and moves the deadline to late plus the lease, so a sweep at late removes nothing.
TEST_F(RegistryTest, RenewalAfterDeadlineButBeforeSweepKeepsTheRecord) {
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);
  const TimePoint late = t0 + std::chrono::milliseconds(kTtlMs) + 100ms;
  ASSERT_TRUE(send(beat("jobs", 1, 1), late).accepted);
  EXPECT_EQ(view(reg, "jobs").revision, 1u);
  EXPECT_EQ(reg.sweep(late), 0u);
  EXPECT_EQ(view(reg, "jobs").records, 1u);
}

// With a lease of the largest uint64 in milliseconds, the deadline saturates at TimePoint::max, so
// a sweep a century later removes nothing, and the ack still reports the full lease.
TEST_F(RegistryTest, HugeLeaseSaturatesInsteadOfWrapping) {
  Registry forever(std::numeric_limits<std::uint64_t>::max(), kEpoch);
  ASSERT_TRUE(forever.beat_shared(beat("jobs", 1, 1), t0).accepted);
  EXPECT_EQ(view(forever, "jobs", 1).record->deadline, TimePoint::max());
  EXPECT_EQ(forever.sweep(t0 + 24h * 365 * 100), 0u);
  EXPECT_EQ(forever.beat_shared(beat("jobs", 1, 1), t0).ttl_ms, std::numeric_limits<std::uint64_t>::max());
}

// ---- rosters and history ----------------------------------------------------

TEST_F(RegistryTest, RosterIsTheXorOfMemberFingerprints) {
  // These constants pin the fingerprint function itself; the two-member roster below is expected
  // to equal their XOR.
  EXPECT_EQ(proto::member_fingerprint(1, 1), 0x731AD8610DCB5E23ull);
  EXPECT_EQ(proto::member_fingerprint(2, 1), 0xE6273486E4D7B1A0ull);
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);
  Beat second = beat("jobs", 2, 1);
  second.ready = true;  // readiness plays no part
  ASSERT_TRUE(send(second).accepted);
  EXPECT_EQ(view(reg, "jobs").roster, 0x953DECE7E91CEF83ull);
  Beat renew = second;
  renew.state = Value::object({{"x", 1u}});
  ASSERT_TRUE(send(renew).accepted);
  EXPECT_EQ(view(reg, "jobs").roster, 0x953DECE7E91CEF83ull) << "a renewal leaves the roster alone";
  second.leaving = true;
  ASSERT_TRUE(send(second).accepted);
  // Removing member 2 XORs its fingerprint back out, leaving exactly member 1's.
  EXPECT_EQ(view(reg, "jobs").roster, 0x731AD8610DCB5E23ull);
}

// Each pass carries a higher publication and a new state, so each renewal after the join makes a
// revision: 5000 in all. With 4096 kept, the oldest is 5000 - 4096 + 1 = 905.
TEST_F(RegistryTest, HistoryKeepsTheLast4096Revisions) {
  Beat b = beat("jobs", 1, 1);
  for (std::uint64_t k = 1; k <= 5000; ++k) {
    b.publication = k;
    b.state = Value(k);
    ASSERT_TRUE(send(b).accepted);
  }
  PoolView v = view(reg, "jobs");
  EXPECT_EQ(v.revision, 5000u);
  ASSERT_EQ(v.history.size(), 4096u);
  EXPECT_EQ(v.history.front().revision, 905u);
  EXPECT_EQ(v.history.back().revision, 5000u);
  // The kept revisions are consecutive, with no gaps left by trimming.
  for (std::size_t k = 1; k < v.history.size(); ++k) {
    ASSERT_EQ(v.history[k].revision, v.history[k - 1].revision + 1);
  }
}

}  // namespace
}  // namespace corvane::registry::testing
