#include "util/score.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <locale.h>

namespace quorvel::util {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualsWordIgnoreCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lowerWord[i]) return false;
  }
  return true;
}

size_t SkipDigits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// digits [. [digits]] or . digits, then an optional exponent: e [sign] digits.
// A score of up to 15 digits and nothing else is a whole number below 2^53,
// which a double holds exactly: the same value the general reader gives, at
// a fraction of its cost. The commonest score there is.
std::optional<double> SmallWholeNumber(std::string_view s) {
  constexpr size_t kExactDigits = 15;
  if (s.empty() || s.size() > kExactDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<unsigned char>(c - '0');
    if (digit > 9) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<double>(value);
}

bool IsUnsignedDecimal(std::string_view s) {
  size_t i = SkipDigits(s, 0);
  size_t mantissaDigits = i;
  if (i < s.size() && s[i] == '.') {
    const size_t fractionStart = i + 1;
    i = SkipDigits(s, fractionStart);
    mantissaDigits += i - fractionStart;
  }
  if (mantissaDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exponentStart = i;
    i = SkipDigits(s, i);
    if (i == exponentStart) return false;
  }
  return i == s.size();
}

// The rare text from_chars calls out of range: either too large (the signed
// infinity, a failure) or too small (it rounds to zero or a subnormal, which
// is a valid score). strtod tells the two apart; the C locale keeps '.' the
// decimal point whatever the process locale is.
ParsedScore ParseOutOfRange(std::string_view text) {
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text);
  const double value = strtod_l(copy.c_str(), nullptr, cLocale);
  return {value, !std::isinf(value)};
}

}  // namespace

ParsedScore ParseScore(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (auto whole = SmallWholeNumber(body)) return {negative ? -*whole : *whole, true};
  if (EqualsWordIgnoreCase(body, "inf") || EqualsWordIgnoreCase(body, "infinity")) {
    return {negative ? -kInf : kInf, true};
  }
  if (body.size() == text.size() && EqualsWordIgnoreCase(body, "nan")) {
    return {std::numeric_limits<double>::quiet_NaN(), true};
  }
  if (!IsUnsignedDecimal(body)) return {};
  // from_chars takes a '-' but no '+'.
  const std::string_view number = negative ? text : body;
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) return ParseOutOfRange(number);
  if (ec != std::errc() || end != number.data() + number.size()) return {};
  return {value, true};
}

void AppendScore(std::string& out, double score) {
  if (std::isnan(score)) return void(out.append("NaN"));
  if (std::isinf(score)) return void(out.append(score > 0 ? "+Inf" : "-Inf"));
  if (score == 0) return void(out.append(std::signbit(score) ? "-0" : "0"));

  // Shortest round-trip digits come from the scientific form ("-d.ddde+XX");
  // they are then laid out positionally. (The fixed form would print the exact
  // binary value of large numbers, e.g. 1e23 as 99999999999999991611392.)
  char sci[40];
  const auto [sciEnd, ec] = std::to_chars(sci, sci + sizeof sci, score, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(sciEnd - sci));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  std::string_view mantissa = text.substr(0, e);
  std::string digits(1, mantissa.front());
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip "d."

  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
  } else if (exponent + 1 >= count) {
    out.append(digits);
    out.append(static_cast<size_t>(exponent + 1 - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exponent + 1));
  }
}

std::string FormatScore(double score) {
  std::string out;
  AppendScore(out, score);
  return out;
}

}  // namespace quorvel::util
