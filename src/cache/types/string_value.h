#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cache/cache_value.h"

namespace quorvel::cache {

// The "string" kind: one byte string, any bytes, any length.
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

inline std::unique_ptr<StringValue> NewStringValue(std::string data) {
  return std::make_unique<StringValue>(std::move(data));
}

}  // namespace quorvel::cache
