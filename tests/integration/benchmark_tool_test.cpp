// quorvel-benchmark against the real server: its CSV report, the keys its
// requests write, its exit status when the server refuses requests, and the
// cache-aside trace's report.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "reply_table.h"
#include "server_process.h"

namespace quorvel::testing {
namespace {

// Holds the tool's exit status, or -1 when popen failed or the tool did not exit normally,
// together with everything it wrote to standard output.
struct ToolRun {
  int status = -1;
  std::string out;
};

// args is appended to the shell command unquoted, so callers can add redirections such as 2>&1 or
// 2>/dev/null; QUORVEL_BENCHMARK_BINARY supplies the tool's path.
ToolRun RunTool(const ServerProcess& server, const std::string& args) {
  const std::string command = std::string(QUORVEL_BENCHMARK_BINARY) + " -p " + std::to_string(server.port()) + " " + args;
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  // Reads the pipe to end of file before pclose, so all output is kept and the tool never stalls
  // on a full pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.out.append(buf, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// std::getline stops at end of input without yielding an empty piece, so "a\nb\n" splits into two
// parts, while "a\n\nb" gives an empty middle part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

TEST(BenchmarkToolTest, CsvRowPerTestAndTheKeysItWrites) {
  ServerProcess server;
  const ToolRun run = RunTool(server, "-a testpass -t get,lrange_100,set -n 1000 -r 1000 -P 4 --csv");
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> lines = Split(run.out, '\n');
  // One header line and one row per requested test, three here.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], "test,requests,seconds,rps,p50_ms,p99_ms,p999_ms,max_ms");
  // The tests run in their fixed order, whatever the order asked.
  const char* names[] = {"\"SET\"", "\"GET\"", "\"LRANGE_100\""};
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<std::string> f = Split(lines[i + 1], ',');
    ASSERT_EQ(f.size(), 8u) << lines[i + 1];
    EXPECT_EQ(f[0], names[i]);
    EXPECT_EQ(f[1], "1000");
    const double seconds = std::stod(f[2]), rps = std::stod(f[3]);
    const double p50 = std::stod(f[4]), p99 = std::stod(f[5]), p999 = std::stod(f[6]), max = std::stod(f[7]);
    EXPECT_GT(seconds, 0) << lines[i + 1];
    // rps must equal requests over seconds within 1%: for example 1000 requests in 0.25 s gives
    // 4000, accepted within 40 either way.
    EXPECT_NEAR(rps, 1000 / seconds, rps * 0.01) << lines[i + 1];
    EXPECT_GT(p50, 0) << lines[i + 1];
    EXPECT_LE(p50, p99) << lines[i + 1];
    EXPECT_LE(p99, p999) << lines[i + 1];
    EXPECT_LE(p999, max) << lines[i + 1];
  }

  Client client(server.port());
  // SET wrote random keys key:NNNNNNNNNNNN below 1000; GET and LRANGE wrote
  // nothing but the list LRANGE reads.
  int64_t randomKeys = 0;
  // Twelve-digit zero-padded names below 1000: nine zeros followed by three digits.
  const std::regex key("key:000000000\\d{3}");
  // The raw reply is split on '\n', so array and bulk headers start with '*' or '$' and are
  // skipped, and each name line keeps a trailing '\r', which substr cuts off.
  for (const std::string& line : Split(client.Call({"KEYS", "*"}), '\n')) {
    if (line.starts_with("$") || line.starts_with("*")) continue;
    const std::string name = line.substr(0, line.size() - 1);
    if (name == "mylist") continue;
    EXPECT_TRUE(std::regex_match(name, key)) << name;
    ++randomKeys;
  }
  EXPECT_GT(randomKeys, 100) << "1000 random picks from 1000 keys";
  EXPECT_LE(randomKeys, 1000);
  // DBSIZE counts every random key plus mylist.
  EXPECT_EQ(IntegerOf(client.Call({"DBSIZE"})), randomKeys + 1);
  EXPECT_EQ(client.Call({"LLEN", "mylist"}), ":1000\r\n");
}

TEST(BenchmarkToolTest, SequenceNumbersCoverTheRunOnceAcrossThreads) {
  ServerProcess server;
  // Seven clients over three threads with pipelines of five share 1000 requests; each __seq__
  // becomes a distinct twelve-digit number, so exactly 1000 keys exist and both the first and the
  // last number are present.
  const ToolRun run = RunTool(server, "-a testpass -c 7 -P 5 --threads 3 -n 1000 -q SET s:__seq__ v");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.out.starts_with("SET: ")) << run.out;
  Client client(server.port());
  EXPECT_EQ(client.Call({"DBSIZE"}), ":1000\r\n");
  EXPECT_EQ(client.Call({"GET", "s:000000000000"}), "$1\r\nv\r\n");
  EXPECT_EQ(client.Call({"GET", "s:000000000999"}), "$1\r\nv\r\n");
}

TEST(BenchmarkToolTest, RefusedRequestsFailTheRun) {
  ServerProcess server;
  Client client(server.port());
  // mylist is made a string so that every push of the lpush test onto it is answered with
  // WRONGTYPE.
  ASSERT_EQ(client.Call({"SET", "mylist", "text"}), "+OK\r\n");
  // Status 1 when the server refuses requests (bad password, missing AUTH, WRONGTYPE); status 2
  // for an unknown test name or a request count of zero.
  const struct {
    std::string args;
    int status;
  } cases[] = {
      {"-a wrongpass -n 10 -t ping", 1},
      {"-n 10 -t ping", 1},                        // no AUTH
      {"-a testpass -n 10 -t lpush", 1},           // WRONGTYPE on every request
      {"-a testpass -n 10 -t nosuchtest", 2},
      {"-a testpass -n 0 -t ping", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(RunTool(server, c.args + " 2>/dev/null").status, c.status) << c.args;
}

// The value of a "name: value" line of a report, or "" without the line.
std::string Field(const std::string& out, const std::string& name) {
  // The name is matched after a newline and two-space indent, so text inside another line is not
  // taken; from then skips the newline, the indent, the name and ": ", e.g. at + 3 + 16 + 2 for
  // "value mismatches".
  const size_t at = out.find("\n  " + name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + 3 + name.size() + 2;
  // When the line is the last one with no newline, find returns npos and substr clamps to the rest
  // of the output.
  return out.substr(from, out.find('\n', from) - from);
}

TEST(BenchmarkToolTest, TraceAgainstAServerThatKeepsEverything) {
  ServerProcess server;
  // 2000 keys, 10000 requests, 100 new keys after every 900 requests and a popularity shift, as
  // the report lines checked below confirm.
  const ToolRun run = RunTool(server, "-a testpass --trace -r 2000 -n 10000 --scan 900:100 --shift");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.out.starts_with("====== TRACE ======\n  10000 requests completed in ")) << run.out;
  for (const char* line :
       {"\n  2000 keys, Zipf 0.99, values of 50 to 30720 bytes, seed 1\n",
        "\n  scans: 100 new keys after every 900 requests\n", "\n  popularity shifted at request 5000\n",
        "\n  1 connection, one request at a time each\n", "\n  value mismatches: 0\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
  // Nothing is evicted, so the server held every key the trace asked for and
  // missed each once: exactly what LRU with room for all of them does.
  Client client(server.port());
  const int64_t held = IntegerOf(client.Call({"DBSIZE"}));
  EXPECT_GT(held, 1000 + 500) << "the scans' 1000 keys and more than a quarter of the 2000";
  EXPECT_EQ(Field(run.out, "keys held at the end (DBSIZE)"), std::to_string(held));
  const std::string miss = Field(run.out, "miss ratio after the warm-up (the first 10% of requests)");
  ASSERT_TRUE(std::regex_match(miss, std::regex("0\\.\\d{4}"))) << run.out;
  // The server evicted nothing, so its miss ratio must equal that of an exact LRU cache sized to
  // the keys it ended up holding, giving a ratio of exactly 1.000.
  EXPECT_EQ(Field(run.out, "exact LRU with " + std::to_string(held) + " keys, after the warm-up"),
            miss + " (server / LRU: 1.000)")
      << run.out;
  // Ten space-separated ratios, one per 1000 requests; with the shift at request 5000, the fifth
  // tenth is the last before it and the sixth the first after.
  const std::vector<std::string> tenths = Split(Field(run.out, "miss ratio per tenth"), ' ');
  ASSERT_EQ(tenths.size(), 10u) << run.out;
  EXPECT_GT(std::stod(tenths[0]), std::stod(tenths[4])) << "cold misses fade before the shift";
  EXPECT_GT(std::stod(tenths[5]), std::stod(tenths[4])) << "and come back with it";
  const std::string value = client.Call({"GET", "trace:000000000000"});
  // A trace value is the key's twelve-digit number, a colon and at least 37 lowercase letters,
  // inside a bulk string of any length.
  EXPECT_TRUE(std::regex_match(value, std::regex("\\$\\d+\\r\\n000000000000:[a-z]{37,}\\r\\n"))) << value;
}

TEST(BenchmarkToolTest, TraceCountsWrongValuesAndRefusesTestOptions) {
  ServerProcess server;
  Client client(server.port());
  // Key 0 is the most asked for: the trace finds this value on its first request.
  ASSERT_EQ(client.Call({"SET", "trace:000000000000", "wrong"}), "+OK\r\n");
  // 2>&1 brings the tool's error output into out, so the warning about existing keys and the
  // mismatch details can be checked.
  const ToolRun run = RunTool(server, "-a testpass --trace -r 500 -n 2000 -c 3 2>&1");
  // A single wrong value is enough to make the run exit with status 1.
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("already holds 1 keys"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n  3 connections, one request at a time each\n"), std::string::npos) << run.out;
  const std::string mismatches = Field(run.out, "value mismatches");
  EXPECT_TRUE(!mismatches.empty() && mismatches != "0") << run.out;
  EXPECT_NE(run.out.find("TRACE: 0 error replies, " + mismatches +
                         " value mismatches, the first: GET "
                         "trace:000000000000 answered a value of 5 bytes that is not the key's ("),
            std::string::npos)
      << run.out;

  // Each of these option sets is refused in trace mode with exit status 2, including one too many
  // keys and a bare command after the options.
  for (const std::string args : {"--trace -P 4", "--trace -t get", "--trace --csv", "--trace --scan 5",
                                 "--trace --zipf 0", "--trace -r 4000000000", "--trace PING"}) {
    EXPECT_EQ(RunTool(server, "-a testpass " + args + " 2>/dev/null").status, 2) << args;
  }
}

}  // namespace
}  // namespace quorvel::testing
