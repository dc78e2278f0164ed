// The web console over HTTP against the real binary: login sessions, routing,
// pages, actions, the statistics API and the bounds on request sizes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server_process.h"

namespace quorvel::testing {
namespace {

// Credentials the server under test accepts for the console login.
const std::string kUser = "admin";
const std::string kPassword = "tulip590";
const std::string kFormType = "application/x-www-form-urlencoded";

// The page text a value becomes after the template's HTML escaping.
std::string Escaped(const std::string& text) {
  // Escaped("a<b>&'") gives "a&lt;b&gt;&amp;&apos;". Each input character is mapped once, so an
  // '&' added by an entity is never escaped again.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds a urlencoded body, encoding both name and value and joining pairs with '&'. For example,
// {{"key", "a&b"}} gives "key=a%26b".
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += httplib::detail::encode_query_param(name) + "=" + httplib::detail::encode_query_param(value);
  }
  return body;
}

// One server with its console, and an HTTP client that never follows redirects.
class Console {
 public:
  // server is declared before http, so it is running by the time http reads its web port.
  Console() : http(kHost, server.webPort()) { http.set_read_timeout(20, 0); }

  static constexpr const char* kHost = "127.0.0.1";

  // A fresh session's identifier.
  std::string Login() {
    // Each call makes a new session. Earlier sessions stay valid.
    auto res = http.Post("/login", Form({{"username", kUser}, {"password", kPassword}}), kFormType.c_str());
    EXPECT_TRUE(res && res->status == 302);
    // An empty id on failure leads later requests to be sent with no cookie.
    return res ? SessionIdOf(res->get_header_value("Set-Cookie")) : "";
  }

  // The identifier a login cookie carries, checked to be 32 hex digits.
  static std::string SessionIdOf(const std::string& cookie) {
    // Takes the 32 characters after the "session_id=" prefix. If the cookie does not start with
    // that prefix, id is empty and the size check reports the cookie.
    const std::string prefix = "session_id=";
    const std::string id = cookie.starts_with(prefix) ? cookie.substr(prefix.size(), 32) : "";
    EXPECT_EQ(id.size(), 32u) << cookie;
    // Only lower-case hex digits are accepted. find_first_not_of returns npos when every character
    // is one of them.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << cookie;
    return id;
  }

  httplib::Headers Session(const std::string& id) { return {{"Cookie", "session_id=" + id}}; }

  // The answer to a request carrying session id (none when empty).
  httplib::Result Send(const std::string& method, const std::string& path, const std::string& id = "",
                       const std::string& form = "") {
    // An empty id means no Cookie header, not an empty cookie.
    httplib::Headers headers = id.empty() ? httplib::Headers{} : Session(id);
    if (method == "GET") return http.Get(path, headers);
    if (method == "POST") return http.Post(path, headers, form, kFormType.c_str());
    if (method == "PUT") return http.Put(path, headers, form, kFormType.c_str());
    if (method == "DELETE") return http.Delete(path, headers);
    // An unsupported method is recorded as a test failure, but a GET is still sent so callers
    // still get a Result to inspect.
    ADD_FAILURE() << method;
    return http.Get(path, headers);
  }

  // Expects a 200 for the page and returns "" on a failed request so callers can go on comparing.
  std::string Page(const std::string& path, const std::string& id) {
    auto res = Send("GET", path, id);
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? res->body : "";
  }

  // Declared before http because http's initializer needs server.webPort().
  ServerProcess server;
  httplib::Client http;
};

// A failed ASSERT here returns only from this helper. The calling test keeps running.
void ExpectRedirect(const httplib::Result& res, const std::string& to, const std::string& what) {
  ASSERT_TRUE(res) << what;
  EXPECT_EQ(res->status, 302) << what;
  EXPECT_EQ(res->get_header_value("Location"), to) << what;
}

// Each missing text is reported on its own, so one call can report several failures.
void ExpectContains(const std::string& body, const std::vector<std::string>& texts, const std::string& what) {
  for (const auto& t : texts) EXPECT_NE(body.find(t), std::string::npos) << what << ": missing " << t;
}

// The start lines must appear in this order, with the real web port in the URL.
TEST(Console, StartTranscriptAndStopWithOpenConnection) {
  Console console;
  EXPECT_NE(console.server.Output().find("🔧 Creating server instance...\n"
                                         "🔧 Creating web server instance...\n"
                                         "🌐 Starting web server in background...\n"
                                         "Web management interface started on http://127.0.0.1:" +
                                         std::to_string(console.server.webPort()) +
                                         "\n"
                                         "🔌 Setting up shutdown handler...\n"),
            std::string::npos)
      << console.server.Output();

  // A kept-alive console connection does not hold up the stop.
  console.http.set_keep_alive(true);
  // The kept-alive connection stays open through SIGTERM. The process must still exit with 0 and
  // print its stop line last.
  ASSERT_EQ(console.Send("GET", "/login")->status, 200);
  console.server.Signal(SIGTERM);
  ASSERT_EQ(console.server.WaitExit(), 0);
  EXPECT_TRUE(console.server.Output().ends_with("Quorvel server stopped\n"));
}

// Guarded routes, unknown paths and paths with a trailing slash all redirect for each cookie:
// none, a well-formed id the server never issued, an empty id, and a cookie with another name.
TEST(Console, GuardedRoutesRedirectToLoginWithoutALiveSession) {
  Console console;
  const std::string paths[] = {"/", "/keys", "/key?key=k", "/operations", "/api/stats", "/api/set-string",
                               "/api/delete-key", "/api/insert-examples", "/nothing-here", "/favicon.ico", "/keys/",
                               "/login/"};
  const std::string cookies[] = {"", "session_id=0123456789abcdef0123456789abcdef", "session_id=", "other=1"};
  for (const auto& path : paths) {
    for (const auto& cookie : cookies) {
      // The POST body would write key k if it were accepted, which the DBSIZE check below rules
      // out.
      for (const std::string method : {"GET", "POST"}) {
        httplib::Headers headers;
        if (!cookie.empty()) headers.emplace("Cookie", cookie);
        auto res = method == "GET" ? console.http.Get(path, headers)
                                   : console.http.Post(path, headers, "key=k&value=v", kFormType.c_str());
        ExpectRedirect(res, "/login", method + " " + path + " [" + cookie + "]");
      }
    }
  }
  Client client(console.server.port());
  // Zero keys proves that no refused POST wrote anything.
  EXPECT_EQ(client.Call({"DBSIZE"}), ":0\r\n");  // the refused actions changed nothing
}

TEST(Console, LoginLogoutAndSessionCookies) {
  Console console;
  auto page = console.Send("GET", "/login");
  ASSERT_EQ(page->status, 200);
  ExpectContains(page->body,
                 {"<title>Quorvel 登录</title>", "🔐 Quorvel", "用户名", "密码", ">登录</button>", "method=\"POST\"",
                  "name=\"username\" required", "name=\"password\" required", "type=\"password\""},
                 "login page");
  // A plain GET shows the form without the error message.
  EXPECT_EQ(page->body.find("Invalid username or password"), std::string::npos);

  // Matching is exact: a different case, a trailing space and empty fields each fail.
  const std::vector<std::pair<std::string, std::string>> wrong = {
      {kUser, "wrong"}, {"ADMIN", kPassword}, {kUser + " ", kPassword}, {kUser, ""}, {"", ""}};
  for (const auto& [user, password] : wrong) {
    auto res = console.http.Post("/login", Form({{"username", user}, {"password", password}}), kFormType.c_str());
    // A failed login renders the page again with 200 and the error, and sets no cookie.
    ASSERT_EQ(res->status, 200) << user;
    EXPECT_NE(res->body.find("Invalid username or password"), std::string::npos) << user;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << user;
  }
  // A PUT to /login neither logs in nor renders the form: the body is empty and no cookie is set.
  auto put = console.http.Put("/login", Form({{"username", kUser}, {"password", kPassword}}), kFormType.c_str());
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->body, "");
  EXPECT_FALSE(put->has_header("Set-Cookie"));

  auto ok = console.http.Post("/login", Form({{"username", kUser}, {"password", kPassword}}), kFormType.c_str());
  ExpectRedirect(ok, "/", "login");
  const std::string cookie = ok->get_header_value("Set-Cookie");
  // The cookie lasts 86400 seconds, one day. It is HttpOnly and SameSite=Lax, and carries the same
  // 32-hex id that SessionIdOf extracts.
  EXPECT_EQ(cookie, "session_id=" + Console::SessionIdOf(cookie) + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");

  const std::string first = console.Login();
  const std::string second = console.Login();
  EXPECT_NE(first, second);
  // A visitor with a live session who opens /login is sent on to the dashboard.
  ExpectRedirect(console.Send("GET", "/login", first), "/", "login page with a live session");
  EXPECT_EQ(console.Send("GET", "/", second)->status, 200);

  auto out = console.Send("GET", "/logout", first);
  ExpectRedirect(out, "/login", "logout");
  // Logout clears the cookie on the client with Max-Age=0 and ends the session on the server.
  EXPECT_EQ(out->get_header_value("Set-Cookie"), "session_id=; Path=/; Max-Age=0");
  ExpectRedirect(console.Send("GET", "/", first), "/login", "after logout");
  // The logged-out id no longer counts as a session, so /login is served instead of redirecting.
  EXPECT_EQ(console.Send("GET", "/login", first)->status, 200);
  EXPECT_EQ(console.Send("GET", "/", second)->status, 200);  // the other session lives on

  // Logout without a cookie answers exactly like a normal logout.
  auto anonymous = console.Send("POST", "/logout");
  ExpectRedirect(anonymous, "/login", "logout without a cookie");
  EXPECT_EQ(anonymous->get_header_value("Set-Cookie"), "session_id=; Path=/; Max-Age=0");
}

TEST(Console, FramedPagesAndTheCatchAll) {
  Console console;
  const std::string id = console.Login();
  // Navigation that every framed page must contain.
  const std::vector<std::string> frame = {"🚀 Quorvel 管理面板", ">仪表盘</a>", "href=\"/keys\">键列表</a>",
                                          "href=\"/operations\">数据操作</a>", "action=\"/logout\"", "退出登录"};
  const std::string dashboard = console.Page("/", id);
  ExpectContains(dashboard, frame, "dashboard");
  ExpectContains(dashboard,
                 {"<title>Quorvel 管理面板</title>", "键数量", "命中数", "未命中数", "内存使用", ">0 B<", "最近键",
                  "<div class=\"chips\"></div>"},
                 "empty dashboard");
  // With a session, unknown paths get the dashboard with 200 rather than a 404.
  for (const std::string path : {"/nothing-here", "/keys/", "/login/", "/favicon.ico", "/key/x"}) {
    EXPECT_EQ(console.Page(path, id), dashboard) << path;
  }
  // POST, PUT and DELETE to the root also render the dashboard.
  for (const std::string method : {"POST", "PUT", "DELETE"}) EXPECT_EQ(console.Send(method, "/", id)->body, dashboard);

  const std::string keys = console.Page("/keys", id);
  ExpectContains(keys, frame, "key list");
  ExpectContains(keys, {"<title>键列表 - Quorvel</title>", "所有键 (0)"}, "empty key list");

  const std::string operations = console.Page("/operations", id);
  ExpectContains(operations, frame, "operations");
  ExpectContains(operations,
                 {"<title>数据操作 - Quorvel</title>", "📦 数据操作", "插入示例数据",
                  "action=\"/api/insert-examples\"", "🔽 一键插入所有示例数据", "📝 字符串 (String)",
                  "action=\"/api/set-string\"", "name=\"key\" required placeholder=\"例如: mykey\"",
                  "name=\"value\" required placeholder=\"例如: Hello World!\"", ">设置</button>", "🗑️ 删除键",
                  "action=\"/api/delete-key\"", "placeholder=\"输入要删除的键\"", ">删除</button>", "💡 提示",
                  "<li>插入示例数据后，在\"键列表\"中查看和编辑</li>",
                  "<li>支持的数据类型: String, Hash, List, Set, ZSet</li>"},
                 "operations page");
}

TEST(Console, KeysOfDatabaseZeroReachTheirOwnPages) {
  Console console;
  Client client(console.server.port());
  // These keys hold characters that matter in HTML, in URLs, in quoting, and outside ASCII.
  const std::vector<std::string> keys = {"a&b #1", "<script>alert(1)</script>", "键 名", "x+y%z=?", "q\"'", "plain"};
  for (const auto& key : keys) ASSERT_EQ(client.Call({"SET", key, "value of " + key}), "+OK\r\n");
  // The key written in db 3 must not appear, because the console's pages here list db 0 only.
  ASSERT_EQ(client.Call({"SELECT", "3"}), "+OK\r\n");
  ASSERT_EQ(client.Call({"SET", "only-in-3", "0123456789"}), "+OK\r\n");
  ASSERT_EQ(client.Call({"SELECT", "0"}), "+OK\r\n");
  // One hit and two misses, which the dashboard must show as counts of 1 and 2.
  ASSERT_EQ(client.Call({"GET", "plain"}), "$14\r\nvalue of plain\r\n");
  ASSERT_EQ(client.Call({"GET", "missing"}), "$-1\r\n");
  ASSERT_EQ(client.Call({"GET", "missing"}), "$-1\r\n");

  const std::string id = console.Login();
  const std::string dashboard = console.Page("/", id);
  const std::string list = console.Page("/keys", id);
  EXPECT_NE(list.find("所有键 (6)"), std::string::npos);
  for (const std::string* page : {&dashboard, &list}) {
    EXPECT_EQ(page->find("<script>alert"), std::string::npos);
    EXPECT_EQ(page->find("only-in-3"), std::string::npos);
  }
  // Memory is read from the stats API so that the dashboard check does not depend on a fixed byte
  // count.
  auto stats = nlohmann::json::parse(console.Page("/api/stats", id));
  ExpectContains(dashboard,
                 {"键数量</div><div class=\"value\">6<", "命中数</div><div class=\"value\">1<",
                  "未命中数</div><div class=\"value\">2<",
                  "内存使用</div><div class=\"value\">" + std::to_string(stats["MemoryUsed"].get<int64_t>()) + " B<"},
                 "dashboard counters");

  // Follow each link as a browser would and land on that key's own page.
  const std::string linkStart = "href=\"/key?key=";
  // Follows every key link on both the dashboard and the key list, the way a browser would.
  for (const std::string* page : {&dashboard, &list}) {
    size_t followed = 0;
    for (size_t at = page->find(linkStart); at != std::string::npos; at = page->find(linkStart, at + 1), ++followed) {
      const size_t from = at + std::string("href=\"").size();
      // The href is taken up to the next '"' and requested as written.
      const std::string href = page->substr(from, page->find('"', from) - from);
      const std::string detail = console.Page(href, id);
      bool matched = false;
      for (const auto& key : keys) {
        // Matching the full key-name element avoids a partial match.
        if (detail.find("<div class=\"key-name\">" + Escaped(key) + "</div>") == std::string::npos) continue;
        matched = true;
        EXPECT_NE(detail.find("<title>" + Escaped(key) + " - Quorvel</title>"), std::string::npos);
        EXPECT_NE(detail.find(std::string("\n") + Escaped("value of " + key) + "</pre>"), std::string::npos) << key;
      }
      EXPECT_TRUE(matched) << href;
    }
    // Each page must link every db-0 key exactly once, six in all.
    EXPECT_EQ(followed, keys.size());
  }
}

TEST(Console, KeyDetailForEveryKind) {
  Console console;
  Client client(console.server.port());
  const struct {
    std::vector<std::vector<std::string>> setup;
    std::string key, type, value, ttl;
  } cases[] = {
      {{{"SET", "s", "<b>\"Tom & Jerry's\"</b>\n  两行"}}, "s", "string", "<b>\"Tom & Jerry's\"</b>\n  两行", "(永久)"},
      {{{"SET", "empty", ""}}, "empty", "string", "", "(永久)"},
      {{{"HSET", "h", "b", "2"}, {"HSET", "h", "a", "1"}, {"HSET", "h", "k", "a<b>&c"}, {"HSET", "h", "名", "张三"}},
       "h", "hash", "{\n  \"a\": \"1\",\n  \"b\": \"2\",\n  \"k\": \"a\\u003cb\\u003e\\u0026c\",\n  \"名\": \"张三\"\n}",
       "(永久)"},
      {{{"RPUSH", "l", "x", "<y>", "\"z\""}}, "l", "list", "[\n  \"x\",\n  \"\\u003cy\\u003e\",\n  \"\\\"z\\\"\"\n]",
       "(永久)"},
      {{{"RPUSH", "emptied", "x"}, {"LPOP", "emptied"}}, "emptied", "list", "[]", "(永久)"},
      {{{"SADD", "set", "only&one"}}, "set", "set", "[\n  \"only\\u0026one\"\n]", "(永久)"},
      {{{"ZADD", "z", "90", "Alice"}, {"ZADD", "z", "85", "Bob"}, {"ZADD", "z", "95", "Carol"}}, "z", "zset",
       "[\n  \"Bob\",\n  \"Alice\",\n  \"Carol\"\n]", "(永久)"},
      {{{"ZADD", "zempty", "1", "m"}, {"ZREM", "zempty", "m"}}, "zempty", "zset", "[]", "(永久)"},
      {{{"SET", "ttl", "v"}, {"PEXPIRE", "ttl", "90900"}}, "ttl", "string", "v", "90s"},
  };
  for (const auto& c : cases) {
    // No setup command may answer with an error reply, whose first byte is '-'.
    for (const auto& words : c.setup) ASSERT_NE(client.Call(words).front(), '-') << c.key;
  }
  const std::string id = console.Login();
  for (const auto& c : cases) {
    // The key is URL-encoded so that keys with special characters reach their own page.
    const std::string page = console.Page("/key?key=" + httplib::detail::encode_query_param(c.key), id);
    // Values are escaped twice in effect: JSON escaping for aggregates, then HTML escaping by the
    // page.
    ExpectContains(page,
                   {"<title>" + Escaped(c.key) + " - Quorvel</title>", "href=\"/keys\">← 返回键列表</a>",
                    "<div class=\"key-name\">" + Escaped(c.key) + "</div>",
                    "<span class=\"badge\">" + c.type + "</span><span>TTL: " + c.ttl + "</span>", "<h2>值</h2>",
                    "<pre class=\"value-box\">\n" + Escaped(c.value) + "</pre>"},
                   c.key);
  }

  ASSERT_EQ(client.Call({"SELECT", "3"}), "+OK\r\n");
  ASSERT_EQ(client.Call({"SET", "elsewhere", "v"}), "+OK\r\n");
  // A missing or empty key parameter, a key that does not exist, and a key that exists only in db
  // 3 all go back to /keys.
  for (const std::string path : {"/key", "/key?key=", "/key?other=s", "/key?key=missing", "/key?key=elsewhere"}) {
    ExpectRedirect(console.Send("GET", path, id), "/keys", path);
  }
}

TEST(Console, ActionsChangeDatabaseZeroAndAnswerWithRedirects) {
  Console console;
  Client client(console.server.port());
  const std::string id = console.Login();
  // Every accepted action redirects to /operations, whatever it did.
  auto post = [&](const std::string& path, const std::vector<std::pair<std::string, std::string>>& form) {
    ExpectRedirect(console.Send("POST", path, id, Form(form)), "/operations", path);
  };

  post("/api/set-string", {{"key", "k"}, {"value", "v & <w>"}});
  // The value is stored byte for byte, 7 bytes including the space, '&' and angle brackets.
  EXPECT_EQ(client.Call({"GET", "k"}), "$7\r\nv & <w>\r\n");
  const std::string page = console.Page("/key?key=k", id);
  EXPECT_NE(page.find("<span class=\"badge\">string</span><span>TTL: (永久)</span>"), std::string::npos);
  // On the detail page the same value is HTML-escaped.
  EXPECT_NE(page.find("\nv &amp; &lt;w&gt;</pre>"), std::string::npos);

  post("/api/set-string", {{"key", "k"}, {"value", ""}});
  // An empty value is allowed and stored as an empty string.
  EXPECT_EQ(client.Call({"GET", "k"}), "$0\r\n\r\n");
  ASSERT_EQ(client.Call({"RPUSH", "list", "a"}), ":1\r\n");
  ASSERT_EQ(client.Call({"SET", "expiring", "a", "EX", "100"}), "+OK\r\n");
  // Setting a string replaces a key of another type and drops any TTL, which TYPE and TTL -1
  // confirm below.
  post("/api/set-string", {{"key", "list"}, {"value", "now a string"}});
  post("/api/set-string", {{"key", "expiring"}, {"value", "b"}});
  EXPECT_EQ(client.Call({"TYPE", "list"}), "+string\r\n");
  EXPECT_EQ(client.Call({"TTL", "expiring"}), ":-1\r\n");
  // An empty or absent key is ignored, leaving k, list and expiring: 3 keys.
  post("/api/set-string", {{"key", ""}, {"value", "x"}});
  post("/api/set-string", {{"value", "x"}});
  EXPECT_EQ(client.Call({"DBSIZE"}), ":3\r\n");

  // Deleting a missing key or an empty key is a silent no-op, so only k goes.
  post("/api/delete-key", {{"key", "k"}});
  post("/api/delete-key", {{"key", "never-there"}});
  post("/api/delete-key", {{"key", ""}});
  EXPECT_EQ(client.Call({"EXISTS", "k"}), ":0\r\n");
  EXPECT_EQ(client.Call({"DBSIZE"}), ":2\r\n");

  // Any other method: an empty 200 and nothing changed.
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    for (const std::string path : {"/api/set-string", "/api/delete-key", "/api/insert-examples"}) {
      auto res = console.Send(method, path + "?key=list&value=q", id, Form({{"key", "list"}, {"value", "q"}}));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << method << path;
      EXPECT_EQ(res->body, "") << method << path;
    }
  }
  // list still holds the value from the earlier POST, so none of those requests wrote.
  EXPECT_EQ(client.Call({"GET", "list"}), "$12\r\nnow a string\r\n");
  EXPECT_EQ(client.Call({"DBSIZE"}), ":2\r\n");
}

TEST(Console, ExampleDataIsRebuiltFromScratch) {
  Console console;
  Client client(console.server.port());
  const std::string id = console.Login();
  // After the first insert, the test changes each example key in a different way. The second
  // insert must restore all five exactly.
  ExpectRedirect(console.Send("POST", "/api/insert-examples", id), "/operations", "insert");
  ASSERT_EQ(client.Call({"RPUSH", "example:list", "extra"}), ":1\r\n");
  ASSERT_EQ(client.Call({"EXPIRE", "example:string", "100"}), ":1\r\n");
  ASSERT_EQ(client.Call({"DEL", "example:set"}), ":1\r\n");
  ASSERT_EQ(client.Call({"SET", "example:zset", "not a zset"}), "+OK\r\n");
  ExpectRedirect(console.Send("POST", "/api/insert-examples", id), "/operations", "insert again");

  // The string is written again and its TTL is gone, -1 meaning no expiry.
  EXPECT_EQ(client.Call({"GET", "example:string"}), "$14\r\nHello Quorvel!\r\n");
  EXPECT_EQ(client.Call({"TTL", "example:string"}), ":-1\r\n");
  EXPECT_EQ(client.Call({"HGET", "example:hash", "age"}), "$2\r\n30\r\n");
  EXPECT_EQ(client.Call({"HLEN", "example:hash"}), ":3\r\n");
  // The list holds exactly the three examples: the extra element pushed earlier is gone.
  EXPECT_EQ(client.Call({"LRANGE", "example:list", "0", "-1"}),
            "*3\r\n$5\r\napple\r\n$6\r\nbanana\r\n$6\r\norange\r\n");
  EXPECT_EQ(client.Call({"SCARD", "example:set"}), ":3\r\n");
  EXPECT_EQ(client.Call({"SISMEMBER", "example:set", "cache"}), ":1\r\n");
  // The zset that was overwritten with a string is a zset again, in score order.
  EXPECT_EQ(client.Call({"ZRANGE", "example:zset", "0", "-1", "WITHSCORES"}),
            "*6\r\n$3\r\nBob\r\n$2\r\n85\r\n$5\r\nAlice\r\n$2\r\n90\r\n$5\r\nCarol\r\n$2\r\n95\r\n");
  EXPECT_EQ(client.Call({"DBSIZE"}), ":5\r\n");
  EXPECT_NE(console.Page("/", id).find("键数量</div><div class=\"value\">5<"), std::string::npos);
}

TEST(Console, StatsApiFollowsTheCommandPort) {
  Console console;
  const std::string id = console.Login();
  auto first = console.Send("GET", "/api/stats", id);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");
  // An empty server reports exactly these four members, in this order.
  EXPECT_EQ(first->body, "{\"CommandCount\":{},\"MemoryUsed\":0,\"HitCount\":0,\"MissCount\":0}\n");

  Client client(console.server.port());
  ASSERT_EQ(client.Call({"SET", "a", "12345"}), "+OK\r\n");
  ASSERT_EQ(client.Call({"GET", "a"}), "$5\r\n12345\r\n");
  ASSERT_EQ(client.Call({"GET", "b"}), "$-1\r\n");
  // An unknown command still counts, under its upper-cased name.
  ASSERT_EQ(client.Call({"<script>"}).front(), '-');
  // Console traffic is not counted.
  console.Page("/", id);
  console.Page("/key?key=a", id);
  ExpectRedirect(console.Send("POST", "/api/set-string", id, Form({{"key", "c"}, {"value", "x"}})), "/operations", "set");

  auto stats = console.Send("GET", "/api/stats", id);
  const auto json = nlohmann::ordered_json::parse(stats->body);
  std::vector<std::string> members;
  for (const auto& [name, value] : json.items()) members.push_back(name);
  // ordered_json keeps the body's member order, so this checks the order as well as the names.
  EXPECT_EQ(members, (std::vector<std::string>{"CommandCount", "MemoryUsed", "HitCount", "MissCount"}));
  // Only the command-port SET counts. GET counts 2: one hit and one miss.
  EXPECT_EQ(json["CommandCount"]["SET"], 1);
  EXPECT_EQ(json["CommandCount"]["GET"], 2);
  // 5 bytes for "12345" plus 1 byte for the console's "x" make 6. Console writes count toward
  // memory even though they are not counted as commands.
  EXPECT_EQ(json["MemoryUsed"], 6);  // "12345" and the console's "x"
  EXPECT_EQ(json["HitCount"], 1);
  EXPECT_EQ(json["MissCount"], 1);
  EXPECT_NE(stats->body.find("\"\\u003cSCRIPT\\u003e\":1"), std::string::npos) << stats->body;
  EXPECT_TRUE(stats->body.ends_with("}\n"));
}

// A raw HTTP exchange: sends the bytes (ignoring a peer that stops reading)
// and returns whatever comes back before the peer closes.
std::string RawExchange(int port, const std::string& head, size_t bodyBytes = 0) {
  // Uses a raw socket so the test can send headers and bodies that the HTTP client would not send.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect returns text that does not start with "HTTP/1.1", so the caller's checks
  // fail.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  // The 20-second send and receive timeouts keep a server that neither reads nor closes from
  // hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out = head + std::string(bodyBytes, 'x');
  for (std::string_view rest = out; !rest.empty();) {
    // MSG_NOSIGNAL keeps a write after the server has closed from raising SIGPIPE. Any error or
    // zero count ends sending and moves on to reading the reply.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buf[4096];
  // Reads until the peer closes, the timeout fires or an error occurs.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

TEST(Console, RequestSizesAreBoundedAndTheProcessGoesOn) {
  ::signal(SIGPIPE, SIG_IGN);  // the HTTP client writes on after the server closes
  Console console;
  // Every raw exchange goes to the console port, not the command port.
  const int port = console.server.webPort();
  // A 10 MB form is refused as soon as its length is announced.
  EXPECT_TRUE(RawExchange(port,
                          "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 10485760\r\n\r\n",
                          1000)
                  .starts_with("HTTP/1.1 413 "));
  // A body with a content encoding is refused with 415.
  EXPECT_TRUE(RawExchange(port, "POST /login HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n", 4)
                  .starts_with("HTTP/1.1 415 "));
  // Headers past the bound end the connection, one long line or many short ones.
  EXPECT_TRUE(RawExchange(port, "GET /login HTTP/1.1\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n")
                  .starts_with("HTTP/1.1 400 "));
  // 20000 short headers exceed the bound in total even though each line is small.
  std::string many = "GET /login HTTP/1.1\r\n";
  for (int i = 0; i < 20000; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  EXPECT_TRUE(RawExchange(port, many + "\r\n").starts_with("HTTP/1.1 400 "));
  // A chunked body is bounded too.
  std::string chunked = "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk size of hex 10000 is 65536 bytes. 40 such chunks are 2,621,440 bytes, and the answer
  // is 400.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  for (int i = 0; i < 40; ++i) chunked += chunk;
  EXPECT_TRUE(RawExchange(port, chunked).starts_with("HTTP/1.1 400 "));

  // A client that sends all 10 MB at once gets an error status or a closed
  // connection, whichever reaches it first.
  auto whole = console.http.Post("/login", std::string(10 << 20, 'a'), kFormType.c_str());
  // Either outcome counts as a pass, since the server may close before the client has written the
  // whole body.
  EXPECT_TRUE(!whole || whole->status == 413);

  // After all the oversized requests, both the console and the command port still answer.
  EXPECT_EQ(console.Send("GET", "/login")->status, 200);
  Client client(console.server.port());
  EXPECT_EQ(client.Call({"PING"}), "+PONG\r\n");
}

// Binds port 0 so the kernel picks a free port, then keeps the socket listening so the console
// cannot bind it.
TEST(Console, TakenConsolePortLeavesTheCommandPortServing) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  ServerProcess server("[server]\nhost = 127.0.0.1\nport = {port}\npassword = " + std::string(kTestPassword) +
                       "\n[web]\nhost = 127.0.0.1\nport = " + port + "\n");
  // The announce line comes before the bind error, and the start still goes on to set up the
  // shutdown handler.
  EXPECT_NE(server.Output().find("🌐 Starting web server in background...\n"
                                 "Web management interface started on http://127.0.0.1:" + port + "\n"
                                 "❌ Web server error: listen tcp 127.0.0.1:" + port + ": Address already in use\n"
                                 "🔌 Setting up shutdown handler...\n"),
            std::string::npos)
      << server.Output();
  // A failed console bind leaves the command port working.
  Client client(server.port());
  EXPECT_EQ(client.Call({"SET", "k", "v"}), "+OK\r\n");
  EXPECT_EQ(client.Call({"GET", "k"}), "$1\r\nv\r\n");
  server.Signal(SIGTERM);
  // The process still exits with 0 on SIGTERM despite the console's error.
  EXPECT_EQ(server.WaitExit(), 0);
  ::close(taken);
}

}  // namespace
}  // namespace quorvel::testing
