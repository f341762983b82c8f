// Blobs between real processes: the test binary starts copies of itself
// (fork + exec, so nothing is inherited but what the peer opens through
// /proc) that create or open a blob, report what they read and re-export it.
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "blob_support.h"

extern char** environ;

namespace corvane::transport::blob {
namespace {

using namespace testing;

constexpr const char* kRoleVar = "CORVANE_BLOB_PEER_ROLE";
constexpr const char* kDescVar = "CORVANE_BLOB_PEER_DESCRIPTOR";
constexpr std::size_t kSize = (1 << 20) + 123;
constexpr std::uint8_t kSeed = 7;

std::string to_hex(proto::ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

proto::Bytes from_hex(const std::string& s) {
  proto::Bytes b;
  for (std::size_t k = 0; k + 1 < s.size(); k += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(k, 2), nullptr, 16)));
  return b;
}

// One line from `fd` without its newline; empty at end of input.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void write_line(int fd, const std::string& line) {
  std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(90);
}

// ---- the peer roles (run before main when the role variable is set) ----------

[[noreturn]] void run_peer(const std::string& role) {
  if (role == "create") {
    auto b = BlobRef::from_bytes_with_limit(pattern(kSize, kSeed), kDefaultMaxBytes);
    if (!b.ok()) std::_Exit(10);
    write_line(1, to_hex(*b->descriptor_bytes()));
    read_line(0);  // hold the blob until told to go
    std::_Exit(0);
  }
  if (role == "open") {
    auto b = open_descriptor(from_hex(std::getenv(kDescVar)), kDefaultMaxBytes);
    if (!b.ok()) {
      write_line(1, "error " + b.error().display());
      std::_Exit(11);
    }
    write_line(1, std::to_string(fnv(b->payload())) + " " + to_hex(*b->descriptor_bytes()));
    while (read_line(0) == "again") write_line(1, std::to_string(fnv(b->payload())));
    std::_Exit(0);
  }
  std::_Exit(12);
}

const bool kPeerChecked = [] {
  if (const char* role = std::getenv(kRoleVar)) run_peer(role);
  return true;
}();

// ---- the parent side -------------------------------------------------------------

struct Peer {
  pid_t pid = -1;
  int to = -1;    // its stdin
  int from = -1;  // its stdout

  static Peer start(const std::string& role, const std::string& descriptor_hex = "") {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string role_env = std::string(kRoleVar) + "=" + role;
    std::string desc_env = std::string(kDescVar) + "=" + descriptor_hex;
    std::vector<char*> env = {role_env.data(), desc_env.data()};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    char arg0[] = "blob-peer";
    char* argv[] = {arg0, nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve("/proc/self/exe", argv, env.data());
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    return {pid, in[1], out[0]};
  }

  // Closes its stdin and waits for its exit status.
  int finish() {
    ::close(to);
    ::close(from);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST(BlobPeers, ThreeProcessesReadOneBlobThatOutlivesItsCreator) {
  const std::uint64_t expected = fnv(pattern(kSize, kSeed));

  // First process: the creator.
  Peer creator = Peer::start("create");
  const proto::Bytes created = from_hex(read_line(creator.from));
  ASSERT_FALSE(created.empty());
  const BlobDescriptor cd = *parse_descriptor(created);
  EXPECT_EQ(cd.owner_pid, static_cast<std::uint32_t>(creator.pid));

  // Second process (this one) opens it through /proc and re-exports it.
  auto mine = open_descriptor(created, kDefaultMaxBytes);
  ASSERT_TRUE(mine.ok()) << mine.error().display();
  EXPECT_EQ(fnv(mine->payload()), expected);
  const proto::Bytes reexported = *mine->descriptor_bytes();
  const BlobDescriptor md = *parse_descriptor(reexported);
  EXPECT_EQ(md.owner_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(md.fd, mine->inner()->fd());
  EXPECT_EQ(md.inode, cd.inode);
  EXPECT_EQ(md.token, cd.token);

  // Third process opens this process's re-export and re-exports it again.
  Peer third = Peer::start("open", to_hex(reexported));
  const std::string line = read_line(third.from);
  const auto space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << line;
  EXPECT_EQ(line.substr(0, space), std::to_string(expected));
  const proto::Bytes third_desc = from_hex(line.substr(space + 1));
  EXPECT_EQ(parse_descriptor(third_desc)->owner_pid, static_cast<std::uint32_t>(third.pid));

  // The creator exits; every holder keeps reading the same bytes.
  EXPECT_EQ(creator.finish(), 0);
  EXPECT_EQ(fnv(mine->payload()), expected);
  write_line(third.to, "again");
  EXPECT_EQ(read_line(third.from), std::to_string(expected));
  // The creator's own descriptor is gone with it...
  auto gone = open_descriptor(created, kDefaultMaxBytes);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), BlobError::Kind::Stale);
  EXPECT_EQ(gone.error().display().rfind("cannot open BlobRef owner fd: ", 0), 0u) << gone.error().display();
  // ...while the third process's re-export opens: another key, its own mapping.
  const std::uint32_t mappings = decoded_stats().mappings;
  auto via_third = open_descriptor(third_desc, kDefaultMaxBytes);
  ASSERT_TRUE(via_third.ok()) << via_third.error().display();
  EXPECT_EQ(fnv(via_third->payload()), expected);
  EXPECT_FALSE(via_third->same_blob(*mine));
  EXPECT_EQ(decoded_stats().mappings, mappings + 1);

  EXPECT_EQ(third.finish(), 0);
  EXPECT_EQ(fnv(via_third->payload()), expected);
}

}  // namespace
}  // namespace corvane::transport::blob
