#include <gtest/gtest.h>

#include <string>

#include "cache/types/string_value.h"

namespace quorvel::cache {
namespace {

TEST(StringValue, SizeIsBytesAndAppendChangesInPlace) {
  const struct {
    std::string start;
    std::string appended;
    std::string after;
  } cases[] = {
      {"héllo", "", "héllo"},                // appending nothing keeps the text
      {"", "ab", "ab"},                      // onto the empty text
      {"x", "é", "xé"},                      // multi-byte characters count every byte
      {std::string("a\r\n\0b", 5), "\n", std::string("a\r\n\0b\n", 6)},  // any bytes
  };
  for (const auto& c : cases) {
    StringValue value(c.start);
    const StringValue* holder = &value;  // another holder of the same object
    EXPECT_EQ(value.Append(c.appended), static_cast<int64_t>(c.after.size())) << c.start;
    EXPECT_EQ(holder->Get(), c.after);
    EXPECT_EQ(holder->Size(), static_cast<int64_t>(c.after.size()));
    EXPECT_EQ(TypeName(value.Type()), "string");
  }
  EXPECT_EQ(StringValue("héllo").Size(), 6);
}

}  // namespace
}  // namespace quorvel::cache
