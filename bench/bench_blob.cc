// Shared-memory blobs, one table per run.
//
// Creation: BlobRef::from_bytes_with_limit (memfd, header, one copy of the
// payload by write(), seals, fstat, read-only mapping) and the drop of the
// result, for 4 KiB, 1 MiB and 64 MiB payloads. Floor: the same bytes
// memcpy'd into fresh memory (an anonymous mapping made, filled and unmapped
// per round, so every page is new, as the memfd's pages are). Target: within
// 1.2x at 1 MiB and above.
//
// Opening, as a peer does: the blob is created by a child process and
// opened here through /proc/{child}/fd/{fd}.
//   - first open: open_decoded of a descriptor nobody in this process has
//     mapped (all checks, open, fstat, seals, header read, mmap);
//   - shared open: open_decoded of a descriptor already mapped here;
//   - first open + reading one byte of every page of the payload.
// Floor: the bare system calls any reopen through /proc needs (open,
// fstat, mmap, munmap, close), and for the read the same plus the page
// reads. Target: first open of 1 MiB under 100 us.
//
// Each figure is the median of its rounds; ours and the floor alternate
// round by round. The table runs unpinned, then pinned to one CPU with
// sched_setaffinity (as taskset -c would), ours and the floor alike.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "transport/blob/blob.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::proto::Bytes;
using namespace corvane::transport::blob;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kPage = 4096;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `ours` and `floor` alternately, `rounds` times each (after one
// warm-up each); returns their median microseconds.
std::pair<double, double> race(int rounds, const std::function<double()>& ours, const std::function<double()>& floor) {
  ours();
  floor();
  std::vector<double> a, b;
  for (int k = 0; k < rounds; ++k) {
    a.push_back(ours());
    b.push_back(floor());
  }
  return {median(a), median(b)};
}

template <class F>
double timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

volatile std::uint8_t g_sink;

void read_pages(const std::uint8_t* p, std::size_t n) {
  std::uint8_t acc = 0;
  for (std::size_t off = 0; off < n; off += kPage) acc ^= p[off];
  g_sink = acc;
}

void row(const char* what, std::pair<double, double> r, const char* target) {
  std::printf("  %-34s %12.1f %12.1f %8.2f   %s\n", what, r.first, r.second, r.first / r.second, target);
}

void row_throughput(const char* what, std::size_t bytes, std::pair<double, double> r, const char* target) {
  char note[96];
  std::snprintf(note, sizeof note, "%4.1f vs %4.1f GB/s  %s", bytes / r.first / 1e3, bytes / r.second / 1e3, target);
  row(what, r, note);
}

// The creating peer: a child process that makes one blob per size, sends
// the descriptors and holds the blobs until its stdin closes.
struct Creator {
  pid_t pid;
  int to;
  std::vector<Bytes> descriptors;
};

Creator start_creator(const std::vector<std::size_t>& sizes) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    std::vector<BlobRef> held;
    for (auto n : sizes) {
      Bytes payload(n, 0x5a);
      auto b = BlobRef::from_bytes_with_limit(payload, ~0ull);
      if (!b.ok()) std::_Exit(1);
      Bytes d = *b->descriptor_bytes();
      std::uint8_t len = static_cast<std::uint8_t>(d.size());
      if (::write(up[1], &len, 1) != 1 || ::write(up[1], d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
        std::_Exit(2);
      }
      held.push_back(std::move(*b));
    }
    char c;
    while (::read(down[0], &c, 1) > 0) {
    }
    std::_Exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  Creator c{pid, down[1], {}};
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::uint8_t len;
    if (::read(up[0], &len, 1) != 1) std::abort();
    Bytes d(len);
    std::size_t got = 0;
    while (got < len) {
      ssize_t n = ::read(up[0], d.data() + got, len - got);
      if (n <= 0) std::abort();
      got += static_cast<std::size_t>(n);
    }
    c.descriptors.push_back(std::move(d));
  }
  ::close(up[0]);
  return c;
}

void table(const char* title, const Creator& creator) {
  std::printf("\n%s\n", title);
  std::printf("  %-34s %12s %12s %8s   %s\n", "", "ours us", "floor us", "ratio", "notes, target");
  struct Size {
    const char* name;
    std::size_t bytes;
    int rounds;
  };
  const Size sizes[] = {{"create 4 KiB", 4 * kKiB, 3000}, {"create 1 MiB", kMiB, 400}, {"create 64 MiB", 64 * kMiB, 15}};
  for (const auto& s : sizes) {
    Bytes payload(s.bytes);
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 13);
    auto r = race(
        s.rounds,
        [&] {
          return timed([&] {
            auto b = BlobRef::from_bytes_with_limit(payload, ~0ull);
            if (!b.ok()) std::abort();
          });
        },
        [&] {
          return timed([&] {
            void* p = ::mmap(nullptr, s.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            std::memcpy(p, payload.data(), s.bytes);
            g_sink = static_cast<std::uint8_t*>(p)[s.bytes - 1];
            ::munmap(p, s.bytes);
          });
        });
    row_throughput(s.name, s.bytes, r, s.bytes >= kMiB ? "ratio <= 1.2" : "");
  }

  const char* names[] = {"4 KiB", "1 MiB"};
  const std::size_t lens[] = {4 * kKiB, kMiB};
  for (int k = 0; k < 2; ++k) {
    const Bytes& desc = creator.descriptors[k];
    const BlobDescriptor d = *parse_descriptor(desc);
    const std::string path = "/proc/" + std::to_string(d.owner_pid) + "/fd/" + std::to_string(d.fd);
    const std::size_t file_len = lens[k] + kHeaderBytes;
    auto bare = [&](bool touch) {
      return timed([&] {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        ::fstat(fd, &st);
        void* p = ::mmap(nullptr, file_len, PROT_READ, MAP_SHARED, fd, 0);
        if (touch) read_pages(static_cast<const std::uint8_t*>(p) + kHeaderBytes, lens[k]);
        ::munmap(p, file_len);
        ::close(fd);
      });
    };
    // Ours includes the drop of the opened blob, as the floor includes
    // munmap and close.
    auto first_open = [&](bool touch) {
      return timed([&] {
        auto b = open_decoded(d, ~0ull);
        if (!b.ok()) std::abort();
        if (touch) read_pages(b->data(), lens[k]);
      });
    };
    std::string label = std::string("first open ") + names[k];
    row(label.c_str(), race(2000, [&] { return first_open(false); }, [&] { return bare(false); }),
        k == 1 ? "ours < 100 us" : "");
    label = std::string("shared open ") + names[k];
    {
      auto keep = open_decoded(d, ~0ull);
      row(label.c_str(),
          race(2000,
               [&] {
                 return timed([&] {
                   auto b = open_decoded(d, ~0ull);
                   if (!b.ok()) std::abort();
                 });
               },
               [&] { return bare(false); }),
          "");
    }
    label = std::string("first open + read pages ") + names[k];
    row(label.c_str(), race(1000, [&] { return first_open(true); }, [&] { return bare(true); }), "");
  }
}

}  // namespace

int main() {
  Creator creator = start_creator({4 * kKiB, kMiB});
  std::printf("bench_blob: shared-memory blobs (median microseconds per operation; ratio = ours / floor)\n");
  std::printf("create floor: memcpy into a fresh anonymous mapping; open floor: open+fstat+mmap+munmap+close\n");
  std::printf("of /proc/{creator}/fd/{fd}. The creator is a child process.\n");
  table("unpinned", creator);

  int cpu = ::sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  std::string title = "pinned to CPU " + std::to_string(cpu) + " (sched_setaffinity, as taskset -c " +
                      std::to_string(cpu) + ")";
  table(title.c_str(), creator);

  ::close(creator.to);
  int status;
  ::waitpid(creator.pid, &status, 0);
  return 0;
}
