/*
 * Works on UTF-8 text one rune at a time. A decoder turns bytes into code points and gives U+FFFD
 * and a length of one for each bad byte. An encoder writes runes back. Trimming, upper-casing and
 * the one-line quoting all walk text with the decoder, so an invalid byte moves them on by exactly
 * one byte. Upper-casing outside ASCII uses one C.UTF-8 locale made once and shared, while the
 * comparisons and the cut work on raw bytes.
 */
#include "util/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

namespace quorvel::util {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[pos]; sets len to the bytes consumed.
// Invalid or truncated input consumes one byte and yields U+FFFD.
char32_t DecodeRune(std::string_view text, size_t pos, size_t& len) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  len = 1;
  if (lead < 0x80) return lead;
  size_t need;
  char32_t rune;
  char32_t min;
  // The lead byte's high bits give the sequence length and its low bits the rune's first bits. min
  // is the smallest rune needing that length, so a two-byte form of 'A' is overlong and rejected.
  if ((lead & 0xE0) == 0xC0) {
    need = 2, rune = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 3, rune = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  // A sequence cut off by the end of text gives U+FFFD with len 1, so the caller moves on by one
  // byte.
  if (pos + need > text.size()) return kReplacement;
  for (size_t i = 1; i < need; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kReplacement;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and UTF-16 surrogate halves are not valid UTF-8.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kReplacement;
  len = need;
  return rune;
}

void EncodeRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune that ends text, or 0.
size_t TrailingSpaceLen(std::string_view text) {
  // Every rune IsSpaceRune accepts encodes in at most three bytes, so only the last one to three
  // bytes are tried. A try counts only if it decodes cleanly right up to the end: for text ending
  // in U+3000, the tries of one and two bytes start on continuation bytes and fail, and the third
  // succeeds.
  for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    size_t decoded;
    const size_t start = text.size() - len;
    const char32_t r = DecodeRune(text, start, decoded);
    if (decoded == len && r != kReplacement) return IsSpaceRune(r) ? len : 0;
  }
  return 0;
}

locale_t Utf8Locale() {
  // Made on the first call and kept for the process. It is null if the system lacks C.UTF-8, and
  // then ToUpper leaves non-ASCII runes unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    size_t len;
    const char32_t r = DecodeRune(text, 0, len);
    // U+FFFD from a bad byte stops the trimming, so invalid bytes at the start stay.
    if (r == kReplacement || !IsSpaceRune(r)) break;
    text.remove_prefix(len);
  }
  while (size_t len = TrailingSpaceLen(text)) text.remove_suffix(len);
  return text;
}

std::string ToUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  // Pure ASCII takes a plain byte loop; any byte of 0x80 or above sends the whole text down the
  // rune path.
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char c : text) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    return out;
  }
  const locale_t loc = Utf8Locale();
  for (size_t pos = 0; pos < text.size();) {
    size_t len;
    char32_t r = DecodeRune(text, pos, len);
    // Each invalid input byte is written as U+FFFD, which takes three bytes in the output.
    if (r != kReplacement && loc != nullptr) r = static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
    EncodeRune(out, r);
    pos += len;
  }
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool ConstantTimeEquals(std::string_view given, std::string_view secret) {
  // Walk the whole of `given` whatever its content; compare against the secret
  // cyclically so the loop shape never depends on where a byte differs.
  volatile unsigned char diff = given.size() == secret.size() ? 0 : 1;
  // Checked before the loop, which would otherwise take a modulo by zero.
  if (secret.empty()) return given.empty();
  for (size_t i = 0; i < given.size(); ++i) {
    // diff is volatile and collects every byte difference, so the loop never stops early. On a
    // length mismatch diff starts at 1, so "abab" against "ab" is false even though the bytes
    // agree cyclically.
    diff = diff | static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  }
  return diff == 0;
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  // Back off over continuation bytes to the start of the sequence they
  // belong to; a sequence is at most four bytes long.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  // If the byte at maxBytes is ASCII or a lead byte, there is no backing off and the cut is
  // exactly maxBytes.
  return text.substr(0, cut);
}

std::string OneLine(std::string_view text, size_t maxBytes) {
  text = CutUtf8(text, maxBytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  line.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t len;
    const char32_t r = DecodeRune(text, pos, len);
    // A decoded U+FFFD may be the character itself, sent as its three bytes.
    const bool valid = r != kReplacement || len == 3;
    // Kept as is: valid runes other than C0 controls, DEL and the C1 range U+0080 to U+009F.
    if (valid && r >= 0x20 && r != 0x7F && (r < 0x80 || r > 0x9F)) {
      line.append(text.substr(pos, len));
    } else {
      // Every byte of the rune is escaped, so a C1 control becomes two \xNN groups and a bad byte
      // becomes one.
      for (size_t i = 0; i < len; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        line += "\\x";
        line.push_back(kHex[byte >> 4]);
        line.push_back(kHex[byte & 0xF]);
      }
    }
    pos += len;
  }
  return line;
}

}  // namespace quorvel::util
