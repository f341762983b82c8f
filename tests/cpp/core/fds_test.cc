#include "core/fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

using Fds = std::vector<int>;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(CoreFdTable, TracksInSlotOrderAndReusesTheFirstEmptySlot) {
  FdTable table(8);
  EXPECT_EQ(table.snapshot(), Fds{});
  table.track(5);
  table.track(7);
  table.track(9);
  EXPECT_EQ(table.snapshot(), (Fds{5, 7, 9}));
  table.untrack(7);
  table.track(11);
  EXPECT_EQ(table.snapshot(), (Fds{5, 11, 9}));
  table.untrack(42);  // not recorded: nothing changes
  EXPECT_EQ(table.snapshot(), (Fds{5, 11, 9}));
  table.track(0);  // descriptor 0 is a descriptor like any other
  EXPECT_EQ(table.snapshot(), (Fds{5, 11, 9, 0}));
}

TEST(CoreFdTable, FullTableRecordsNothing) {
  FdTable table(2);
  EXPECT_TRUE(table.track(3));
  EXPECT_TRUE(table.track(4));
  EXPECT_FALSE(table.track(5));
  EXPECT_EQ(table.snapshot(), (Fds{3, 4}));
  EXPECT_FALSE(table.untrack(5));
  EXPECT_EQ(table.snapshot(), (Fds{3, 4}));
}

// Whoever empties a slot closes the descriptor: an owner whose untrack
// finds its slot gone must not close the number again.
TEST(CoreFdTable, UntrackAfterCloseAllTellsTheOwnerTheDescriptorIsClosed) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  FdTable table(4);
  ASSERT_TRUE(table.track(p[0]));
  table.close_all();
  EXPECT_FALSE(is_open(p[0]));
  EXPECT_FALSE(table.untrack(p[0]));
  ASSERT_TRUE(table.track(p[1]));
  EXPECT_TRUE(table.untrack(p[1]));  // still recorded: the owner closes it
  EXPECT_TRUE(is_open(p[1]));
  ::close(p[1]);
}

TEST(CoreFdTable, DuplicatesTakeOneSlotEach) {
  FdTable table(4);
  table.track(6);
  table.track(6);
  EXPECT_EQ(table.snapshot(), (Fds{6, 6}));
  table.untrack(6);
  EXPECT_EQ(table.snapshot(), Fds{6});
  table.untrack(6);
  EXPECT_EQ(table.snapshot(), Fds{});
}

TEST(CoreFdTable, CloseAllClosesEveryRecordedDescriptorOnce) {
  int a[2];
  int b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  FdTable table(16);
  table.track(a[0]);
  table.track(b[1]);
  table.close_all();
  EXPECT_FALSE(is_open(a[0]));
  EXPECT_FALSE(is_open(b[1]));
  EXPECT_TRUE(is_open(a[1]));  // never recorded, never closed
  EXPECT_TRUE(is_open(b[0]));
  EXPECT_EQ(table.snapshot(), Fds{});

  // A second close_all closes nothing, even when the numbers were reused by
  // new descriptors in the meantime.
  int c[2];
  ASSERT_EQ(::pipe(c), 0);
  table.close_all();
  EXPECT_TRUE(is_open(c[0]));
  EXPECT_TRUE(is_open(c[1]));
  for (int fd : {a[1], b[0], c[0], c[1]}) ::close(fd);
}

TEST(CoreFdTable, ConcurrentTracksNeverShareASlot) {
  constexpr int kPerThread = 2000;
  FdTable table(2 * kPerThread);
  auto fill = [&table](int first) {
    for (int k = 0; k < kPerThread; ++k) table.track(first + k);
  };
  std::thread one(fill, 0);
  std::thread two(fill, 100000);
  one.join();
  two.join();
  Fds all = table.snapshot();
  ASSERT_EQ(all.size(), 2u * kPerThread);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());

  // Untracking concurrently frees exactly the slots of each thread.
  auto drain = [&table](int first) {
    for (int k = 0; k < kPerThread; ++k) table.untrack(first + k);
  };
  std::thread three(drain, 0);
  std::thread four(drain, 100000);
  three.join();
  four.join();
  EXPECT_EQ(table.snapshot(), Fds{});
}

}  // namespace
}  // namespace corvane::core
