/*
 * Table test of GlobMatch, with one row per rule. * matches any run of bytes and ? matches exactly
 * one byte. [...] is a set with ranges and ^ or ! negation, and a backslash takes the next
 * character literally. Further rows fix the edge cases: a ] first in a set, a - at either end, a
 * trailing backslash and an unclosed [.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "web/glob.h"

namespace quorvel::web {
namespace {

TEST(GlobMatch, Cases) {
  const struct {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"user:*", "user:42", true},
      {"user:*", "users:42", false},
      {"*:*:end", "a:b:c:end", true},
      {"*a*b", "xaxxbxb", true},
      {"*a*b", "xaxxbx", false},
      {"h?llo", "hello", true},
      {"h?llo", "hllo", false},
      {"h?llo", "h\xe4llo", true},  // one byte
      {"h[ae]llo", "hallo", true},
      {"h[ae]llo", "hillo", false},
      {"h[^e]llo", "hallo", true},
      {"h[^e]llo", "hello", false},
      {"h[!e]llo", "hello", false},
      {"[a-c]x", "bx", true},
      {"[c-a]x", "bx", true},  // a range either way round
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},  // first in the set: itself
      {"[a-]", "-", true},
      {"[\\]]", "]", true},
      {"[\\-a]", "-", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"\\", "\\", true},      // a trailing backslash is itself
      {"[abc", "[abc", true},  // an unclosed set is a '['
      {"[abc", "a", false},
      {"*[0-9]", "order:7", true},
      {"*[0-9]", "order:x", false},
      {"a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // no exponential backtracking
  };
  // Every row is checked on its own, and the pattern and text are streamed so a failure names its
  // row.
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace quorvel::web
