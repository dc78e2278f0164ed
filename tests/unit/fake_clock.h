#pragma once

#include <cstdint>

#include "util/clock.h"

namespace quorvel::testing {

// A clock the test sets by hand, to land on an exact expiry millisecond.
struct FakeClock {
  int64_t now = 1'000'000;
  util::Clock clock() const {
    return util::Clock{[](const void* self) { return static_cast<const FakeClock*>(self)->now; }, this};
  }
};

}  // namespace quorvel::testing
