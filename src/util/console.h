#pragma once

#include <string_view>

namespace quorvel::util {

// Writes text to standard output at once, unbuffered, so lines from several
// threads never interleave and a reader on a pipe sees them immediately.
void Print(std::string_view text);

// Print followed by a newline.
void PrintLine(std::string_view line);

}  // namespace quorvel::util
