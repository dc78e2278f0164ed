#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::util {

// Removes Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 block,
// ideographic space, ...) from both ends of UTF-8 text. A byte-order mark is
// not white space.
std::string_view TrimSpace(std::string_view text);

// Upper-cases UTF-8 text with the simple Unicode mapping. Bytes that are not
// valid UTF-8 become U+FFFD, so the result is always valid UTF-8.
std::string ToUpper(std::string_view text);

// text cut to at most maxBytes, not inside a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

// Client bytes made safe to quote in an error text or a console line: cut as
// CutUtf8 does, then every control character (0x00-0x1F, 0x7F, and U+0080-
// U+009F) and every byte that is not part of valid UTF-8 written as \xNN, so
// the text stays one line and no terminal takes any of it for a command.
std::string OneLine(std::string_view text, size_t maxBytes = SIZE_MAX);

// Whether a and b are equal when ASCII letters are folded to one case.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Compares in time that depends only on the lengths, not on where bytes differ.
bool ConstantTimeEquals(std::string_view given, std::string_view secret);

}  // namespace quorvel::util
