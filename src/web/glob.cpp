#include "web/glob.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace quorvel::web {
namespace {

// The set at pattern[open] == '[': whether c is in it and where the pattern
// goes on after its `]`; none when the set is not closed.
struct SetMatch {
  bool in;
  size_t after;
};

std::optional<SetMatch> MatchSet(std::string_view pattern, size_t open, unsigned char c) {
  size_t i = open + 1;
  const bool negated = i < pattern.size() && (pattern[i] == '^' || pattern[i] == '!');
  if (negated) ++i;
  bool in = false;
  bool first = true;
  while (i < pattern.size() && (pattern[i] != ']' || first)) {
    first = false;
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    auto low = static_cast<unsigned char>(pattern[i]);
    // A range: the byte after '-' is its other end, unless '-' closes the set.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      i += 2;
      if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
      auto high = static_cast<unsigned char>(pattern[i]);
      if (low > high) std::swap(low, high);
      in = in || (c >= low && c <= high);
    } else {
      in = in || c == low;
    }
    ++i;
  }
  if (i >= pattern.size()) return std::nullopt;
  return SetMatch{in != negated, i + 1};
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  // The last `*` seen and the text position it was last tried to end at:
  // on a mismatch it takes one more byte. One star to go back to is enough,
  // as a later star can cover whatever an earlier one would give up.
  std::optional<size_t> star;
  size_t starText = 0;
  while (t < text.size()) {
    bool advanced = false;
    if (p < pattern.size()) {
      const char token = pattern[p];
      if (token == '*') {
        star = ++p;
        starText = t;
        continue;
      }
      if (token == '?') {
        ++p, ++t;
        continue;
      }
      if (token == '[') {
        if (auto set = MatchSet(pattern, p, static_cast<unsigned char>(text[t]))) {
          if (set->in) {
            p = set->after, ++t;
            advanced = true;
          }
        } else if (text[t] == '[') {
          ++p, ++t;
          advanced = true;
        }
      } else {
        if (token == '\\' && p + 1 < pattern.size()) ++p;
        if (pattern[p] == text[t]) {
          ++p, ++t;
          advanced = true;
        }
      }
    }
    if (advanced) continue;
    if (!star) return false;
    p = *star;
    t = ++starText;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace quorvel::web
