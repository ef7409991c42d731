// The pause of silence that ends a reply, over a socket pair.
#include "installer/reply_pause.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "setup/fs/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ours.reset(sv[0]);
    peer.reset(sv[1]);
  }
  UniqueFd ours, peer;
};

// Before the reply has begun the wait has no limit: it lasts until the
// peer sends, however long that takes.
TEST(ReplyPauseTest, FirstBytesAreWaitedForWithoutALimit) {
  Pair pair;
  ReplyPause pause;
  EXPECT_FALSE(pause.begun());
  EXPECT_EQ(pause.pauseMs(), -1);
  constexpr int kLateMs = 300;
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(kLateMs));
    EXPECT_EQ(write(pair.peer.get(), "x", 1), 1);
  });
  auto start = Clock::now();
  EXPECT_TRUE(pause.waitForMore(pair.ours.get()));
  EXPECT_GE(Clock::now() - start, milliseconds(kLateMs));
  late.join();
}

// Once begun, each wait lasts the pause at most: a silence ends it, bytes
// or the peer's close within it do not.
TEST(ReplyPauseTest, ABegunReplyWaitsThePauseAtMost) {
  constexpr int kPauseMs = 200;
  ReplyPause pause;
  pause.begin(kPauseMs);
  EXPECT_TRUE(pause.begun());
  EXPECT_EQ(pause.pauseMs(), kPauseMs);

  Pair silent;
  auto start = Clock::now();
  EXPECT_FALSE(pause.waitForMore(silent.ours.get()));
  auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(kPauseMs));
  EXPECT_LT(took, milliseconds(10 * kPauseMs));

  Pair sending;
  ASSERT_EQ(write(sending.peer.get(), "x", 1), 1);
  EXPECT_TRUE(pause.waitForMore(sending.ours.get()));

  Pair closing;
  closing.peer.reset();
  EXPECT_TRUE(pause.waitForMore(closing.ours.get()));
}

}  // namespace
