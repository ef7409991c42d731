// Preloaded into the tool by end-to-end tests of the build's reply loop:
// the loop's pauses between status pages (waits to a moment on the
// monotonic clock) return at once, so a build of several pages takes no
// longer than its exchanges. Nothing else in the tool calls this directly;
// the C library's own sleeps do not come through here.
#include <time.h>

extern "C" int clock_nanosleep(clockid_t, int, const struct timespec*, struct timespec*) { return 0; }
