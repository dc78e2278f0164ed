#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/string_map.h"

namespace quorvel::web {

// The console's login sessions, in memory only.
//
// Thread safety: every method takes the table's lock itself; a check takes the
// exclusive side because it re-stamps the session it accepts.
class SessionTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::hours kIdleLifetime{24};

  // Times are read from `now`, a monotonic clock (tests pass their own).
  explicit SessionTable(Clock now = std::chrono::steady_clock::now);

  // A fresh identifier, stamped now; nothing when the random source fails.
  std::optional<std::string> Create();
  // Whether id names a session used within the idle lifetime; re-stamps it
  // when it does. A stale entry stays until the sweep or a logout removes it.
  bool Check(std::string_view id);
  void Remove(std::string_view id);
  // Drops every session idle for longer than the lifetime; how many went.
  size_t Sweep();
  size_t Count() const;

 private:
  Clock now_;
  mutable std::shared_mutex mu_;
  util::StringMap<std::chrono::steady_clock::time_point> sessions_;
};

// 128 random bits from the kernel's secure source as 32 hex digits, or
// nothing when the source fails.
std::optional<std::string> NewSessionId();

}  // namespace quorvel::web
