// The console's input handling, with requests parsed by the HTTP library the
// way the console's server has it parse them (request line, headers,
// URL-encoded and multipart bodies), and the texts the console makes of what
// it reads. The first byte picks what the rest is:
//   0  a raw request: whatever the library accepts, reading the form fields,
//      query and cookie throws nothing, a body the library does not treat as a
//      form falls back to the query, and the key read from it survives the
//      key link;
//   1  a request built from fields, query parameters and Cookie headers:
//      FormValue, QueryValue and CookieValue give back what was put in;
//   2  a value and statistics: the JSON the console writes parses back to the
//      same strings, never holds <, > or &, and the key page escapes it;
//   3  key bytes: the key link decodes back to the same bytes, by itself and
//      through the library, and the key lists' anchors unescape to the keys.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "web/request_values.h"
#include "web/templates.h"
#include "web/value_text.h"

namespace {

using httplib::Request;
using quorvel::cache::DataType;
namespace web = quorvel::web;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "console_input_fuzz: %s\n", what);
  std::abort();
}

// A request's bytes as the library reads them from a connection; the answer
// is kept and dropped.
class BytesStream final : public httplib::Stream {
 public:
  explicit BytesStream(std::string bytes) : in_(std::move(bytes)) {}

  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::string out_;
};

// The library's request handling without a socket: every path on every method
// reaches one handler, which keeps a copy of the request. The checks run on
// the copy after the library returns, so that an exception they throw is not
// turned into a 500 answer.
class RequestReader : public httplib::Server {
 public:
  RequestReader() {
    set_payload_max_length(1024 * 1024);  // the console's bound
    const auto keep = [this](const Request& req, httplib::Response&) { parsed_ = req; };
    const std::string any = "[\\s\\S]*";
    Get(any, keep);
    Post(any, keep);
    Put(any, keep);
    Patch(any, keep);
    Delete(any, keep);
    Options(any, keep);
  }

  // The request as a handler sees it; nothing when the library refuses it.
  std::optional<Request> Read(std::string bytes) {
    parsed_.reset();
    BytesStream stream(std::move(bytes));
    bool closed = false;
    process_request(stream, true, closed, [](Request& req) {
      // As the console's server does: no length and no chunking is no body.
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        req.set_header("Content-Length", "0");
      }
    });
    return std::move(parsed_);
  }

 private:
  std::optional<Request> parsed_;
};

RequestReader& Reader() {
  static RequestReader reader;
  return reader;
}

bool IsFormMethod(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

// The inverse of the template engine's HTML escaping; nothing when the text
// holds a character that escaping never leaves or an entity it never writes.
std::optional<std::string> HtmlUnescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  while (!text.empty()) {
    const char c = text.front();
    if (c == '<' || c == '>' || c == '"' || c == '\'') return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      text.remove_prefix(1);
      continue;
    }
    bool known = false;
    for (const auto& [entity, plain] : kEntities) {
      if (text.starts_with(entity)) {
        out.push_back(plain);
        text.remove_prefix(entity.size());
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

size_t CountMarkup(std::string_view page) {
  return static_cast<size_t>(
      std::count_if(page.begin(), page.end(), [](char c) { return c == '<' || c == '>' || c == '"' || c == '\''; }));
}

// The key link decodes back to the key's bytes: read from the target as the
// key page reads it, and, when the library takes a target that long, through
// the library as well.
void CheckKeyLink(const std::string& key) {
  const std::string link = web::KeyLink(key);
  Check(link.starts_with("/key?key="), "key link prefix");
  for (size_t i = 9; i < link.size(); ++i) {
    const char c = link[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') continue;
    const auto upperHex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'); };
    Check(c == '%' && i + 2 < link.size() && upperHex(link[i + 1]) && upperHex(link[i + 2]), "key link byte");
    i += 2;
  }
  Request direct;
  direct.target = link;
  Check(web::QueryValue(direct, "key") == key, "key link round trip");

  // The library answers 414 past its URI bound; such links are checked above only.
  if (link.size() > 8000) return;
  const auto parsed = Reader().Read("GET " + link + " HTTP/1.1\r\nHost: q\r\n\r\n");
  Check(parsed.has_value(), "the library refused a key link");
  Check(parsed->path == "/key", "key link path");
  Check(web::QueryValue(*parsed, "key") == key, "key link round trip through the library");
  Check(parsed->get_param_value("key") == key, "key link as the library decodes it");
}

// The anchors of a key list hold each key's link and its escaped text, in order,
// and nothing else.
void CheckKeyList(const std::vector<std::string>& keys, web::KeyStyle style) {
  const bool chip = style == web::KeyStyle::Chip;
  kainjow::mustache::data page;
  page.set("Title", "键列表 - Quorvel");
  page.set("KeyCount", std::to_string(keys.size()));
  const auto html = web::RenderKeyListPage(chip ? web::Page::Dashboard : web::Page::Keys, page, keys, style);
  Check(html.has_value(), "key list page renders");
  const std::string container = chip ? "<div class=\"chips\">" : "<div class=\"grid\">";
  const std::string open = chip ? "<a class=\"chip\" href=\"" : "<a class=\"tile\" href=\"";
  const size_t start = html->find(container);
  Check(start != std::string::npos, "key list container");
  std::string_view rest = std::string_view(*html).substr(start + container.size());
  for (const std::string& key : keys) {
    const std::string head = open + web::KeyLink(key) + "\" title=\"";
    Check(rest.starts_with(head), "anchor start");
    rest.remove_prefix(head.size());
    const size_t titleEnd = rest.find('"');
    Check(titleEnd != std::string_view::npos, "anchor title end");
    const std::string_view title = rest.substr(0, titleEnd);
    Check(HtmlUnescape(title) == key, "anchor title unescapes to the key");
    rest.remove_prefix(titleEnd);
    const std::string tail = "\">" + std::string(title) + "</a>";
    Check(rest.starts_with(tail), "anchor text");
    rest.remove_prefix(tail.size());
  }
  Check(rest.starts_with("</div>"), "key list container end");
}

// Whatever a key and a value hold, the key page adds no markup of theirs.
void CheckKeyPage(const std::string& key, const std::string& valueText) {
  const auto render = [](const std::string& k, const std::string& v) {
    kainjow::mustache::data page;
    page.set("Title", k + " - Quorvel");
    page.set("Key", k);
    page.set("Type", "hash");
    page.set("Value", v);
    page.set("TTL", "-1");
    page.set("TTLText", web::TtlText(-1));
    return web::RenderPage(web::Page::Key, page);
  };
  static const size_t plainMarkup = CountMarkup(render("", "").value_or(""));
  const auto html = render(key, valueText);
  Check(html.has_value(), "key page renders");
  Check(CountMarkup(*html) == plainMarkup, "key page escapes the key and the value");
}

// --- 0: a raw request ---

void RawRequest(std::string_view bytes) {
  const auto req = Reader().Read(std::string(bytes));
  if (!req) return;
  if (const auto cookie = web::CookieValue(*req, "session_id")) {
    Check(cookie->find(';') == std::string::npos, "a cookie value ends at ';'");
  }
  const bool formBody = req->is_multipart_form_data() ||
                        (IsFormMethod(req->method) &&
                         req->get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"));
  for (const char* name : {"key", "value", "username", "password"}) {
    const std::string query = web::QueryValue(*req, name);
    const std::string form = web::FormValue(*req, name);
    if (!formBody) Check(form == query, "without a form body a field is the query's");
  }
  CheckKeyLink(web::QueryValue(*req, "key"));
}

// --- 1: a request built from parts ---

constexpr std::string_view kFieldNames[] = {"key", "value", "username", "password", "k%", "k\xC3\xA9y"};
constexpr std::string_view kBoundary = "qvFuzzBoundary7e1d";

struct Field {
  size_t name;
  std::string value;
};

// Every byte outside the unreserved set as %XX, in either case; a space
// sometimes as '+'.
std::string FormEncode(std::string_view bytes, bool lowerHex, bool plusForSpace) {
  const char* hex = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plusForSpace) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

std::string EncodeFields(const std::vector<Field>& fields, bool lowerHex, bool plusForSpace) {
  std::string out;
  for (const Field& f : fields) {
    if (!out.empty()) out += '&';
    out += FormEncode(kFieldNames[f.name], lowerHex, plusForSpace) + "=" + FormEncode(f.value, lowerHex, plusForSpace);
  }
  return out;
}

std::optional<std::string> FirstOf(const std::vector<Field>& fields, size_t name) {
  for (const Field& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

std::vector<Field> ConsumeFields(FuzzedDataProvider& in, size_t least) {
  std::vector<Field> fields(in.ConsumeIntegralInRange<size_t>(least, 4));
  for (Field& f : fields) {
    f.name = in.ConsumeIntegralInRange<size_t>(0, std::size(kFieldNames) - 1);
    f.value = in.ConsumeRandomLengthString(64);
  }
  return fields;
}

// A cookie value's characters: no separator, quote, blank or percent sign (the
// library percent-decodes header values).
std::string CookieText(FuzzedDataProvider& in) {
  std::string raw = in.ConsumeRandomLengthString(24);
  std::string out;
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f && c != ';' && c != '"' && c != '%') out.push_back(c);
  }
  return out;
}

void BuiltRequest(FuzzedDataProvider& in) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  enum class Body { None, UrlEncoded, Multipart };
  const std::string method(in.PickValueInArray(kMethods));
  const auto body = static_cast<Body>(in.ConsumeIntegralInRange(0, 2));
  const bool lowerHex = in.ConsumeBool();
  const bool plusForSpace = in.ConsumeBool();
  const std::vector<Field> query = ConsumeFields(in, 0);
  // The library refuses a multipart body without parts.
  const std::vector<Field> bodyFields =
      body == Body::None ? std::vector<Field>{} : ConsumeFields(in, body == Body::Multipart ? 1 : 0);

  // Cookie headers of name=value pairs, blanks around either, some values
  // quoted, some names without a value, and names that only look alike.
  static constexpr std::string_view kCookieNames[] = {"session_id", "sid", "Session_id", "session_id2", "xsession_id"};
  static constexpr std::string_view kBlanks[] = {"", " ", "\t", "  "};
  std::vector<std::string> cookieHeaders(in.ConsumeIntegralInRange(0, 2));
  std::optional<std::string> expectedCookie;
  for (std::string& header : cookieHeaders) {
    const size_t pairs = in.ConsumeIntegralInRange(1, 4);
    for (size_t i = 0; i < pairs; ++i) {
      if (i > 0) header += ";" + std::string(in.PickValueInArray(kBlanks));
      const std::string_view name = in.PickValueInArray(kCookieNames);
      const int form = in.ConsumeIntegralInRange(0, 2);  // bare name, value, quoted value
      const std::string value = CookieText(in);
      header += std::string(name) + std::string(in.PickValueInArray(kBlanks));
      if (form == 0) continue;
      header += "=" + std::string(in.PickValueInArray(kBlanks));
      header += form == 2 ? "\"" + value + "\"" : value;
      header += in.PickValueInArray(kBlanks);
      if (name == "session_id" && !expectedCookie) expectedCookie = value;
    }
  }

  std::string content;
  std::string contentType;
  if (body == Body::UrlEncoded) {
    contentType =
        in.ConsumeBool() ? "application/x-www-form-urlencoded" : "application/x-www-form-urlencoded; charset=UTF-8";
    content = EncodeFields(bodyFields, lowerHex, plusForSpace);
  } else if (body == Body::Multipart) {
    contentType = "multipart/form-data; boundary=" + std::string(kBoundary);
    for (const Field& f : bodyFields) {
      if (f.value.find(kBoundary) != std::string::npos) return;  // would end the part early
      content += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
                 std::string(kFieldNames[f.name]) + "\"" + (in.ConsumeBool() ? "; filename=\"v.txt\"" : "") + "\r\n";
      if (in.ConsumeBool()) content += "Content-Type: text/plain\r\n";
      content += "\r\n" + f.value + "\r\n";
    }
    content += "--" + std::string(kBoundary) + "--\r\n";
  }

  std::string target = "/api/set-string";
  if (!query.empty() || in.ConsumeBool()) target += "?" + EncodeFields(query, lowerHex, plusForSpace);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: q\r\n";
  for (const std::string& header : cookieHeaders)
    request += (in.ConsumeBool() ? "Cookie: " : "cookie:") + header + "\r\n";
  if (body != Body::None) {
    request += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n";
  }
  request += "\r\n" + content;

  const auto req = Reader().Read(request);
  // The refused request, escaped, for the report.
  if (!req)
    std::fprintf(stderr, "%s\n",
                 nlohmann::json(request).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
  Check(req.has_value(), "the library refused a built request");
  Check(web::CookieValue(*req, "session_id") == expectedCookie, "CookieValue");
  // A GET's body is not read; URL-encoded fields count only on the form methods.
  const bool bodyCounts =
      (body == Body::Multipart && method != "GET") || (body == Body::UrlEncoded && IsFormMethod(method));
  for (size_t name = 0; name < std::size(kFieldNames); ++name) {
    const std::string fieldName(kFieldNames[name]);
    const std::string queryValue = FirstOf(query, name).value_or("");
    Check(web::QueryValue(*req, fieldName) == queryValue, "QueryValue");
    const auto fromBody = bodyCounts ? FirstOf(bodyFields, name) : std::nullopt;
    Check(web::FormValue(*req, fieldName) == fromBody.value_or(queryValue), "FormValue");
  }
}

// --- 2: a value and statistics as JSON ---

void CheckJsonText(const std::string& text) {
  Check(text.find_first_of("<>&") == std::string::npos, "JSON text holds no <, > or &");
  Check(IsUtf8(text), "JSON text is UTF-8");
}

void ValueJson(FuzzedDataProvider& in) {
  static constexpr DataType kTypes[] = {DataType::String, DataType::Hash, DataType::List, DataType::Set,
                                        DataType::ZSet};
  web::ValueCopy copy;
  copy.type = in.PickValueInArray(kTypes);
  const size_t n = in.ConsumeIntegralInRange(0, 6);
  bool valid = true;
  for (size_t i = 0; i < n; ++i) {
    std::string item = in.ConsumeRandomLengthString(48);
    valid = valid && IsUtf8(item);
    if (copy.type == DataType::String) {
      copy.text += item;
    } else if (copy.type == DataType::Hash) {
      std::string fieldValue = in.ConsumeRandomLengthString(48);
      valid = valid && IsUtf8(fieldValue);
      // A hash's fields are distinct.
      const bool seen =
          std::any_of(copy.fields.begin(), copy.fields.end(), [&](const auto& f) { return f.first == item; });
      if (!seen) copy.fields.emplace_back(std::move(item), std::move(fieldValue));
    } else {
      copy.items.push_back(std::move(item));
    }
  }
  const web::ValueView view = web::FormatValue(copy);
  if (copy.type == DataType::String) {
    Check(view.text == copy.text, "a string shows as its bytes");
  } else {
    CheckJsonText(view.text);
    const auto parsed = nlohmann::ordered_json::parse(view.text);
    // Invalid UTF-8 is replaced, which can make two strings one: contents
    // are compared only when every string is valid.
    if (copy.type == DataType::Hash) {
      Check(parsed.is_object(), "a hash is an object");
      if (valid) {
        Check(parsed.size() == copy.fields.size(), "a hash has its fields");
        std::string last;
        bool first = true;
        for (const auto& [field, fieldValue] : parsed.items()) {
          Check(first || last < field, "hash fields in byte order");
          last = field;
          first = false;
        }
        for (const auto& [field, fieldValue] : copy.fields) {
          Check(parsed.contains(field) && parsed[field] == fieldValue, "a hash field reads back");
        }
      }
    } else {
      Check(parsed.is_array() && parsed.size() == copy.items.size(), "a collection is an array of its items");
      for (size_t i = 0; valid && i < copy.items.size(); ++i) {
        Check(parsed[i] == copy.items[i], "an item reads back");
      }
    }
  }
  CheckKeyPage(in.ConsumeRandomLengthString(32), view.text);

  quorvel::cache::Stats stats;
  const size_t names = in.ConsumeIntegralInRange(0, 4);
  bool validNames = true;
  for (size_t i = 0; i < names; ++i) {
    std::string name = in.ConsumeRandomLengthString(16);
    validNames = validNames && IsUtf8(name);
    stats.CommandCount[std::move(name)] = in.ConsumeIntegral<int64_t>();
  }
  stats.MemoryUsed = in.ConsumeIntegral<int64_t>();
  stats.HitCount = in.ConsumeIntegral<int64_t>();
  stats.MissCount = in.ConsumeIntegral<int64_t>();
  const std::string text = web::StatsJson(stats);
  Check(text.ends_with("\n") && text.find('\n') == text.size() - 1, "statistics on one line");
  CheckJsonText(text);
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> order;
  for (const auto& [name, v] : parsed.items()) order.push_back(name);
  Check(order == std::vector<std::string>{"CommandCount", "MemoryUsed", "HitCount", "MissCount"}, "statistics fields");
  Check(parsed["MemoryUsed"] == stats.MemoryUsed && parsed["HitCount"] == stats.HitCount &&
            parsed["MissCount"] == stats.MissCount,
        "statistics counters");
  if (validNames) {
    std::vector<std::pair<std::string, int64_t>> counts;
    for (const auto& [name, count] : parsed["CommandCount"].items()) counts.emplace_back(name, count.get<int64_t>());
    Check(counts == std::vector<std::pair<std::string, int64_t>>(stats.CommandCount.begin(), stats.CommandCount.end()),
          "command counts in byte order");
  }
}

// --- 3: key bytes ---

void KeyBytes(FuzzedDataProvider& in) {
  const auto style = in.ConsumeBool() ? web::KeyStyle::Chip : web::KeyStyle::Tile;
  std::vector<std::string> keys(in.ConsumeIntegralInRange(1, 3));
  for (size_t i = 0; i + 1 < keys.size(); ++i) keys[i] = in.ConsumeRandomLengthString(256);
  keys.back() = in.ConsumeRemainingBytesAsString();
  for (const std::string& key : keys) CheckKeyLink(key);
  CheckKeyList(keys, style);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      RawRequest(rest);
      break;
    case 1:
      BuiltRequest(in);
      break;
    case 2:
      ValueJson(in);
      break;
    case 3:
      KeyBytes(in);
      break;
  }
  return 0;
}
