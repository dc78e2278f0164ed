#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::cache {

// The kind of a stored value. Its name reaches clients (TYPE) and the console.
enum class DataType : uint8_t { None, String, Hash, List, Set, ZSet };

// "string", "hash", "list", "set", "zset"; the empty name for None (a missing key).
std::string_view TypeName(DataType type);

// Every stored value. Values carry no lock: the command that touches a value
// holds its database's lock for the whole command.
class CacheValue {
 public:
  virtual ~CacheValue() = default;
  // Payload bytes; kept up to date as the value changes, so this is O(1).
  virtual int64_t Size() const = 0;
  virtual DataType Type() const = 0;
};

// The value as kind V (one of the five value classes), or null when it holds
// another kind. This and Visit (cache/visit.h) are the only places that turn
// a stored value into its concrete class.
template <class V>
const V* As(const CacheValue& value) {
  return value.Type() == V::kType ? static_cast<const V*>(&value) : nullptr;
}
template <class V>
V* As(CacheValue& value) {
  return value.Type() == V::kType ? static_cast<V*>(&value) : nullptr;
}

}  // namespace quorvel::cache
