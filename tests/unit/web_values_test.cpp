/*
 * Tests the web layer's value rendering and request helpers. FormatValue turns a copied cache
 * value into a type name and JSON-like text, and StatsJson writes its members in a fixed order.
 * The TTL helpers turn milliseconds into display seconds and text, and the request helpers read
 * keys, cookies and form fields back. The template test renders every page and checks that
 * inserted values are HTML-escaped.
 */
#include <gtest/gtest.h>

#include <memory>

#include "cache/types/hash_value.h"
#include "cache/types/list_value.h"
#include "cache/types/set_value.h"
#include "cache/types/string_value.h"
#include "cache/types/zset_value.h"
#include "web/request_values.h"
#include "web/templates.h"
#include "web/value_text.h"

namespace quorvel::web {
namespace {

// CopyValue runs first, so FormatValue works on the copy and the tests can pass values built on
// the stack.
ValueView View(const cache::CacheValue& value) { return FormatValue(CopyValue(value)); }

TEST(ValueText, EveryKind) {
  cache::HashValue hash;
  hash.Set("b", "2");
  hash.Set("a", "x<y>&z");
  hash.Set("名字", "张三");
  hash.Set("\xff", "bad\xc3");  // invalid UTF-8 in a field and a value
  EXPECT_EQ(View(hash).type, "hash");
  EXPECT_EQ(View(hash).text,
            "{\n  \"a\": \"x\\u003cy\\u003e\\u0026z\",\n  \"b\": \"2\",\n  \"名字\": \"张三\",\n"
            "  \"\xEF\xBF\xBD\": \"bad\xEF\xBF\xBD\"\n}");

  cache::ListValue list;
  const std::string_view elements[] = {"a\"b", "line\nbreak", ""};
  list.RPush(elements);
  EXPECT_EQ(View(list).text, "[\n  \"a\\\"b\",\n  \"line\\nbreak\",\n  \"\"\n]");

  cache::ZSetValue zset;
  zset.Add(90, "Alice");
  zset.Add(85, "Bob");
  zset.Add(95, "Carol");
  EXPECT_EQ(View(zset).type, "zset");
  // Members come out in ascending score order (85, 90, 95), and the scores themselves are left out
  // of the text.
  EXPECT_EQ(View(zset).text, "[\n  \"Bob\",\n  \"Alice\",\n  \"Carol\"\n]");

  cache::SetValue set;
  const std::string_view members[] = {"<m>"};
  set.Add(members);
  EXPECT_EQ(View(set).text, "[\n  \"\\u003cm\\u003e\"\n]");

  // The stored text of a string, unchanged: it is escaped later, for HTML.
  cache::StringValue text("<b>\xff</b>\n");
  EXPECT_EQ(View(text).type, "string");
  EXPECT_EQ(View(text).text, "<b>\xff</b>\n");
}

TEST(ValueText, EmptyCollectionsAreNeverNull) {
  cache::HashValue hash;
  cache::ListValue list;
  cache::SetValue set;
  cache::ZSetValue zset;
  EXPECT_EQ(View(hash).text, "{}");
  EXPECT_EQ(View(list).text, "[]");
  EXPECT_EQ(View(set).text, "[]");
  EXPECT_EQ(View(zset).text, "[]");
}

TEST(ValueText, StatsMembersInFixedOrder) {
  cache::Stats stats;
  // CommandCount is written even when empty, as {}, and the four members keep this order whatever
  // their values.
  EXPECT_EQ(StatsJson(stats), "{\"CommandCount\":{},\"MemoryUsed\":0,\"HitCount\":0,\"MissCount\":0}\n");
  stats.CommandCount = {{"SET", 2}, {"GET", 5}, {"<x>", 1}};
  stats.MemoryUsed = 123;
  stats.HitCount = 4;
  stats.MissCount = 1;
  // Command names are sorted by bytes, so <x> comes before GET and SET, and < and > are escaped as
  // in the value text.
  EXPECT_EQ(StatsJson(stats),
            "{\"CommandCount\":{\"\\u003cx\\u003e\":1,\"GET\":5,\"SET\":2},\"MemoryUsed\":123,\"HitCount\":4,"
            "\"MissCount\":1}\n");
}

TEST(ValueText, Ttl) {
  const struct {
    int64_t ms;
    int64_t seconds;
    std::string text;
  } cases[] = {{-2, -2, "(不存在)"}, {-1, -1, "(永久)"}, {0, 0, "0s"}, {999, 0, "0s"}, {90500, 90, "90s"}};
  // TtlSeconds keeps -2 and -1 unchanged and otherwise truncates milliseconds to whole seconds, so
  // 999 gives 0 and 90500 gives 90; TtlText gives the two negative values fixed texts of their
  // own.
  for (const auto& c : cases) {
    EXPECT_EQ(TtlSeconds(c.ms), c.seconds) << c.ms;
    EXPECT_EQ(TtlText(TtlSeconds(c.ms)), c.text) << c.ms;
  }
}

TEST(RequestValues, KeyLinkEncodesEverythingButUnreserved) {
  const struct {
    std::string key, link;
  } cases[] = {
      {"example:zset", "/key?key=example%3Azset"},
      {"a&b #1", "/key?key=a%26b%20%231"},
      {"1+1=2%", "/key?key=1%2B1%3D2%25"},
      {"\"'><script>", "/key?key=%22%27%3E%3Cscript%3E"},
      {std::string("键\0\xff", 5), "/key?key=%E9%94%AE%00%FF"},
      {"A-z_0.9~", "/key?key=A-z_0.9~"},
  };
  // Only letters, digits and - _ . ~ are left as they are; every other byte, NUL and bytes that
  // are not UTF-8 included, becomes %XX in uppercase hex, and QueryValue must decode each link
  // back to the exact key.
  for (const auto& c : cases) {
    EXPECT_EQ(KeyLink(c.key), c.link) << c.key;
    // What the detail page reads back from that link.
    httplib::Request req;
    req.target = c.link;
    EXPECT_EQ(QueryValue(req, "key"), c.key) << c.link;
  }
}

TEST(RequestValues, FirstSessionCookieOverAllHeaders) {
  const struct {
    std::vector<std::string> headers;
    std::optional<std::string> value;
  } cases[] = {
      {{}, std::nullopt},
      {{"theme=dark"}, std::nullopt},
      {{"session_id=abc"}, "abc"},
      {{"theme=dark;  session_id=abc ; x=1"}, "abc"},
      {{"session_id=first; session_id=second"}, "first"},
      {{"theme=dark", "session_id=\"quoted\""}, "quoted"},
      {{"session_id="}, ""},
      {{"xsession_id=abc; session_idx=def"}, std::nullopt},
  };
  // Pairs are split on ; with surrounding spaces trimmed, and the first exact name match wins
  // across all Cookie headers. Surrounding double quotes are dropped, and an empty value comes
  // back as an empty string rather than nullopt. Names that merely contain session_id do not
  // match.
  for (const auto& c : cases) {
    httplib::Request req;
    for (const auto& h : c.headers) req.headers.emplace("Cookie", h);
    EXPECT_EQ(CookieValue(req, "session_id"), c.value) << ::testing::PrintToString(c.headers);
  }
}

TEST(RequestValues, FormBodyBeforeQuery) {
  httplib::Request req;
  req.method = "POST";
  req.target = "/api/set-string?key=fromquery&value=q";
  req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  req.body = "key=a%26b+%231&key=second";
  // The urlencoded body is read before the query: its first key wins over both the second key and
  // the query, + decodes to a space, a field absent from the body falls back to the query, and a
  // field absent from both gives an empty string.
  EXPECT_EQ(FormValue(req, "key"), "a&b #1");
  EXPECT_EQ(FormValue(req, "value"), "q");
  EXPECT_EQ(FormValue(req, "missing"), "");
}

TEST(Templates, EveryPageCompilesAndEscapes) {
  kainjow::mustache::data values;
  values.set("Title", "<t>");
  values.set("Key", "<k>");
  values.set("Error", "<e>");
  for (Page page : {Page::Login, Page::Key, Page::Operations}) {
    const auto html = RenderPage(page, values);
    ASSERT_TRUE(html.has_value());
    // The raw markers must not appear anywhere in the page, which holds only if every place that
    // inserts these fields escapes them.
    EXPECT_EQ(html->find("<t>"), std::string::npos);
    EXPECT_EQ(html->find("<k>"), std::string::npos);
    EXPECT_EQ(html->find("<e>"), std::string::npos);
  }
  const std::vector<std::string> keys = {"<a&b>", "\"q'"};
  for (Page page : {Page::Dashboard, Page::Keys}) {
    const auto html = RenderKeyListPage(page, values, keys, KeyStyle::Tile);
    ASSERT_TRUE(html.has_value());
    // In the key list the href is percent-encoded like KeyLink, while the title and the link text
    // are HTML-escaped, with ' written as &apos;.
    EXPECT_NE(html->find("href=\"/key?key=%3Ca%26b%3E\" title=\"&lt;a&amp;b&gt;\">&lt;a&amp;b&gt;</a>"), std::string::npos);
    EXPECT_NE(html->find("href=\"/key?key=%22q%27\" title=\"&quot;q&apos;\">&quot;q&apos;</a>"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvel::web
