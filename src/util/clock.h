#pragma once

#include <cstdint>

namespace quorvel::util {

// Wall-clock milliseconds since the Unix epoch; the sub-millisecond part is cut off.
int64_t WallClockMillis();

// Where the keyspace reads the time. Tests install a fixed clock to hit the
// exact millisecond of expiry; the server uses the wall clock.
using ClockFn = int64_t (*)(const void* state);

struct Clock {
  ClockFn fn = nullptr;
  const void* state = nullptr;

  int64_t Now() const { return fn ? fn(state) : WallClockMillis(); }
};

}  // namespace quorvel::util
