/*
 * Reads the realtime clock as whole milliseconds, so 1 s plus 999900000 ns gives 1999.
 */
#include "util/clock.h"

#include <time.h>

namespace quorvel::util {

int64_t WallClockMillis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace quorvel::util
