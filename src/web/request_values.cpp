/*
 * Pulls values out of httplib requests for the console's handlers: cookies from all Cookie
 * headers, query parameters from the raw target, form fields from a body with the query as
 * fallback, and a database number. It also builds the percent-encoded link to a key's page. Query
 * and URL-encoded body text is parsed by parse_query_text into a multimap, and each lookup takes
 * the first value of the name.
 */
#include "web/request_values.h"

#include <charconv>

namespace quorvel::web {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string FirstParam(const std::string& text, const std::string& name) {
  httplib::Params params;
  httplib::detail::parse_query_text(text, params);
  // Equal keys keep their order in a multimap: lower_bound is the first one.
  auto it = params.lower_bound(name);
  return it != params.end() && it->first == name ? it->second : std::string();
}

// This is everything after the first '?', still encoded. A target without '?' gives empty text, so
// every query lookup on it is empty.
std::string QueryText(const httplib::Request& req) {
  const size_t mark = req.target.find('?');
  return mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
}

}  // namespace

std::optional<std::string> CookieValue(const httplib::Request& req, std::string_view name) {
  const size_t headers = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < headers; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    std::string_view rest = header;
    // Pairs are split on ';'. A pair without '=' or with another name is skipped, and the first
    // match over the headers in order wins. For a=1; b="x y", the name b gives x y.
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string QueryValue(const httplib::Request& req, const std::string& name) {
  return FirstParam(QueryText(req), name);
}

std::string FormValue(const httplib::Request& req, const std::string& name) {
  // A multipart body is read only from its parts, and a URL-encoded one only for POST, PUT or
  // PATCH with that Content-Type. When the body lacks the field, or is neither kind, the query
  // decides.
  if (req.is_multipart_form_data()) {
    auto it = req.files.lower_bound(name);
    if (it != req.files.end() && it->first == name) return it->second.content;
  } else if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
             req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    httplib::Params body;
    httplib::detail::parse_query_text(req.body, body);
    auto it = body.lower_bound(name);
    if (it != body.end() && it->first == name) return it->second;
  }
  return QueryValue(req, name);
}

std::string KeyLink(std::string_view key) {
  // Only the unreserved characters stay as they are.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string link = "/key?key=";
  link.reserve(link.size() + key.size() * 3);
  // Each byte outside A-Z, a-z, 0-9 and -._~ becomes %XX in upper-case hex, so the key "a b" gives
  // /key?key=a%20b.
  for (unsigned char c : key) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      link.push_back(static_cast<char>(c));
    } else {
      link.push_back('%');
      link.push_back(kHex[c >> 4]);
      link.push_back(kHex[c & 0xf]);
    }
  }
  return link;
}

std::optional<int64_t> DatabaseIndex(std::string_view text) {
  if (text.empty()) return 0;
  int64_t index = -1;
  const char* end = text.data() + text.size();
  // from_chars takes no '+' or leading spaces, and the whole text must be consumed. So "3" and
  // "03" give 3, while "+3", " 3", "3x" and "16" give nothing.
  auto [at, error] = std::from_chars(text.data(), end, index);
  if (error != std::errc() || at != end || index < 0 || index >= 16) return std::nullopt;
  return index;
}

}  // namespace quorvel::web
