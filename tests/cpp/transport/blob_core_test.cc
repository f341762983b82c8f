// The blob core in one process: the file a blob is made of, descriptors,
// opening with its checks in order, the decoded-blob accounting and its
// limits, the owner slots, and drops that never wait.
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <atomic>
#include <thread>

#include "blob_support.h"

namespace corvane::transport::blob {
namespace {

using namespace testing;

// A created blob is a memfd with mode 0600: a 32-byte header (8 magic bytes, the 16-byte token and
// an 8-byte big-endian length) followed by the payload. For 1000 bytes that makes 1032.
TEST(BlobCore, CreatedFileIsSealedReadOnlyBehindItsHeader) {
  auto payload = pattern(1000);
  BlobRef b = create(payload);
  const BlobInner& in = *b.inner();
  struct stat st;
  ASSERT_EQ(::fstat(in.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1032);
  // The mask 15 covers the four Linux seal bits: seal, shrink, grow and write. All four must be
  // set.
  EXPECT_EQ(::fcntl(in.fd(), F_GET_SEALS) & 15, 15);
  EXPECT_EQ(::pwrite(in.fd(), "x", 1, 40), -1);  // sealed against writes

  const std::uint8_t* m = in.mapping().addr();
  EXPECT_EQ(in.mapping().len(), 1032u);
  EXPECT_EQ(std::memcmp(m, "CVBLOB01", 8), 0);
  EXPECT_EQ(std::memcmp(m + 8, descriptor_of(b).token.data(), 16), 0);
  // 1000 is 0x03e8, written big-endian in eight bytes at offset 24.
  const std::uint8_t len_be[8] = {0, 0, 0, 0, 0, 0, 0x03, 0xe8};
  EXPECT_EQ(std::memcmp(m + 24, len_be, 8), 0);
  EXPECT_EQ(proto::Bytes(b.payload().begin(), b.payload().end()), payload);
  EXPECT_FALSE(b.holds_decoded_handle());
  // Only blobs opened from a descriptor are counted in the decoded statistics.
  EXPECT_EQ(decoded_stats().mappings, 0u);  // created blobs are not accounted

  BlobRef empty = create({});
  EXPECT_EQ(empty.size(), 0u);
  // An empty payload still maps the 32-byte header.
  EXPECT_EQ(empty.inner()->mapping().len(), 32u);
}

TEST(BlobCore, CreationLimitIsInclusive) {
  auto payload = pattern(1000);
  // The limit is inclusive: a 1000-byte payload passes a limit of 1000 and fails a limit of 999
  // with `TooLarge`.
  EXPECT_TRUE(BlobRef::from_bytes_with_limit(payload, 1000).ok());
  auto r = BlobRef::from_bytes_with_limit(payload, 999);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), BlobError::Kind::TooLarge);
  EXPECT_EQ(r.error().display(), "BlobRef size 1000 exceeds the 999-byte limit");
}

TEST(BlobCore, DescriptorNamesThisProcessAndAClosedHandleHasNone) {
  BlobRef b = create(pattern(10));
  BlobDescriptor d = descriptor_of(b);
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.owner_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(d.fd, b.inner()->fd());
  EXPECT_EQ(d.size, 10u);
  // The descriptor carries the creating process's pid and fd, version 1 and this boot's
  // fingerprint.
  EXPECT_EQ(d.boot, *boot_fingerprint());

  // After `reset` the handle is closed, and asking for descriptor bytes fails rather than naming a
  // stale fd.
  b.reset();
  EXPECT_FALSE(b.is_open());
  auto r = b.descriptor_bytes();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "BlobRef is closed");
}

TEST(BlobCore, BootFingerprintIsSha256OfTheBootIdFileAsRead) {
  // `sha256sum` hashes the file's bytes exactly as they are, with nothing trimmed, so the
  // fingerprint must hash them the same way.
  FILE* p = ::popen("sha256sum /proc/sys/kernel/random/boot_id", "r");
  ASSERT_NE(p, nullptr);
  char hex[65] = {};
  ASSERT_EQ(std::fread(hex, 1, 64, p), 64u);
  ::pclose(p);
  std::string ours;
  const BootId boot = *boot_fingerprint();
  for (auto x : boot) {
    char two[3];
    // Two lowercase hex digits per byte, the form `sha256sum` prints.
    std::snprintf(two, sizeof two, "%02x", x);
    ours += two;
  }
  EXPECT_EQ(ours, hex);
}

TEST(BlobCore, OpeningOneDescriptorTwiceSharesOneMapping) {
  BlobRef b = create(pattern(5000));
  // `Held` is captured before anything is opened, so that the end of the scope can show everything
  // was given back.
  const Held before = Held::now();
  const BlobDescriptor d = descriptor_of(b);
  {
    auto first = open_decoded(d, kDefaultMaxBytes);
    auto second = open_decoded(d, kDefaultMaxBytes);
    ASSERT_TRUE(first.ok() && second.ok());
    // Two opens of one descriptor share one blob, but that blob is not the created original.
    EXPECT_TRUE(first->same_blob(*second));
    EXPECT_FALSE(first->same_blob(b));
    DecodedStats s = decoded_stats();
    EXPECT_EQ(s.handles, before.stats.handles + 2);
    EXPECT_EQ(s.mappings, before.stats.mappings + 1);
    // Two handles, one mapping, and 5000 + 32 header bytes mapped.
    EXPECT_EQ(s.mapped_bytes, before.stats.mapped_bytes + 5032);
    EXPECT_EQ(proto::Bytes(first->payload().begin(), first->payload().end()), pattern(5000));

    // Re-exported, it names this process and the descriptor it reopened.
    BlobDescriptor again = descriptor_of(*first);
    EXPECT_EQ(again.owner_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(again.fd, first->inner()->fd());
    // The reopened blob has a descriptor of its own in this process, distinct from the creator's
    // fd.
    EXPECT_NE(again.fd, d.fd);

    // Copies share the blob and hold no handle.
    BlobRef copy = *first;
    EXPECT_TRUE(copy.same_blob(*first));
    EXPECT_FALSE(copy.holds_decoded_handle());
    // Copying a decoded `BlobRef` adds no handle, so the count still shows only the two opens.
    EXPECT_EQ(decoded_stats().handles, before.stats.handles + 2);
  }
  // Dropping both handles and the copy releases the mapping and leaves no shared entry.
  EXPECT_EQ(Held::now(), before);
  EXPECT_EQ(decoded_stats().shared_entries, 0u);

  auto third = open_decoded(d, kDefaultMaxBytes);
  ASSERT_TRUE(third.ok());
  // With the old mapping gone, the same descriptor is mapped again rather than found.
  EXPECT_EQ(decoded_stats().mappings, before.stats.mappings + 1);  // mapped anew
}

TEST(BlobCore, TamperedDescriptorsAreRefusedInOrderLeavingNothingBehind) {
  const proto::Bytes payload = pattern(3000);
  BlobRef b = create(payload);
  const BlobDescriptor good = descriptor_of(b);
  // A memfd sealed only against shrinking and growing, so it can still be written.
  HandMadeFile unsealed(3000, F_SEAL_SHRINK | F_SEAL_GROW);
  // `/dev/null` is an open file on another device, used as a substitute fd.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A named FIFO without writers: opening it again for reading, blocking,
  // would wait for a writer for ever.
  char dir[] = "/tmp/blob-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A non-blocking read-only open of a FIFO succeeds without a writer. The refusal case below must
  // come back with the device error instead of hanging.
  const int fifo_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo_fd, 0);

  struct Case {
    const char* name;
    std::function<void(BlobDescriptor&)> tamper;
    std::string text;
    std::uint64_t max_bytes = kDefaultMaxBytes;
  };
  // The text of each case is the first check to fail. For "size overflow", `~0ull - 3` passes a
  // limit of `~0ull`, but adding the 32 header bytes would exceed 64 bits.
  const Case cases[] = {
      {"token", [](auto& d) { d.token[3] ^= 1; }, "BlobRef header/token/size verification failed"},
      {"size", [](auto& d) { d.size += 1; }, "BlobRef file size is 3032, descriptor requires 3033"},
      {"device", [](auto& d) { d.device += 1; }, "BlobRef fd device does not match the descriptor"},
      {"inode", [](auto& d) { d.inode += 1; }, "BlobRef fd was closed or reused for another object"},
      {"boot", [](auto& d) { d.boot[31] ^= 0x80; }, "BlobRef belongs to a different Linux boot/host"},
      {"version", [](auto& d) { d.version = 2; }, "unsupported BlobRef protocol 2"},
      {"pid 0", [](auto& d) { d.owner_pid = 0; }, "invalid BlobRef pid/fd"},
      {"negative fd", [](auto& d) { d.fd = -1; }, "invalid BlobRef pid/fd"},
      {"closed fd", [](auto& d) { d.fd = 1000000; },
       "cannot open BlobRef owner fd: No such file or directory (os error 2)"},
      {"another file", [&](auto& d) { d.fd = null_fd; }, "BlobRef fd device does not match the descriptor"},
      {"fifo without writer", [&](auto& d) { d.fd = fifo_fd; }, "BlobRef fd device does not match the descriptor"},
      {"unsealed file", [&](auto& d) { d = unsealed.descriptor; }, "BlobRef memfd is not fully sealed read-only"},
      {"size over max_bytes", [](auto&) {}, "BlobRef size 3000 exceeds the 2999-byte limit", 2999},
      {"size overflow", [](auto& d) { d.size = ~0ull - 3; }, "BlobRef size overflow", ~0ull},
      // The order decides which error a caller sees.
      {"max_bytes before version", [](auto& d) { d.version = 9; }, "BlobRef size 3000 exceeds the 0-byte limit", 0},
      {"version before boot", [](auto& d) { d.version = 0; d.boot[0] ^= 1; }, "unsupported BlobRef protocol 0"},
      {"boot before pid", [](auto& d) { d.owner_pid = 0; d.boot[0] ^= 1; },
       "BlobRef belongs to a different Linux boot/host"},
      {"pid before file", [](auto& d) { d.owner_pid = 0; d.inode += 1; }, "invalid BlobRef pid/fd"},
      {"device before inode", [](auto& d) { d.device += 1; d.inode += 1; },
       "BlobRef fd device does not match the descriptor"},
      {"length before token", [](auto& d) { d.size -= 1; d.token[0] ^= 1; },
       "BlobRef file size is 3032, descriptor requires 3031"},
  };
  for (const auto& c : cases) {
    BlobDescriptor d = good;
    c.tamper(d);
    const Held before = Held::now();
    // Each case starts from the good descriptor, and `Held` must be unchanged afterwards: a
    // refusal keeps no fd, mapping or handle.
    auto r = open_decoded(d, c.max_bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
    EXPECT_EQ(Held::now(), before) << c.name;
  }

  // Refusals of the bytes themselves, through the path Python takes.
  const proto::Bytes written = *b.descriptor_bytes();
  proto::Bytes trailing = written;
  trailing.push_back(0);
  proto::Bytes missing = written;
  // 0x87 is a MessagePack map header of seven entries, one fewer than the writer's 0x88.
  missing[0] = 0x87;  // the map now ends before `token`
  missing.resize(missing.size() - 16 - 3 - 6);
  proto::Bytes oversized = written;
  // 4097 bytes is one past the cap. The cap is checked before decoding, so the zero padding is
  // never parsed.
  oversized.resize(4097, 0);
  const std::pair<proto::Bytes, std::string> byte_cases[] = {
      {trailing, "malformed BlobRef descriptor: trailing bytes after MessagePack value"},
      {missing, "malformed BlobRef descriptor: missing field `token`"},
      {oversized, "BlobRef descriptor exceeds 4096 bytes"},
  };
  for (const auto& [bytes, text] : byte_cases) {
    const Held before = Held::now();
    auto r = open_descriptor(bytes, kDefaultMaxBytes);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), text);
    EXPECT_EQ(Held::now(), before) << text;
  }
  // The unmodified bytes still open, so the refusals above come from the tampering alone.
  auto ok = open_descriptor(written, kDefaultMaxBytes);
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(proto::Bytes(ok->payload().begin(), ok->payload().end()), payload);
  ::close(null_fd);
  ::close(fifo_fd);
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

TEST(BlobCore, WrongHeaderInTheFileIsStale) {
  // A fully sealed file without the header is `Stale`: it passes the file checks and fails only
  // the header comparison.
  HandMadeFile no_header(100, kAllSeals, /*write_header=*/false);
  auto r = open_decoded(no_header.descriptor, kDefaultMaxBytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), BlobError::Kind::Stale);
  EXPECT_EQ(r.error().display(), "BlobRef header/token/size verification failed");
  HandMadeFile right(100, kAllSeals);
  EXPECT_TRUE(open_decoded(right.descriptor, kDefaultMaxBytes).ok());
}

TEST(BlobCore, HandleLimitCountsOpenedHandlesNotCopies) {
  BlobRef b = create(pattern(64));
  const BlobDescriptor d = descriptor_of(b);
  const Held before = Held::now();
  ASSERT_EQ(before.stats.handles, 0u);
  std::vector<BlobRef> opened;
  std::vector<BlobRef> copies;
  // Opens up to the handle limit of 128. Each open also adds a copy, and the copies must not
  // count.
  for (std::uint32_t k = 0; k < kMaxDecodedHandles; ++k) {
    auto r = open_decoded(d, kDefaultMaxBytes);
    ASSERT_TRUE(r.ok()) << k << ": " << r.error().display();
    copies.push_back(*r);
    opened.push_back(std::move(*r));
  }
  // All 128 handles share the single mapping.
  EXPECT_EQ(decoded_stats().mappings, 1u);
  const Held full = Held::now();
  auto refused = open_decoded(d, kDefaultMaxBytes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), BlobError::Kind::Limit);
  EXPECT_EQ(refused.error().display(), "decoded BlobRef count exceeds the process limit of 128");
  // The refused open leaves the counts exactly as they were at the limit.
  EXPECT_EQ(Held::now(), full);

  opened.pop_back();
  // Freeing one handle makes room for exactly one open; its result is a temporary that is dropped
  // at once.
  EXPECT_TRUE(open_decoded(d, kDefaultMaxBytes).ok());
  opened.clear();
  copies.clear();
  EXPECT_EQ(Held::now(), before);

  // Refusals give their handle back: a stream of them never exhausts it.
  for (int k = 0; k < 300; ++k) ASSERT_FALSE(open_decoded(d, 1).ok());
  // A limit of 1 refuses the 64-byte blob. The 300 refusals, more than the 128 handles, show that
  // each refusal returned whatever it took.
  EXPECT_EQ(Held::now(), before);
  EXPECT_TRUE(open_decoded(d, kDefaultMaxBytes).ok());
}

TEST(BlobCore, MappingLimitCountsDistinctDescriptors) {
  std::vector<BlobRef> created;
  // `k <= kMaxDecodedMappings` creates one blob more than the 64 mappings allowed, each with a
  // different pattern.
  for (std::uint32_t k = 0; k <= kMaxDecodedMappings; ++k) created.push_back(create(pattern(16, k)));
  const Held before = Held::now();
  std::vector<BlobRef> opened;
  for (std::uint32_t k = 0; k < kMaxDecodedMappings; ++k) {
    auto r = open_decoded(descriptor_of(created[k]), kDefaultMaxBytes);
    ASSERT_TRUE(r.ok()) << k << ": " << r.error().display();
    opened.push_back(std::move(*r));
  }
  const Held full = Held::now();
  const BlobDescriptor last = descriptor_of(created.back());
  auto refused = open_decoded(last, kDefaultMaxBytes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "decoded BlobRef mapping count exceeds the process limit of 64");
  EXPECT_EQ(Held::now(), full);
  // A descriptor already mapped still shares.
  EXPECT_TRUE(open_decoded(descriptor_of(created[0]), kDefaultMaxBytes).ok());

  // Dropping any one opened blob frees its mapping, which makes room for the 65th descriptor.
  opened.erase(opened.begin() + 10);
  EXPECT_TRUE(open_decoded(last, kDefaultMaxBytes).ok());
  opened.clear();
  EXPECT_EQ(Held::now(), before);
}

TEST(BlobCore, ByteLimitCountsHeadersSoTwoDefaultSizedBlobsDoNotFit) {
  // Sparse files: the limit is about address space, not pages touched.
  HandMadeFile a(kDefaultMaxBytes, kAllSeals);
  // These files are sparse, per the preceding comment, so their size costs address space and not
  // pages.
  HandMadeFile b(kDefaultMaxBytes, kAllSeals);
  HandMadeFile small(kDefaultMaxBytes - 64, kAllSeals);
  const Held before = Held::now();
  auto first = open_decoded(a.descriptor, kDefaultMaxBytes);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // One default-sized blob maps its size plus the 32-byte header.
  EXPECT_EQ(decoded_stats().mapped_bytes, kDefaultMaxBytes + 32);
  const Held one = Held::now();
  auto second = open_decoded(b.descriptor, kDefaultMaxBytes);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), BlobError::Kind::Limit);
  // 536870912 is `kMaxDecodedBytes`. Two default blobs would need 2 × (default + 32), which is 64
  // bytes over.
  EXPECT_EQ(second.error().display(), "decoded BlobRef mappings exceed the process byte limit of 536870912");
  EXPECT_EQ(Held::now(), one);
  // 64 bytes less fits exactly: 2 * 32 header bytes.
  auto fits = open_decoded(small.descriptor, kDefaultMaxBytes);
  // (default + 32) + (default − 64 + 32) equals twice the default, which is exactly the byte
  // limit.
  ASSERT_TRUE(fits.ok()) << fits.error().display();
  EXPECT_EQ(decoded_stats().mapped_bytes, kMaxDecodedBytes);
  // Assigning a new result destroys the held handle. The open itself fails on the 0-byte limit, so
  // it maps nothing.
  first = open_decoded(a.descriptor, 0);  // drops the first (and fails: too large)
  fits = open_decoded(a.descriptor, 0);
  // With both earlier mappings gone, the second default-sized blob now fits.
  EXPECT_TRUE(open_decoded(b.descriptor, kDefaultMaxBytes).ok());
  EXPECT_EQ(Held::now(), before);
}

TEST(BlobCore, OwnerSlotsParkListsUpToTheLimit) {
  auto b = create(pattern(8));
  const BlobDescriptor d = descriptor_of(b);
  // An empty list is tracked without taking a slot.
  auto none = RpcBlobOwners::track({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(none->slot(), RpcBlobOwners::kNoSlot);
  EXPECT_EQ(rpc_owner_slots_in_use(), 0u);

  std::vector<RpcBlobOwners> owners;
  // Slots are handed out in order, 0 to 1023, until all are used.
  for (std::size_t k = 0; k < kRpcOwnerSlots; ++k) {
    auto o = RpcBlobOwners::track({b});
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->slot(), k);
    owners.push_back(std::move(*o));
  }
  // The refused list is dropped: its only reference to a decoded blob goes.
  auto decoded = open_decoded(d, kDefaultMaxBytes);
  ASSERT_TRUE(decoded.ok());
  std::vector<BlobRef> list;
  list.push_back(BlobRef(*decoded));
  // Resetting the handle leaves the list's copy as the only reference to the mapping.
  decoded->reset();
  EXPECT_EQ(decoded_stats().mappings, 1u);
  auto refused = RpcBlobOwners::track(std::move(list));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "more than 1024 RPC calls retain BlobRef owners");
  // The refused list is destroyed inside `track`, which releases its mapping.
  EXPECT_EQ(decoded_stats().mappings, 0u);

  owners.erase(owners.begin() + 500);
  auto again = RpcBlobOwners::track({b});
  ASSERT_TRUE(again.ok());
  // The slot freed at position 500 is the one handed to the next list.
  EXPECT_EQ(again->slot(), 500u);
  owners.clear();
  again->release();
  EXPECT_EQ(rpc_owner_slots_in_use(), 0u);
}

TEST(BlobCore, ForkClearReleasesEachListOnceAndALateDropLeavesAReusedSlotAlone) {
  auto b = create(pattern(8));
  const BlobDescriptor d = descriptor_of(b);
  auto decoded = open_decoded(d, kDefaultMaxBytes);
  ASSERT_TRUE(decoded.ok());
  auto inherited = RpcBlobOwners::track({BlobRef(*decoded)});
  ASSERT_TRUE(inherited.ok());
  decoded->reset();
  EXPECT_EQ(inherited->slot(), 0u);
  EXPECT_EQ(decoded_stats().mappings, 1u);

  // Clears every tracked list, as a forked child does with the lists it inherited; this one's
  // mapping is released.
  clear_inherited_rpc_blob_owners();
  EXPECT_EQ(decoded_stats().mappings, 0u);  // the list was released
  EXPECT_EQ(rpc_owner_slots_in_use(), 0u);

  // A new call takes the freed slot 0; the old owner's late drop must not
  // free it (nor release anything twice).
  auto fresh_blob = open_decoded(d, kDefaultMaxBytes);
  ASSERT_TRUE(fresh_blob.ok());
  auto fresh = RpcBlobOwners::track({BlobRef(*fresh_blob)});
  ASSERT_TRUE(fresh.ok());
  fresh_blob->reset();
  EXPECT_EQ(fresh->slot(), 0u);
  // The old owner's release must notice that slot 0 now belongs to another list, and leave it and
  // its blobs alone.
  inherited->release();
  EXPECT_EQ(rpc_owner_slots_in_use(), 1u);
  EXPECT_EQ(decoded_stats().mappings, 1u);
  clear_inherited_rpc_blob_owners();  // and the fresh list is released by exactly one party
  EXPECT_EQ(decoded_stats().mappings, 0u);
  // The list was already released by the clear, so this release only frees the slot.
  fresh->release();
  EXPECT_EQ(rpc_owner_slots_in_use(), 0u);
}

TEST(BlobCore, DropsNeverWaitOnResources) {
  auto b = create(pattern(100));
  const BlobDescriptor d = descriptor_of(b);
  const Held before = Held::now();
  auto decoded = open_decoded(d, kDefaultMaxBytes);
  ASSERT_TRUE(decoded.ok());
  auto parked = open_decoded(d, kDefaultMaxBytes);
  ASSERT_TRUE(parked.ok());
  auto owners = RpcBlobOwners::track({std::move(*parked)});
  ASSERT_TRUE(owners.ok());
  {
    // As if a thread that no longer exists (the parent's, after fork) held it.
    auto held = blob::testing::hold_resources();
    // With the resources lock held elsewhere, the drops must not block on it. The thread therefore
    // finishes and `join` returns.
    std::thread dropper([&] {
      decoded->reset();
      clear_inherited_rpc_blob_owners();
    });
    dropper.join();  // returns while RESOURCES is still held
  }
  // After the hold ends, the counters read as before, but a dead shared entry is still listed.
  EXPECT_EQ(Held::now(), before);
  EXPECT_EQ(decoded_stats().shared_entries, 1u);  // dead, purged by the next open
  auto reopened = open_decoded(d, kDefaultMaxBytes);
  ASSERT_TRUE(reopened.ok());
  // The next open purges the dead entry and adds its own, so the count stays at one.
  EXPECT_EQ(decoded_stats().shared_entries, 1u);
}

TEST(BlobCore, ForkedChildGivesBackInheritedBlobsAndOpensAnew) {
  auto b = create(pattern(4096));
  const BlobDescriptor d = descriptor_of(b);
  auto decoded = open_decoded(d, kDefaultMaxBytes);
  ASSERT_TRUE(decoded.ok());
  auto parked = open_decoded(d, kDefaultMaxBytes);
  ASSERT_TRUE(parked.ok());
  auto owners = RpcBlobOwners::track({std::move(*parked)});
  ASSERT_TRUE(owners.ok());
  // Counted while the created blob and the decoded blob are both open in the parent.
  const int fds_with_blobs = count_fds();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    // The child releases the inherited lists and its copy of the decoded handle, which must bring
    // every decoded counter to zero.
    clear_inherited_rpc_blob_owners();
    decoded->reset();
    DecodedStats s = decoded_stats();
    if (s.handles != 0 || s.mappings != 0 || s.mapped_bytes != 0) code |= 1;
    // The two decoded handles shared one reopened fd, so releasing them in the child closes
    // exactly one descriptor.
    if (count_fds() != fds_with_blobs - 1) code |= 2;  // the reopened descriptor is closed
    // The parent's blob, opened afresh from the child, names the child.
    auto mine = open_decoded(d, kDefaultMaxBytes);
    if (!mine.ok() || fnv(mine->payload()) != fnv(pattern(4096))) code |= 4;
    // A blob the child opens afresh is re-exported under the child's pid, not the parent's.
    if (mine.ok() && descriptor_of(*mine).owner_pid != static_cast<std::uint32_t>(::getpid())) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // What the child released does not touch the parent's counts. The parent still has its own
  // decoded handle and mapping.
  EXPECT_EQ(decoded_stats().handles, 1u);  // the parent's are its own
  EXPECT_EQ(decoded_stats().mappings, 1u);
}

}  // namespace
}  // namespace corvane::transport::blob

namespace corvane::transport::blob {
namespace {

using namespace testing;

// Four threads each open the same descriptor twice per round, for 200 rounds. Every pair must
// share one blob and read the same payload, and at the end everything is given back.
TEST(BlobCore, ConcurrentOpensOfOneDescriptorShareAndGiveEverythingBack) {
  auto b = create(pattern(2048));
  const BlobDescriptor d = descriptor_of(b);
  const Held before = Held::now();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto x = open_decoded(d, kDefaultMaxBytes);
        auto y = open_decoded(d, kDefaultMaxBytes);
        if (!x.ok() || !y.ok() || !x->same_blob(*y) || x->payload()[5] != pattern(2048)[5]) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Held::now(), before);
}

}  // namespace
}  // namespace corvane::transport::blob
