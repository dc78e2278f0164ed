/*
 * Test helpers for snapshot bytes. Bytes turns spaced hex pairs and quoted text into raw bytes,
 * and Message puts a one-byte length before a short body. Hex prints bytes back for readable
 * diffs, and TakeUint with Messages splits a file into its length-prefixed messages.
 */
#pragma once

// Writing expected file bytes readably: hex pairs and 'quoted text', and
// splitting a file into its messages.

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

// "01 'ab' FF" -> the bytes 01 61 62 FF.
inline std::string Bytes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) throw std::invalid_argument("unclosed quote");
      out.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      // Any other character must start a two-digit hex pair; stoi throws on a pair that is not
      // hex.
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// A message: its byte count (under 128 here) and its body.
inline std::string Message(std::string_view text) {
  const std::string body = Bytes(text);
  // Kept under 128 so that the single length byte reads back as itself in TakeUint.
  if (body.size() >= 128) throw std::invalid_argument("message too long for this helper");
  return static_cast<char>(body.size()) + body;
}

inline std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline uint64_t TakeUint(std::string_view& s) {
  const auto first = static_cast<unsigned char>(s.at(0));
  s.remove_prefix(1);
  if (first < 128) return first;
  uint64_t v = 0;
  // A first byte of 128 or more is 256 minus the count of big-endian bytes that follow: FE means
  // two, so FE 01 00 gives 256.
  for (int i = 0; i < 256 - first; ++i) {
    v = (v << 8) | static_cast<unsigned char>(s.at(0));
    s.remove_prefix(1);
  }
  return v;
}

inline std::vector<std::string_view> Messages(std::string_view file) {
  std::vector<std::string_view> out;
  while (!file.empty()) {
    const uint64_t length = TakeUint(file);
    out.push_back(file.substr(0, length));
    file.remove_prefix(length);
  }
  return out;
}

}  // namespace quorvel::testing
