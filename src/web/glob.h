#pragma once

#include <string_view>

namespace quorvel::web {

// Whether text matches the glob pattern, byte by byte: `*` any run of bytes,
// `?` any one byte, `[...]` one byte of a set (ranges a-z in either order;
// `^` or `!` first negates it; `\` takes the next byte as itself), and `\`
// before any other byte that byte itself. A `[` without its `]` stands for
// itself, as does a `\` at the end. Time O(pattern × text) at worst.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace quorvel::web
