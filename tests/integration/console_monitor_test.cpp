// The console's watching pages against the real binary: the key browser's
// parameters and pages, the chart samples, the status page, the chart
// library's files and /metrics with and without its token.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server_process.h"

namespace quorvel::testing {
namespace {

// Body type for the login form that the constructor posts.
const std::string kMonitorForm = "application/x-www-form-urlencoded";
// Used only by the metrics test, which appends it to the config as metrics_token. The cases there
// check that the header must carry exactly this value, so neither the value plus one more
// character nor the value under another scheme gets in.
constexpr std::string_view kMonitorToken = "s3cret-scrape-token";

// A server with its console, logged in; a client that never follows redirects.
class MonitorConsole {
 public:
  // Starts a server with the given config and points the client at its web port, not at the
  // command port. It then logs in once, so every later Get carries that session unless told
  // otherwise.
  explicit MonitorConsole(const std::string& config = ServerProcess::DefaultConfig())
      : server(config), http("127.0.0.1", server.webPort()) {
    // Reads may take up to 20 seconds before the client gives up and returns an empty Result.
    http.set_read_timeout(20, 0);
    // A 302 is the sign of a good login. A failed login leaves an empty cookie, and every guarded
    // request after it will fail its own checks.
    auto res = http.Post("/login", "username=admin&password=tulip590", kMonitorForm.c_str());
    EXPECT_TRUE(res && res->status == 302);
    // Keeps only the name=value pair in front of the first ';' and drops attributes such as Path.
    // For example, "session_id=ab12; Path=/" becomes "session_id=ab12". When there is no ';', find
    // gives npos and substr keeps the whole text.
    const std::string cookie = res ? res->get_header_value("Set-Cookie") : "";
    session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  }

  // With withSession false no headers are sent at all. This is how the tests see what a visitor
  // without a login gets.
  httplib::Result Get(const std::string& path, bool withSession = true) {
    return http.Get(path, withSession ? session : httplib::Headers{});
  }
  // Expects a 200 and returns the body. A failed request yields "" so the caller's own checks
  // still run and report.
  std::string Page(const std::string& path) {
    auto res = Get(path);
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? res->body : "";
  }

  // Declared before http on purpose: members are built in declaration order, and http's
  // initializer reads server.webPort().
  ServerProcess server;
  httplib::Client http;
  httplib::Headers session;
};

// Reads the whole file as raw bytes for an exact comparison with a served asset. A missing file
// yields an empty string.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every text between from and to in the page, in order.
std::vector<std::string> Between(const std::string& page, const std::string& from, const std::string& to) {
  // Collects each match in page order. Between("a[x]b[y]", "[", "]") gives {"x", "y"}.
  std::vector<std::string> found;
  // The next search starts one past the last match, so starts that overlap are each counted.
  for (size_t at = page.find(from); at != std::string::npos; at = page.find(from, at + 1)) {
    const size_t start = at + from.size();
    // If `to` never follows, find gives npos, the length wraps, and substr takes the rest of the
    // page.
    found.push_back(page.substr(start, page.find(to, start) - start));
  }
  return found;
}

// Turns "&amp;" back into "&" so an href copied out of HTML can be requested as is.
std::string Unescaped(std::string text) {
  // Restarting one past the replaced '&' decodes only one level: "&amp;amp;" becomes "&amp;", not
  // "&".
  for (size_t at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;", at + 1)) {
    text.replace(at, 5, "&");
  }
  return text;
}

// Every monitor route, including /metrics while no token is configured, sends a caller without a
// session to /login.
TEST(ConsoleMonitor, NewRoutesNeedALoginAndUnknownOnesStayTheDashboard) {
  MonitorConsole console;
  // The asset names carry the chart library's version, and that same string appears in the
  // dashboard's script tag below.
  for (const std::string path : {"/browse", "/browse?db=1", "/status", "/api/samples", "/assets/uplot-1.6.32.min.js",
                                 "/assets/uplot-1.6.32.min.css", "/metrics"}) {
    auto res = console.Get(path, false);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 302) << path;
    EXPECT_EQ(res->get_header_value("Location"), "/login") << path;
  }
  // Without a token there is no /metrics: with a session it is the dashboard,
  // as any other unknown path, bearer header or not.
  const std::string dashboard = console.Page("/");
  // With no metrics_token in the config, /metrics is an unknown path and falls through to the
  // dashboard.
  EXPECT_EQ(console.Page("/metrics"), dashboard);
  httplib::Headers bearer = console.session;
  bearer.emplace("Authorization", "Bearer anything");
  EXPECT_EQ(console.http.Get("/metrics", bearer)->body, dashboard);
  // The dashboard carries an empty chart container and loads the vendored script from the
  // versioned /assets path that the status test compares byte for byte.
  EXPECT_NE(dashboard.find("<div class=\"charts\" id=\"charts\"></div>"), std::string::npos);
  EXPECT_NE(dashboard.find("<script src=\"/assets/uplot-1.6.32.min.js\"></script>"), std::string::npos);
}

// db must be an integer from 0 to 15. A value that overflows or holds markup is refused too, and
// it is echoed back escaped. A cursor must have exactly five dot-separated numbers. Here a first
// part of 256 and a last part that is negative or equal to 2^64 (one past the unsigned 64-bit
// maximum) are each refused.
TEST(ConsoleMonitor, BrowserRefusesBadParametersWithAPage) {
  MonitorConsole console;
  const struct {
    std::string query, message;
  } cases[] = {
      {"db=16", "数据库编号无效: &quot;16&quot;，应为 0 到 15 之间的整数"},
      {"db=-1", "数据库编号无效: &quot;-1&quot;，应为 0 到 15 之间的整数"},
      {"db=x", "数据库编号无效: &quot;x&quot;，应为 0 到 15 之间的整数"},
      {"db=%3Cb%3E", "数据库编号无效: &quot;&lt;b&gt;&quot;，应为 0 到 15 之间的整数"},
      {"db=99999999999999999999", "数据库编号无效: &quot;99999999999999999999&quot;，应为 0 到 15 之间的整数"},
      {"cursor=abc", "游标无效: &quot;abc&quot;，请从第一页重新浏览"},
      {"cursor=1.2.3.4", "游标无效: &quot;1.2.3.4&quot;，请从第一页重新浏览"},
      {"cursor=1.2.3.4.5.6", "游标无效: &quot;1.2.3.4.5.6&quot;，请从第一页重新浏览"},
      {"cursor=1.2.3.4.-5", "游标无效: &quot;1.2.3.4.-5&quot;，请从第一页重新浏览"},
      {"cursor=1.2.3.4.18446744073709551616", "游标无效: &quot;1.2.3.4.18446744073709551616&quot;，请从第一页重新浏览"},
      {"cursor=256.0.0.0.0", "游标无效: &quot;256.0.0.0.0&quot;，请从第一页重新浏览"},
  };
  // Each bad query gets a 400 HTML page, not a redirect. The echoed value appears with quotes and
  // angle brackets as entities.
  for (const auto& c : cases) {
    auto res = console.Get("/browse?" + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, 400) << c.query;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("<h2>请求无效</h2>\n<p class=\"problem\">" + c.message + "</p>"), std::string::npos)
        << c.query << "\n"
        << res->body;
  }
  // A well-formed cursor of a table that is not there any more starts over.
  EXPECT_EQ(console.Get("/browse?db=2&cursor=3.99.5.5.12345")->status, 200);
}

// Fills db 5 with matching and non-matching keys, then follows the next-page links and checks that
// each matching key appears exactly once.
TEST(ConsoleMonitor, BrowserPagesThroughOneDatabaseWithAFilter) {
  MonitorConsole console;
  Client client(console.server.port());
  // SELECT applies to this connection only, so each write below lands in db 5.
  ASSERT_EQ(client.Call({"SELECT", "5"}), "+OK\r\n");
  std::set<std::string> wanted;
  // 450 "k:" keys that the filter must return, and 450 "other:" keys that it must leave out.
  for (int i = 0; i < 450; ++i) {
    const std::string key = "k:" + std::to_string(i);
    wanted.insert(key);
    ASSERT_EQ(client.Call({"SET", key, "v"}), "+OK\r\n");
    ASSERT_EQ(client.Call({"SET", "other:" + std::to_string(i), "v"}), "+OK\r\n");
  }
  ASSERT_EQ(client.Call({"SET", "k:<s>", "abc"}), "+OK\r\n");
  // 100500 ms is shown in the row as "100s", whole seconds only.
  ASSERT_EQ(client.Call({"PEXPIRE", "k:<s>", "100500"}), ":1\r\n");
  ASSERT_EQ(client.Call({"HSET", "k:h", "a", "1", "b", "2", "c", "3"}), ":3\r\n");
  ASSERT_EQ(client.Call({"SET", "k:x", "x"}), "+OK\r\n");
  // Expires after 1 ms. With the 5 ms sleep below it must be absent from every page, which is why
  // it is not in wanted.
  ASSERT_EQ(client.Call({"PEXPIRE", "k:x", "1"}), ":1\r\n");  // gone by the time the pages are read
  wanted.insert("k:<s>");
  wanted.insert("k:h");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::multiset<std::string> seen;
  // The pattern is URL-encoded, and the form echoes it back as the filter field's value.
  std::string path = "/browse?db=5&match=" + httplib::detail::encode_query_param("k:*");
  size_t pages = 0;
  std::string rows;
  // Follows next-page links until a page has none. The bound of 10 stops a chain of links that
  // never ends.
  for (; !path.empty(); ++pages) {
    ASSERT_LT(pages, 10u);
    const std::string page = console.Page(path);
    EXPECT_NE(page.find("<option value=\"5\" selected>db5 ("), std::string::npos);
    EXPECT_NE(page.find("value=\"k:*\""), std::string::npos);
    // A multiset keeps duplicates, so a key listed on two pages shows up in the size comparison
    // below.
    for (const std::string& key : Between(page, "<tr><td class=\"key\"><a href=\"", "\">")) seen.insert(key);
    for (const std::string& row : Between(page, "<tr><td class=\"key\">", "</tr>")) rows += row + "\n";
    const auto next = Between(page, "id=\"next-page\" href=\"", "\"");
    // The href in the HTML writes '&' as "&amp;", so it is unescaped before being requested.
    path = next.empty() ? "" : Unescaped(next[0]);
    // Exactly one of the two is shown on each page: a next link or the end-of-list marker.
    EXPECT_EQ(next.empty(), page.find("<span id=\"browse-end\">已到末尾</span>") != std::string::npos);
  }
  // 452 matching keys at 200 a page give pages of 200, 200 and 52, so 3.
  EXPECT_EQ(pages, 3u);  // 200 keys a page
  std::set<std::string> links;
  for (const std::string& link : seen) links.insert(link);
  // The set drops repeats, so equal sizes mean no key was listed twice.
  EXPECT_EQ(links.size(), seen.size());  // no key twice
  std::set<std::string> want;
  // Builds each expected href the way the page writes it. For example, "k:h" becomes
  // "/key?key=k%3Ah&amp;db=5".
  for (const std::string& key : wanted)
    want.insert("/key?key=" + httplib::detail::encode_query_param(key) + "&amp;db=5");
  EXPECT_EQ(links, want);
  // Kind, TTL and size: bytes for a string, elements otherwise.
  EXPECT_NE(rows.find("k%3A%3Cs%3E&amp;db=5\">k:&lt;s&gt;</a></td><td><span class=\"badge\">string</span></td>"
                      "<td class=\"num\">100s</td><td class=\"num\">3 B</td>"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find(">k:h</a></td><td><span class=\"badge\">hash</span></td><td class=\"num\">(永久)</td>"
                      "<td class=\"num\">3 个元素</td>"),
            std::string::npos);
  // The link opens the key of that database.
  const std::string detail = console.Page("/key?key=k%3Ah&db=5");
  EXPECT_NE(detail.find("<div class=\"key-name\">k:h</div>"), std::string::npos);
  // db=16 is out of range, and the detail page sends the caller back to /keys rather than showing
  // an error page.
  auto wrongDb = console.Get("/key?key=k%3Ah&db=16");
  EXPECT_EQ(wrongDb->status, 302);
  EXPECT_EQ(wrongDb->get_header_value("Location"), "/keys");
}

TEST(ConsoleMonitor, SamplesMoveWithTraffic) {
  MonitorConsole console;
  // A since value that is not a number is refused with a JSON error and a 400.
  auto bad = console.Get("/api/samples?since=x");
  ASSERT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "{\"error\":\"since must be a time in milliseconds since the epoch\"}\n");

  Client client(console.server.port());
  nlohmann::json samples;
  // Traffic until a sample shows it; the sampler takes one a second.
  for (int tries = 0; tries < 50; ++tries) {
    for (int i = 0; i < 20; ++i) ASSERT_EQ(client.Call({"SET", "key" + std::to_string(i), "v"}), "+OK\r\n");
    ASSERT_EQ(client.Call({"GET", "key1"}), "$1\r\nv\r\n");
    auto res = console.Get("/api/samples");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    samples = nlohmann::json::parse(res->body);
    // Stops once the newest sample shows traffic and all 20 keys. key0 to key19 are overwritten
    // each round, so the count stays at 20.
    if (!samples["t"].empty() && samples["rps"].back().get<double>() > 0 && samples["keys"].back() == 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(samples["t"].empty());
  EXPECT_GT(samples["rps"].back().get<double>(), 0);
  EXPECT_EQ(samples["keys"].back(), 20);
  // Counts the single command connection. The console's HTTP requests do not count as clients.
  EXPECT_EQ(samples["clients"].back(), 1);
  // The only read is a GET of a key that exists, so the ratio is 1.0.
  EXPECT_EQ(samples["hitRatio"].back(), 1.0);
  // No memory budget is configured, so the budget column is null rather than an array.
  EXPECT_TRUE(samples["budget"].is_null());
  // Every column is a parallel array with one entry per timestamp in t.
  for (const char* column : {"rps", "hitRatio", "memory", "clients", "keys", "evicted"}) {
    EXPECT_EQ(samples[column].size(), samples["t"].size()) << column;
  }
  // Only what came after `since`.
  const int64_t last = samples["t"].back();
  auto later = nlohmann::json::parse(console.Page("/api/samples?since=" + std::to_string(last)));
  for (const auto& t : later["t"]) EXPECT_GT(t.get<int64_t>(), last);
}

TEST(ConsoleMonitor, StatusShowsTheLastSaveAndTheAssetsAreTheVendoredFiles) {
  MonitorConsole console;
  const std::string before = console.Page("/status");
  // The loop the start line names (io_uring where the kernel allows it).
  const std::string loop =
      console.server.Output().find("Event loop: io_uring\n") != std::string::npos ? "io_uring" : "epoll";
  // Rows of a fresh start: no save yet, no snapshot file, no budget, no client connected.
  for (const std::string& row : std::vector<std::string>{
           "<th>事件循环</th><td>" + loop + "</td>", "<th>上次保存时间</th><td>启动以来尚未保存</td>",
           "<th>快照文件大小</th><td>文件不存在</td>", "<th>内存预算</th><td>未启用</td>",
           "<th>客户端连接数</th><td>0</td>"}) {
    EXPECT_NE(before.find(row), std::string::npos) << row;
  }
  Client client(console.server.port());
  ASSERT_EQ(client.Call({"SET", "a", "1"}), "+OK\r\n");
  ASSERT_EQ(client.Call({"SAVE"}), "+OK\r\n");
  const std::string after = console.Page("/status");
  // The snapshot is written under the server's directory, and the page reports that file's exact
  // size in bytes.
  const auto size = std::filesystem::file_size(console.server.dir() + "/data/dump.rdb");
  EXPECT_NE(after.find("<th>快照文件大小</th><td>" + std::to_string(size) + " B</td>"), std::string::npos) << after;
  EXPECT_NE(after.find("<th>上次保存结果</th><td>成功</td>"), std::string::npos);
  // The command client opened above is now connected, so the count is 1.
  EXPECT_NE(after.find("<th>客户端连接数</th><td>1</td>"), std::string::npos);

  // Resolved from this source file's path, so the test must run where the source tree exists.
  const std::filesystem::path vendored = std::filesystem::path(__FILE__).parent_path() / "../../third_party/uplot";
  const struct {
    std::string path, file, type;
  } assets[] = {
      {"/assets/uplot-1.6.32.min.js", "uPlot.iife.min.js", "text/javascript; charset=utf-8"},
      {"/assets/uplot-1.6.32.min.css", "uPlot.min.css", "text/css; charset=utf-8"},
      {"/assets/uplot-1.6.32.LICENSE.txt", "LICENSE", "text/plain; charset=utf-8"},
  };
  for (const auto& asset : assets) {
    auto res = console.Get(asset.path);
    ASSERT_EQ(res->status, 200) << asset.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), asset.type);
    // The year-long, immutable caching relies on the version being part of each asset path.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "private, max-age=31536000, immutable");
    // Served bytes must equal the vendored files exactly.
    EXPECT_EQ(res->body, FileText(vendored / asset.file)) << asset.path;
  }
}

TEST(ConsoleMonitor, MetricsNeedTheBearerToken) {
  // Only this test configures a token, which turns /metrics into a token-guarded endpoint.
  MonitorConsole console(ServerProcess::DefaultConfig() + "metrics_token = " + std::string(kMonitorToken) + "\n");
  const struct {
    std::string authorization;
    int status;
  } cases[] = {
      {"", 401},
      {"Bearer", 401},
      {"Bearer ", 401},
      {"Bearer wrong", 401},
      {"Bearer " + std::string(kMonitorToken) + "x", 401},
      {"Basic " + std::string(kMonitorToken), 401},
      {"Bearer " + std::string(kMonitorToken), 200},
      {"bearer " + std::string(kMonitorToken), 200},  // the scheme is case-insensitive
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    // An empty case sends no Authorization header at all.
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    // Sent without the session cookie: /metrics is reached by the token alone.
    auto res = console.http.Get("/metrics", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.authorization;
    // Each refusal names the Bearer scheme in WWW-Authenticate and has a fixed short body.
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(res->body, "Unauthorized\n");
    } else {
      // The Prometheus text exposition format, version 0.0.4.
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_NE(res->body.find("# TYPE quorvel_commands_processed_total counter\nquorvel_commands_processed_total "),
                std::string::npos);
      // Per-database key gauges include db 15, whose value is 0 here because nothing was written
      // to it.
      EXPECT_NE(res->body.find("\nquorvel_keys{db=\"15\"} 0\n"), std::string::npos);
    }
  }
  // The session cookie is not a way in.
  EXPECT_EQ(console.Get("/metrics")->status, 401);
}

}  // namespace
}  // namespace quorvel::testing
