/*
 * Gives each DataType the name clients see, looked up in a table indexed by the enum's value.
 */
#include "cache/cache_value.h"

namespace quorvel::cache {

std::string_view TypeName(DataType type) {
  static constexpr std::string_view kNames[] = {"", "string", "hash", "list", "set", "zset"};
  return kNames[static_cast<size_t>(type)];
}

}  // namespace quorvel::cache
