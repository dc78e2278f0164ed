#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace quorvel::web {

// The value of the first cookie of that name over all Cookie headers, without
// surrounding double quotes; nothing when no cookie has the name.
std::optional<std::string> CookieValue(const httplib::Request& req, std::string_view name);

// The first value of a query parameter, percent-decoded; empty when absent.
std::string QueryValue(const httplib::Request& req, const std::string& name);

// The first value of a form field: a URL-encoded or multipart body first, then
// the query; empty when absent.
std::string FormValue(const httplib::Request& req, const std::string& name);

// The database a console page's "db" parameter names: 0 when it is empty,
// none unless it is a decimal number in 0..15.
std::optional<int64_t> DatabaseIndex(std::string_view text);

// The link to a key's page. The key is percent-encoded, so every byte of it
// reaches the page and nothing in it can end the attribute or the query.
std::string KeyLink(std::string_view key);

}  // namespace quorvel::web
