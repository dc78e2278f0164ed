#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cache/cache_value.h"

namespace quorvel::cache {

// The "string" kind: one byte string, any bytes, any length. A short one is
// stored in its entry instead (Keyspace::SetString); this object carries a
// string to a Keyspace::Set, and holds a long one there.
class StringValue final : public CacheValue {
 public:
  static constexpr DataType kType = DataType::String;

  StringValue() = default;
  explicit StringValue(std::string data) : Data(std::move(data)) {}

  int64_t Size() const override { return static_cast<int64_t>(Data.size()); }
  DataType Type() const override { return kType; }

  const std::string& Get() const { return Data; }
  void Set(std::string data) { Data = std::move(data); }
  // Appends in place, so every holder of this object sees the longer text;
  // returns the new length in bytes.
  int64_t Append(std::string_view data) {
    Data.append(data);
    return static_cast<int64_t>(Data.size());
  }

  std::string Data;
};

// A stored string as readers see it: its bytes, wherever the entry keeps
// them (a short string is kept in the entry itself, see Entry).
class StringRef {
 public:
  static constexpr DataType kType = DataType::String;

  explicit StringRef(std::string_view bytes) : bytes_(bytes) {}
  std::string_view Get() const { return bytes_; }
  int64_t Size() const { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::string_view bytes_;
};

inline std::unique_ptr<StringValue> NewStringValue(std::string data) {
  return std::make_unique<StringValue>(std::move(data));
}

}  // namespace quorvel::cache
