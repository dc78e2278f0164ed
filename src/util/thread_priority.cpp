/*
 * Raises the calling thread's nice value by the given steps, capped at the lowest priority, 19.
 */
#include "util/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvel::util {

void LowerThreadPriority(int steps) {
  constexpr int kLowest = 19;
  const id_t self = static_cast<id_t>(::gettid());
  // getpriority can return -1 legitimately, so only errno shows failure.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  ::setpriority(PRIO_PROCESS, self, std::min(now + steps, kLowest));
}

}  // namespace quorvel::util
