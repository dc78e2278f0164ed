// The console against guessing, slow clients and cross-site requests, on the
// real binary. Two client addresses on loopback, 127.0.0.1 and 127.0.0.2,
// stand for a misbehaving client and everybody else.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "server_process.h"

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kGoodLogin = "username=admin&password=tulip590";
const std::string kBadLogin = "username=admin&password=wrong";
const std::string kFailurePage = "Invalid username or password";

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A connection to the console from the given loopback address; -1 when it fails.
int ConnectFrom(const char* from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request on a fresh connection from that address; the whole answer.
std::string Exchange(const char* from, int port, const std::string& method, const std::string& path,
                     const std::string& body = "", const std::string& cookie = "") {
  const int fd = ConnectFrom(from, port);
  if (fd < 0) return "connect failed";
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  request += "\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

std::string BodyOf(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// "session_id=<id>" from a login's answer, or "".
std::string SessionCookieOf(const std::string& reply) {
  const std::string prefix = "Set-Cookie: session_id=";
  const size_t at = reply.find(prefix);
  return at == std::string::npos ? "" : reply.substr(at + 12, std::string("session_id=").size() + 32);
}

TEST(ConsoleGuard, GuessingPastTheBudgetIsSlowForThatAddressOnly) {
  ServerProcess server;
  const int port = server.webPort();
  const std::string failurePage = Exchange("127.0.0.1", port, "POST", "/login", kBadLogin);
  ASSERT_NE(failurePage.find(kFailurePage), std::string::npos) << failurePage;

  // Within the budget: no delay.
  const auto start = Clock::now();
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(BodyOf(Exchange("127.0.0.1", port, "POST", "/login", kBadLogin)), BodyOf(failurePage));
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(server.Output().find("failed console login attempts"), std::string::npos);

  // Eight parallel guessers from the spent address: answered one after
  // another, the same page, while another address is served at once.
  const auto guessing = Clock::now();
  std::vector<std::future<std::string>> guesses;
  for (int i = 0; i < 8; ++i) {
    guesses.push_back(
        std::async(std::launch::async, [&] { return Exchange("127.0.0.1", port, "POST", "/login", kBadLogin); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto other = Clock::now();
  const std::string login = Exchange("127.0.0.2", port, "POST", "/login", kGoodLogin);
  const std::string cookie = SessionCookieOf(login);
  ASSERT_FALSE(cookie.empty()) << login;
  EXPECT_NE(Exchange("127.0.0.2", port, "GET", "/", "", cookie).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(Exchange("127.0.0.2", port, "POST", "/login", kBadLogin).starts_with("HTTP/1.1 200 OK"));
  // Pages other than the login's answer are not slowed for the guesser either.
  EXPECT_TRUE(Exchange("127.0.0.1", port, "GET", "/", "", cookie).starts_with("HTTP/1.1 200 OK"));
  EXPECT_LT(SecondsSince(other), 1.0);

  for (auto& guess : guesses) EXPECT_EQ(BodyOf(guess.get()), BodyOf(failurePage));
  // 62 + 125 + 250 + 500 + 4 * 1000 ms at the least: about 2 guesses a
  // second while the delay grows, one a second after.
  EXPECT_GE(SecondsSince(guessing), 3.9);

  // The right password from the spent address still logs in, after the delay.
  const auto late = Clock::now();
  EXPECT_FALSE(SessionCookieOf(Exchange("127.0.0.1", port, "POST", "/login", kGoodLogin)).empty());
  EXPECT_GE(SecondsSince(late), 0.9);

  EXPECT_NE(server.Output().find("Warning: 11 failed console login attempts from 127.0.0.1\n"), std::string::npos)
      << server.Output();
  EXPECT_EQ(server.Output().find("attempts from 127.0.0.2"), std::string::npos);
}

TEST(ConsoleGuard, SlowClientsHoldNoWorkersAndAreCappedPerAddress) {
  ServerProcess server;
  const int port = server.webPort();
  // 50 connections from one address: 16 trickle their headers a byte a
  // second, 16 send their headers at once and trickle the body, and 18 more
  // trickle headers past the per-address cap.
  const std::string slowHeaders = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
  const std::string slowBody =
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\n" +
      std::string(100, 'a');
  const size_t bodyStart = slowBody.size() - 100;
  struct Slow {
    int fd;
    bool body;             // trickling the body
    size_t sent;           // bytes of its request sent
    double openedAt;       // seconds after the start, when its bytes began to go out
    double closedAt = -1;  // seconds after the start; -1 while open
  };
  std::vector<Slow> slow;
  const auto start = Clock::now();
  for (int i = 0; i < 50; ++i) {
    const int fd = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const bool body = i >= 16 && i < 32;
    const size_t first = body ? bodyStart : 1;
    ::send(fd, (body ? slowBody : slowHeaders).data(), first, MSG_NOSIGNAL);
    slow.push_back({fd, body, first, SecondsSince(start)});
  }
  // Trickles on until every connection is closed or 16 s have passed; an
  // answer (400 for a body cut off) is read and ignored.
  std::thread trickle([&] {
    auto lastByte = Clock::now();
    for (bool open = true; open && SecondsSince(start) < 16.0;) {
      open = false;
      for (auto& s : slow) {
        if (s.closedAt >= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          s.closedAt = SecondsSince(start);
        } else {
          open = true;
        }
      }
      if (SecondsSince(lastByte) >= 1.0) {
        lastByte = Clock::now();
        for (auto& s : slow) {
          const std::string& request = s.body ? slowBody : slowHeaders;
          if (s.closedAt < 0 && s.sent < request.size()) ::send(s.fd, request.data() + s.sent++, 1, MSG_NOSIGNAL);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto other = Clock::now();
  const std::string cookie = SessionCookieOf(Exchange("127.0.0.2", port, "POST", "/login", kGoodLogin));
  EXPECT_FALSE(cookie.empty());
  EXPECT_NE(Exchange("127.0.0.2", port, "GET", "/", "", cookie).find("<title>Quorvel 管理面板</title>"),
            std::string::npos);
  EXPECT_LT(SecondsSince(other), 1.0);

  trickle.join();
  size_t capped = 0, headersCut = 0, bodiesCut = 0;
  for (const auto& s : slow) {
    const double lasted = s.closedAt - s.openedAt;
    if (s.closedAt >= 0 && lasted < 1.5) ++capped;
    if (lasted >= 9.0 && lasted < 12.0) ++(s.body ? bodiesCut : headersCut);
    ::close(s.fd);
  }
  EXPECT_EQ(capped, 18u);      // past 32 per address, closed at once
  EXPECT_EQ(headersCut, 16u);  // 10 s after their first byte
  // Half the workers serve one address at most; the others wait their turn
  // (the next four would be cut at 20 s).
  EXPECT_EQ(bodiesCut, 4u);
}

TEST(ConsoleGuard, PostsFromAnotherOriginAreRefused) {
  ServerProcess server;
  const std::string own = "127.0.0.1:" + std::to_string(server.webPort());
  const std::string otherPort = "127.0.0.1:" + std::to_string(server.webPort() + 1);
  httplib::Client http("127.0.0.1", server.webPort());
  auto login = http.Post("/login", kGoodLogin, "application/x-www-form-urlencoded");
  ASSERT_TRUE(login && login->status == 302);
  const std::string cookie = login->get_header_value("Set-Cookie").substr(0, std::string("session_id=").size() + 32);

  const struct {
    std::string origin, referer;
    int status;
  } cases[] = {
      {"", "", 302},  // scripts and tools send neither
      {"http://" + own, "", 302},
      {"HTTP://" + own, "", 302},
      {"https://" + own, "", 302},  // through a TLS proxy
      {"", "http://" + own + "/operations", 302},
      {"", "http://" + own, 302},
      {"http://" + otherPort, "", 403},
      {"http://localhost:" + std::to_string(server.webPort()), "", 403},
      {"http://evil.example", "http://" + own + "/operations", 403},  // the Origin decides
      {"null", "", 403},
      {"http://" + own + "/", "", 403},
      {"ftp://" + own, "", 403},
      {"", "http://" + otherPort + "/operations", 403},
      {"", "http://" + own + ".evil.example/", 403},
      {"", "http://admin@" + own + "/", 403},
  };
  Client client(server.port());
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "k" + std::to_string(n++);
    httplib::Headers headers = {{"Cookie", cookie}};
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    if (!c.referer.empty()) headers.emplace("Referer", c.referer);
    auto res = http.Post("/api/set-string", headers, "key=" + key + "&value=v", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.origin << " | " << c.referer;
    EXPECT_EQ(client.Call({"EXISTS", key}), c.status == 302 ? ":1\r\n" : ":0\r\n") << c.origin << " | " << c.referer;
  }

  // Every action that changes something, and the session's own, refuse it too.
  const httplib::Headers foreign = {{"Cookie", cookie}, {"Origin", "http://" + otherPort}};
  for (const std::string path : {"/api/delete-key", "/api/insert-examples", "/logout", "/login"}) {
    auto res = http.Post(path, foreign, "key=k0&" + kGoodLogin, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << path;
  }
  EXPECT_EQ(client.Call({"EXISTS", "k0"}), ":1\r\n");
  EXPECT_EQ(client.Call({"EXISTS", "example:string"}), ":0\r\n");
  auto page = http.Get("/operations", foreign);  // reading is not refused
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

}  // namespace
}  // namespace quorvel::testing
