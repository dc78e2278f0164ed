// What one client can make the server hold, and what it cannot make it do:
// memory per connection, the limits on requests and replies, error texts
// that stay on one line, and the process's response to signals and to
// running out of descriptors.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "reply_table.h"
#include "server_process.h"

namespace quorvel::testing {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Bytes of every value, CR and LF among them.
std::string Payload(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 256);
  for (size_t i = 0; i + 1 < size; i += 4099) s.replace(i, 2, "\r\n");
  return s;
}

// Sanitizer runtimes hold freed memory in quarantine and reserve more address
// space than the caps allow: memory figures mean something only without them.
#ifndef QUORVEL_SANITIZED

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM).
size_t ProcStatusBytes(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

size_t Rss(const ServerProcess& server) { return ProcStatusBytes(server.pid(), "VmRSS"); }

TEST(ConnectionMemory, ManyArgumentRequestLeavesNothingBehind) {
  ServerProcess server(ServerProcess::DefaultConfig(), true, 512 * kMiB);
  Client client(server.port());
  ASSERT_EQ(client.Call({"PING"}), "+PONG\r\n");
  std::this_thread::sleep_for(200ms);
  const size_t idle = Rss(server);
  std::string request = "*1048576\r\n$3\r\nDEL\r\n";
  for (int i = 0; i < 1048575; ++i) request += "$1\r\na\r\n";
  client.Send(request);
  ASSERT_EQ(client.ReadReply(), ":0\r\n");
  std::this_thread::sleep_for(200ms);
  // The request needed about 40 MiB while it ran; the open connection keeps none of it.
  EXPECT_LT(Rss(server), idle + 8 * kMiB);
  EXPECT_EQ(client.Call({"PING"}), "+PONG\r\n");
}

TEST(ConnectionMemory, ClientThatDoesNotReadIsNotBufferedFor) {
  ServerProcess server(ServerProcess::DefaultConfig(), true, 512 * kMiB);
  const std::string value = Payload(8 * kMiB, 1);
  Client writer(server.port());
  ASSERT_EQ(writer.Call({"SET", "big", value}), "+OK\r\n");
  ASSERT_EQ(writer.Call({"SET", "small", "v"}), "+OK\r\n");
  std::this_thread::sleep_for(200ms);
  const size_t idle = Rss(server);

  constexpr int kGets = 30;  // 240 MiB of replies
  Client greedy(server.port());
  std::string gets;
  for (int i = 0; i < kGets; ++i) gets += BulkArray({"GET", "big"});
  greedy.Send(gets);
  size_t peak = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    peak = std::max(peak, Rss(server));
  }
  // About one reply waits in the server; the rest are not built until the client reads.
  EXPECT_LT(peak, idle + 32 * kMiB);
  Client other(server.port());
  EXPECT_EQ(other.Call({"GET", "small"}), "$1\r\nv\r\n");

  const std::string expected = Bulk(value);
  for (int i = 0; i < kGets; ++i) ASSERT_EQ(greedy.ReadReply(), expected) << "reply " << i;
  EXPECT_EQ(greedy.Call({"PING"}), "+PONG\r\n");
}

TEST(ConnectionMemory, OversizedReplyEndsOnlyItsConnection) {
  ServerProcess server(ServerProcess::DefaultConfig(), true, 256 * kMiB);
  Client client(server.port());
  Client bystander(server.port());
  ASSERT_EQ(client.Call({"SET", "big", std::string(kMiB, 'x')}), "+OK\r\n");
  std::vector<std::string> mget{"MGET"};
  mget.resize(1001, "big");  // 1,000 MiB of reply
  client.Send(BulkArray({"PING"}) + BulkArray(mget));
  EXPECT_EQ(client.ReadReply(), "+PONG\r\n");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(server.WaitForOutput("Reply error: MGET reply for 127.0.0.1:"));
  EXPECT_TRUE(server.WaitForOutput(" over the limit of 536870912 bytes\n"));
  EXPECT_EQ(server.Output().find("Panic recovered"), std::string::npos);
  EXPECT_EQ(bystander.Call({"STRLEN", "big"}), ":1048576\r\n");
}

TEST(ConnectionMemory, LargeSetCostsAboutItsSize) {
  ServerProcess server;
  Client client(server.port());
  ASSERT_EQ(client.Call({"PING"}), "+PONG\r\n");
  std::this_thread::sleep_for(200ms);
  const size_t idle = Rss(server);
  const size_t size = 64 * kMiB;
  client.Send("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$" + std::to_string(size) + "\r\n");
  const std::string chunk(kMiB, 'v');
  for (size_t sent = 0; sent < size; sent += chunk.size()) client.Send(chunk);
  client.Send("\r\n");
  ASSERT_EQ(client.ReadReply(), "+OK\r\n");
  EXPECT_LE(ProcStatusBytes(server.pid(), "VmHWM"), idle + size + size / 4);
  EXPECT_EQ(client.Call({"STRLEN", "k"}), ":67108864\r\n");
}

#endif  // QUORVEL_SANITIZED

TEST(ConnectionLimits, LargeArgumentsArriveWhole) {
  ServerProcess server;
  Client client(server.port());
  const std::string big = Payload(kMiB + 3, 2);
  const std::string medium = Payload(300 * 1024, 3);

  // Arguments after a large one, and requests after it in the same write.
  client.Send(BulkArray({"SET", "big", big, "EX", "100"}) + BulkArray({"GET", "big"}) + BulkArray({"TTL", "big"}));
  EXPECT_EQ(client.ReadReply(), "+OK\r\n");
  EXPECT_EQ(client.ReadReply(), Bulk(big));
  const std::string ttl = client.ReadReply();
  EXPECT_TRUE(ttl == ":100\r\n" || ttl == ":99\r\n") << ttl;

  // Dribbled in small writes.
  const std::string set = BulkArray({"SET", "medium", medium});
  for (size_t pos = 0; pos < set.size(); pos += 1000) {
    client.Send(std::string_view(set).substr(pos, 1000));
    if (pos % (64 * 1024) < 1000) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(client.ReadReply(), "+OK\r\n");

  ExpectReplies(client, {
                            {{"MSET", "a", medium, "b", "small"}, "+OK\r\n"},
                            {{"MGET", "medium", "a", "b"}, "*3\r\n" + Bulk(medium) + Bulk(medium) + "$5\r\nsmall\r\n"},
                            {{"APPEND", "fresh", medium}, ":307200\r\n"},
                            {{"APPEND", "fresh", "!"}, ":307201\r\n"},
                            {{"HSET", "h", "f", medium}, ":1\r\n"},
                            {{"HGET", "h", "f"}, Bulk(medium)},
                        });

  // A large payload ended by a lone LF, and one inside a nested array (no argument).
  client.Send("*2\r\n$4\r\nECHO\r\n" + std::string("$") + std::to_string(medium.size()) + "\r\n" + medium + "\n" +
              "*2\r\n$4\r\nECHO\r\n*1\r\n" + Bulk(medium) + BulkArray({"PING"}));
  EXPECT_EQ(client.ReadReply(), Bulk(medium));
  EXPECT_EQ(client.ReadReply(), "$0\r\n\r\n");
  EXPECT_EQ(client.ReadReply(), "+PONG\r\n");

  // Leaving in the middle of a large payload is reported.
  {
    Client quitter(server.port());
    quitter.Send("*2\r\n$4\r\nECHO\r\n$1000000\r\n" + std::string(200000, 'q'));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(server.WaitForOutput("Parse error: unexpected EOF"));
  EXPECT_EQ(client.Call({"STRLEN", "big"}), ":1048579\r\n");
}

// Requests that arrive while the server waits for a client to read its
// replies are still served once it does.
TEST(ConnectionLimits, RequestsSentDuringBackpressureAreServed) {
  ServerProcess server;
  Client client(server.port());
  const std::string value(40 * 1024, 'r');
  ASSERT_EQ(client.Call({"SET", "v", value}), "+OK\r\n");
  constexpr int kGets = 1001;  // 40 MiB of replies, more than the socket buffers hold
  std::string gets;
  for (int i = 0; i < kGets; ++i) gets += BulkArray({"GET", "v"});
  client.Send(gets);
  std::this_thread::sleep_for(300ms);
  client.Send(BulkArray({"PING"}));
  std::this_thread::sleep_for(300ms);
  const std::string expected = Bulk(value);
  for (int i = 0; i < kGets; ++i) ASSERT_EQ(client.ReadReply(), expected) << "reply " << i;
  EXPECT_EQ(client.ReadReply(), "+PONG\r\n");
}

TEST(ConnectionLimits, RequestsBeforeAuthenticationAreSmall) {
  ServerProcess server;
  // Sixteen elements of 1,100 bytes: every other limit before AUTH allows it.
  std::vector<std::string> spread{"AUTH"};
  spread.resize(16, std::string(1100, 'p'));
  {
    Client offender(server.port(), /*authenticate=*/false);
    offender.Send(BulkArray(spread));
    EXPECT_TRUE(offender.WaitClosed());
    EXPECT_TRUE(server.WaitForOutput("Parse error: request over the limit of 16384 bytes\n"));
  }
  // A request of exactly 16 KiB is served, and after AUTH the limit is gone.
  Client client(server.port(), /*authenticate=*/false);
  const std::string password(16360, 'w');
  ASSERT_EQ(BulkArray({"AUTH", password}).size(), 16384u);
  EXPECT_EQ(client.Call({"AUTH", password}), "-ERR invalid password\r\n");
  EXPECT_EQ(client.Call({"AUTH", std::string(kTestPassword)}), "+OK\r\n");
  EXPECT_EQ(client.Call(spread), "-ERR wrong number of arguments for 'AUTH' command\r\n");
}

TEST(ConnectionLimits, ErrorTextsStayOneLine) {
  ServerProcess server;
  Client client(server.port());
  std::string accented = "a";
  for (int i = 0; i < 100; ++i) accented += "é";
  std::string cut = "A";  // 127 bytes: the 64th "É" would pass 128
  for (int i = 0; i < 63; ++i) cut += "É";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"foo\r\n+OK", "-ERR unknown command 'FOO\\x0d\\x0a+OK'\r\n"},
      {"x\ny\rz", "-ERR unknown command 'X\\x0aY\\x0dZ'\r\n"},
      {"\x1b]0;owned\x07\x1b[2J", "-ERR unknown command '\\x1b]0;OWNED\\x07\\x1b[2J'\r\n"},
      {std::string("a\0b\x7f", 4), "-ERR unknown command 'A\\x00B\\x7f'\r\n"},
      {std::string(300, 'n'), "-ERR unknown command '" + std::string(128, 'N') + "'\r\n"},
      {accented, "-ERR unknown command '" + cut + "'\r\n"},
      {"nosuch", "-ERR unknown command 'NOSUCH'\r\n"},
  };
  for (const auto& [name, reply] : cases) {
    EXPECT_EQ(client.Call({name}), reply) << name;
    EXPECT_EQ(client.Call({"GET", "missing"}), "$-1\r\n") << "after " << name;
  }
  // Console lines quoting client bytes stay lines too, and say nothing to the terminal.
  for (const auto& [bytes, line] : std::vector<std::pair<std::string, std::string>>{
           {"*1\r\n$1\r2\r\n", "Parse error: invalid number \"1\\x0d2\"\n"},
           {"*\x1b[2J\r\n", "Parse error: invalid number \"\\x1b[2J\"\n"},
           {"\x1b", "Parse error: unknown type: \\x1b\n"},
       }) {
    Client offender(server.port());
    offender.Send(bytes);
    EXPECT_TRUE(offender.WaitClosed());
    EXPECT_TRUE(server.WaitForOutput(line)) << line;
  }
  EXPECT_EQ(Count(server.Output(), "\x1b"), 0u);
}

// A hang-up is a stop like any other: the save at stop runs, and what was
// written before it is there after a restart. The client stays connected
// through the stop, so its line is certain (a client that had just hung up
// may or may not have been seen to go when the signal comes).
TEST(ProcessSignals, HangUpStopsInOrderAndSaves) {
  ServerProcess server;
  Client writer(server.port());
  ASSERT_EQ(writer.Call({"SET", "kept", "across the hang-up"}), "+OK\r\n");
  server.Signal(SIGHUP);
  ASSERT_EQ(server.WaitExit(), 0);
  const std::string_view saved = kStopLinesAfterSave.substr(0, kStopLinesAfterSave.rfind("Quorvel server stopped"));
  EXPECT_TRUE(OneClosedConnectionAfter(server.Output(), saved, server.port())) << server.Output();
  server.Restart();
  Client client(server.port());
  EXPECT_EQ(client.Call({"GET", "kept"}), Bulk("across the hang-up"));
}

// Sanitizer runtimes need free descriptors of their own for some checks: out
// of descriptors, they stop the process.
#ifndef QUORVEL_SANITIZED
// A connection that completes the handshake and then only holds its socket.
int RawConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server inherits a low descriptor limit; the test keeps its own.
std::unique_ptr<ServerProcess> StartWithDescriptorLimit(rlim_t soft) {
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) throw std::runtime_error("getrlimit failed");
  const rlimit low{soft, saved.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit failed");
  std::unique_ptr<ServerProcess> server;
  try {
    server = std::make_unique<ServerProcess>();
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return server;
}

// Lines of connections closed at once to keep the descriptor reserve.
size_t ReserveLines(const std::string& out) {
  static const std::regex line("Accept error: too many open files \\([0-9]+ in use, keeping 32 for saves\\)\n");
  return static_cast<size_t>(std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()));
}

TEST(Accept, NearTheDescriptorLimitPausesAndReportsOncePerSecond) {
  auto server = StartWithDescriptorLimit(64);
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    const int fd = RawConnect(server->port());
    if (fd >= 0) held.push_back(fd);
  }
  ASSERT_TRUE(server->WaitForOutput("Accept error: ")) << server->Output();
  std::this_thread::sleep_for(2500ms);
  const size_t lines = ReserveLines(server->Output());
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 4u);  // once a second over about three seconds

  // Once the server has seen those go and closed its ends, a new client is
  // served; one that arrives before then may still be turned away.
  for (int fd : held) ::close(fd);
  bool served = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       !served && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    try {
      Client client(server->port());
      served = client.Call({"PING"}) == "+PONG\r\n";
    } catch (const std::exception&) {
    }
  }
  EXPECT_TRUE(served) << server->Output();
}

// A flood of connections cannot take the descriptors a save needs: SAVE and
// the save at stop both write the snapshot.
TEST(Accept, ConnectionFloodLeavesDescriptorsForSaves) {
  auto server = StartWithDescriptorLimit(256);
  Client first(server->port());
  ASSERT_EQ(first.Call({"SET", "kept", "through the flood"}), "+OK\r\n");
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    const int fd = RawConnect(server->port());
    if (fd >= 0) held.push_back(fd);
  }
  ASSERT_TRUE(server->WaitForOutput("Accept error: ")) << server->Output();
  EXPECT_EQ(first.Call({"SAVE"}), "+OK\r\n");
  server->Signal(SIGTERM);
  ASSERT_EQ(server->WaitExit(), 0);
  const std::string out = server->Output();
  // Both saves, SAVE's and the stop's.
  EXPECT_EQ(Count(out, "RDB saved successfully at data/dump.rdb\n"), 2u) << out;
  EXPECT_GE(ReserveLines(out), 1u) << out;
  EXPECT_EQ(Count(out, "Too many open files"), 0u) << out;
  for (int fd : held) ::close(fd);

  server->Restart();
  Client client(server->port());
  EXPECT_EQ(client.Call({"GET", "kept"}), Bulk("through the flood"));
}
#endif

}  // namespace
}  // namespace quorvel::testing
