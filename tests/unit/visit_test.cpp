/*
 * Checks that Visit hands each stored value to a generic callable as its concrete class, so one
 * lambda can branch on the type with if constexpr. Walk writes each kind as its type name, a colon
 * and its contents in iteration order. The test also checks that Visit returns the callable's
 * result and that As yields the value only when asked for its own kind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cache/visit.h"

namespace quorvel::cache {
namespace {

using Words = std::vector<std::string_view>;

// Each kind walked in its own iteration shape, written out as text.
std::string Walk(const CacheValue& value) {
  std::string text;
  Visit(value, [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    text = std::string(TypeName(V::kType)) + ":";
    // A string value arrives as StringRef, not StringValue, so that is the type this branch tests;
    // Get gives the whole text.
    if constexpr (std::is_same_v<V, StringRef>) {
      text += v.Get();
    } else if constexpr (std::is_same_v<V, HashValue>) {
      v.ForEach([&](std::string_view field, std::string_view value) {
        text.append(field).append("=").append(value).append(",");
      });
    } else if constexpr (std::is_same_v<V, ZSetValue>) {
      v.ForEach([&](std::string_view member, double score) {
        text += std::string(member) + "@" + std::to_string(static_cast<int>(score)) + ",";
      });
    } else {
      // Lists and sets both reach this branch, and each element is followed by a comma.
      v.ForEach([&](std::string_view element) { text.append(element).append(","); });
    }
  });
  return text;
}

TEST(Visit, EachKindArrivesAsItsClassAndWalksInItsShape) {
  auto hash = std::make_unique<HashValue>();
  hash->Set("f", "v");
  auto list = std::make_unique<ListValue>();
  list->RPush(Words{"a", "b"});
  list->LPush(Words{"z"});
  auto set = std::make_unique<SetValue>();
  set->Add(Words{"m"});
  auto zset = std::make_unique<ZSetValue>();
  zset->Add(2, "high");
  zset->Add(1, "low");

  std::vector<std::unique_ptr<CacheValue>> values;
  values.push_back(NewStringValue("text"));
  values.push_back(std::move(hash));
  values.push_back(std::move(list));
  values.push_back(std::move(set));
  values.push_back(std::move(zset));
  // The list reads z,a,b because LPush put z in front of the two pushed on the right; the zset
  // lists low before high because members come in ascending score, not in the order they were
  // added.
  const std::vector<std::string> walked = {"string:text", "hash:f=v,", "list:z,a,b,", "set:m,", "zset:low@1,high@2,"};
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(Walk(*values[i]), walked[i]);

  // Visit passes on what the callable returns.
  EXPECT_EQ(Visit(*values[2], [](const auto& v) { return v.Size(); }), 3);

  // The kind lookup gives the value only as its own kind.
  const CacheValue& text = *values[0];
  // As returns the same object rather than a copy, so the pointers compare equal.
  EXPECT_EQ(As<StringValue>(text), values[0].get());
  EXPECT_EQ(As<HashValue>(text), nullptr);
  EXPECT_EQ(As<ZSetValue>(*values[3]), nullptr);
  EXPECT_NE(As<SetValue>(*values[3]), nullptr);
}

}  // namespace
}  // namespace quorvel::cache
