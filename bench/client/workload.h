#pragma once

// What the load generator sends: the named tests and free-form commands, each
// compiled once into the request's bytes plus the places where a 12-digit
// number is written for every request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bench {

// In a command word, "__rand__" becomes a random number below the key-space
// size (-r), or 000000000000 without one; "__seq__" becomes the request's own
// index, counted over the whole run, so a run of n requests touches n keys.
inline constexpr std::string_view kRandomPlaceholder = "__rand__";
inline constexpr std::string_view kSequencePlaceholder = "__seq__";
inline constexpr size_t kNumberDigits = 12;

class RequestTemplate {
 public:
  explicit RequestTemplate(const std::vector<std::string>& words);

  // Appends one request to `out`; `random` is called once per random slot.
  template <typename Random>
  void AppendTo(std::string& out, uint64_t sequence, Random&& random) const {
    const size_t base = out.size();
    out += bytes_;
    for (const Slot& slot : slots_) {
      WriteDigits(out.data() + base + slot.offset, slot.sequence ? sequence : random());
    }
  }

  const std::string& bytes() const { return bytes_; }

  static void WriteDigits(char* at, uint64_t value) {
    for (size_t i = kNumberDigits; i-- > 0;) {
      at[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  }

 private:
  struct Slot {
    size_t offset;
    bool sequence;
  };
  std::string bytes_;
  std::vector<Slot> slots_;
};

// One benchmark test: its name as printed, the request it repeats, and what
// the keyspace must hold before it starts.
struct Test {
  std::string name;
  RequestTemplate request;
  // Elements the list "mylist" must have (RPUSHed before the timing starts).
  size_t listElementsNeeded = 0;
};

inline constexpr std::string_view kTestNames =
    "ping, set, get, incr, lpush, rpush, lpop, rpop, sadd, spop, hset, zadd, mset, lrange_100";

// The named tests, in their fixed order, that `selection` (comma-separated,
// any case; empty for all) picks; nothing when a name is unknown, with the
// name in `unknown`.
std::optional<std::vector<Test>> SelectTests(std::string_view selection, size_t valueBytes,
                                             std::string* unknown);

// A free-form command given on the command line.
Test CustomTest(const std::vector<std::string>& words);

}  // namespace quorvel::bench
