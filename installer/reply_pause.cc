/*
 * Polls the socket for input, with no time limit before the reply has begun and afterwards until
 * one deadline fixed at entry, so EINTR retries only use the time left.
 */
#include "installer/reply_pause.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

bool ReplyPause::waitForMore(int sock) const {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(std::max(pauseMs_, 0));
  for (;;) {
    int waitMs = -1;
    if (begun()) {
      // Rounding up keeps a 0.4 ms remainder from becoming a zero-timeout poll.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      waitMs = static_cast<int>(std::max<long long>(left, 0));
    }
    pollfd p{sock, POLLIN, 0};
    int n = ::poll(&p, 1, waitMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}
