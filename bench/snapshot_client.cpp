// Snapshot figures of the real server: for each data set, the time of SAVE,
// the file's size and the time from process start to serving that file; for
// 1,000,000 string keys also the latency of SET/GET on the same database
// while a BGSAVE runs.
//
//   snapshot_client <server-binary> <work-dir> [count] [server-cpu] [data-sets]
//
// Starts and stops the server itself (by its pid), in <work-dir>/<data set>,
// pinned to CPU <server-cpu> when that is 0 or more. <data-sets> is a
// comma-separated list of names (strings,list,hash,set,zset); all by default.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/resp_reply.h"
#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
// Written into each started server's config, and sent in AUTH by every connection made with a
// port.
constexpr const char* kPassword = "benchpass";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using quorvel::bench::AppendCommand;
using quorvel::bench::FreePort;

// A blocking RESP connection.
class Conn {
 public:
  // Returns an unconnected object when nobody listens.
  static bool TryConnect(int port, Conn& conn) {
    // Connects to loopback only. On failure the descriptor is closed and reset to -1, so the
    // destructor will not close it again.
    conn.fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(conn.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(conn.fd_);
      conn.fd_ = -1;
      return false;
    }
    int one = 1;
    ::setsockopt(conn.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  Conn() = default;
  // Throws if nobody listens, then authenticates; the AUTH reply is read but not checked.
  explicit Conn(int port) {
    if (!TryConnect(port, *this)) throw std::runtime_error("connect failed");
    Call({"AUTH", kPassword});
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<size_t>(n);
    }
  }
  // Returns exactly one complete reply; bytes beyond it stay in in_ for the next call, so
  // pipelined replies come back in order. It blocks in recv until a reply is complete and throws
  // on a closed connection or malformed input.
  std::string Read() {
    for (;;) {
      const quorvel::bench::ReplyScan scan = quorvel::bench::ScanReply(in_);
      if (scan.status == quorvel::bench::ReplyScan::Status::kMalformed) throw std::runtime_error("malformed reply");
      if (scan.status == quorvel::bench::ReplyScan::Status::kComplete) {
        std::string reply = in_.substr(0, scan.length);
        in_.erase(0, scan.length);
        return reply;
      }
      char buf[1 << 16];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // One request and its reply; Fill pipelines by calling Send and Read separately instead.
  std::string Call(const std::vector<std::string>& words) {
    std::string req;
    AppendCommand(req, words);
    Send(req);
    return Read();
  }

 private:
  int fd_ = -1;
  std::string in_;
};

class Server {
 public:
  // The port comes from FreePort when the object is built and is written into config.ini, along
  // with a second free port for the web listener and persistence disabled.
  Server(std::string binary, std::string dir, int cpu)
      : binary_(std::move(binary)), dir_(std::move(dir)), port_(FreePort()), cpu_(cpu) {
    ::mkdir(dir_.c_str(), 0755);
    std::ofstream(dir_ + "/config.ini") << "[server]\nhost = 127.0.0.1\nport = " << port_
                                        << "\npassword = " << kPassword
                                        << "\n[web]\nhost = 127.0.0.1\nport = " << FreePort()
                                        << "\n[persistence]\nenabled = false\n";
  }
  ~Server() { Stop(); }

  // Starts the process and returns the time until it answers PING.
  Clock::duration Start() {
    const auto start = Clock::now();
    // The child enters the data set's directory, is optionally pinned, and sends stdout and stderr
    // to stdout.txt, the log that SavedLines reads. It exits with 127 or 126 when a step fails.
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      if (cpu_ >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu_, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
      }
      const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execl(binary_.c_str(), "quorvel-server", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Tries a fresh connection every 500 µs until PING answers. The returned time therefore
    // includes fork, exec and any snapshot load. After 60 seconds it throws.
    for (;;) {
      Conn probe;
      if (Conn::TryConnect(port_, probe)) {
        probe.Call({"AUTH", kPassword});
        if (probe.Call({"PING"}) == "+PONG\r\n") return Clock::now() - start;
      }
      if (Clock::now() - start > std::chrono::seconds(60)) throw std::runtime_error("server did not start");
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  // Waits for the process to exit after SIGTERM, so a following Start or FileSize sees it gone;
  // pid_ is reset so repeated Stop calls do nothing.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  long long FileSize() const {
    struct stat st;
    return ::stat((dir_ + "/data/dump.rdb").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }
  // Counts occurrences of the phrase in the server log; a rise in the count is how a finished
  // background save is detected. pos steps one past each match.
  size_t SavedLines() const {
    std::ifstream in(dir_ + "/stdout.txt");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    size_t n = 0;
    for (size_t pos = 0; (pos = s.find("RDB saved successfully", pos)) != std::string::npos; ++pos) ++n;
    return n;
  }

 private:
  std::string binary_;
  std::string dir_;
  int port_;
  int cpu_;
  int pid_ = -1;
};

// Zero-pads i to `digits` places: Key(7) is "key:0000000007".
std::string Padded(const char* prefix, long long i, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%0*lld", prefix, digits, i);
  return buf;
}
// 14-byte keys and fields, 16-byte values.
std::string Key(long long i) { return Padded("key:", i, 10); }
std::string Value(long long i) { return Padded("value:", i, 10); }

// Sends the elements in requests of 1,000, each request `head` then what add() appends.
void Fill(Conn& conn, long long count, const std::vector<std::string>& head,
          const std::function<void(std::vector<std::string>&, long long)>& add) {
  // At most eight requests are outstanding. When the eighth is sent, all eight replies are read,
  // and error replies are checked only there. The final loop drains the rest unchecked: count 2500
  // sends requests of 1000, 1000 and 500, and those three are read at the end.
  constexpr long long kBatch = 1000;
  constexpr int kInFlight = 8;
  int inFlight = 0;
  for (long long start = 0; start < count; start += kBatch) {
    std::vector<std::string> words = head;
    for (long long i = start; i < std::min(count, start + kBatch); ++i) add(words, i);
    std::string req;
    AppendCommand(req, words);
    conn.Send(req);
    if (++inFlight == kInFlight) {
      for (; inFlight > 0; --inFlight) {
        const std::string reply = conn.Read();
        if (reply[0] == '-') throw std::runtime_error("fill failed: " + reply);
      }
    }
  }
  for (; inFlight > 0; --inFlight) conn.Read();
}

struct DataSet {
  const char* name;
  std::vector<std::string> head;
  std::function<void(std::vector<std::string>&, long long)> add;
  // Each set's elements go out as `head` followed by what `add` appends: key/value pairs for MSET
  // and HSET, a score then a member for ZADD.
  std::vector<std::string> check;  // a request whose integer reply must be the count
};

void Percentiles(const char* label, std::vector<double> samples) {
  if (samples.empty()) {
    std::printf("  %s: no samples\n", label);
    return;
  }
  std::sort(samples.begin(), samples.end());
  // Takes index floor(q·(n−1)); with 200 samples, p99 is samples[197].
  auto at = [&](double q) { return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]; };
  std::printf("  %s: %zu requests, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", label, samples.size(), at(0.5), at(0.99),
              samples.back());
}

// SET/GET in turn, one at a time, on random existing keys of database 0,
// until `until` says stop; the latency of each in ms.
// The n-th request of a probe (SET on even n, GET on odd) on a random existing
// key; its round trip in ms.
double ProbeStep(Conn& conn, unsigned& seed, long long n, long long count) {
  // An unsigned LCG that wraps modulo 2^32; the low 8 bits are dropped before reducing to a key
  // index. count must be positive, or the modulo divides by zero.
  seed = seed * 1103515245 + 12345;
  const long long i = static_cast<long long>(seed >> 8) % count;
  const auto sent = Clock::now();
  // SET on even n and GET on odd, so the two alternate.
  if (n % 2 == 0) {
    conn.Call({"SET", Key(i), Value(i)});
  } else {
    conn.Call({"GET", Key(i)});
  }
  return Ms(Clock::now() - sent);
}

// `until` is checked before each request, so the last sample may end after the stop time.
std::vector<double> Probe(int port, long long count, const std::function<bool()>& until) {
  Conn conn(port);
  std::vector<double> samples;
  unsigned seed = 7;
  for (long long n = 0; !until(); ++n) samples.push_back(ProbeStep(conn, seed, n, count));
  return samples;
}

// A one-second baseline comes first. Then a second thread waits 100 ms and issues BGSAVE on its
// own connection while this thread probes on another. saveStart is written by that thread and read
// only after join.
void LatencyDuringBackgroundSave(Server& server, long long count) {
  // Baseline: the same client with no save running, for one second.
  const auto baselineEnd = Clock::now() + std::chrono::seconds(1);
  Percentiles("SET/GET, no save", Probe(server.port(), count, [&] { return Clock::now() >= baselineEnd; }));

  const size_t before = server.SavedLines();
  std::atomic<bool> started = false;
  Clock::time_point saveStart;
  std::thread trigger([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Conn conn(server.port());
    saveStart = Clock::now();
    conn.Call({"BGSAVE"});
    started = true;
  });
  Clock::time_point saveEnd;
  // Only the requests sent while the save runs count; the probe ends when the save line appears.
  std::vector<double> during;
  {
    Conn conn(server.port());
    unsigned seed = 11;
    int polls = 0;
    for (long long n = 0;; ++n) {
      // polls grows only once the save is started, so the log is first read 50 requests after the
      // start, then every 50. saveEnd is therefore as late as those 50 round trips.
      if (started && ++polls % 50 == 0 && server.SavedLines() > before) {
        saveEnd = Clock::now();
        break;
      }
      const double ms = ProbeStep(conn, seed, n, count);
      // Samples taken before BGSAVE returns are dropped; a request already under way when
      // `started` flips is kept.
      if (started) during.push_back(ms);
    }
  }
  trigger.join();
  std::printf("  BGSAVE took about %.0f ms\n", Ms(saveEnd - saveStart));
  Percentiles("SET/GET during BGSAVE", during);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s server-binary work-dir [count] [server-cpu] [data-sets]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const std::string work = argv[2];
  const long long count = argc > 3 ? std::atoll(argv[3]) : 1'000'000;
  const int serverCpu = argc > 4 ? std::atoi(argv[4]) : -1;
  // Wrapped in commas so only whole names match: "strings,set" becomes ",strings,set,", which
  // contains ",set," but not ",zset,".
  const std::string only = argc > 5 ? "," + std::string(argv[5]) + "," : "";

  const std::vector<DataSet> sets = {
      {"strings",
       {"MSET"},
       [](auto& w, long long i) {
         w.push_back(Key(i));
         w.push_back(Value(i));
       },
       {"DBSIZE"}},
      {"list", {"RPUSH", "biglist"}, [](auto& w, long long i) { w.push_back(Value(i)); }, {"LLEN", "biglist"}},
      {"hash",
       {"HSET", "bighash"},
       [](auto& w, long long i) {
         w.push_back(Key(i));
         w.push_back(Value(i));
       },
       {"HLEN", "bighash"}},
      {"set", {"SADD", "bigset"}, [](auto& w, long long i) { w.push_back(Value(i)); }, {"SCARD", "bigset"}},
      {"zset",
       {"ZADD", "bigzset"},
       [](auto& w, long long i) {
         // Scores are i·1.25, so each member has a distinct score.
         w.push_back(std::to_string(static_cast<double>(i) * 1.25));
         w.push_back(Key(i));
       },
       {"ZCARD", "bigzset"}},
  };
  std::printf("%lld elements per data set", count);
  if (serverCpu >= 0) std::printf(", server on CPU %d", serverCpu);
  std::printf("\n");
  for (const DataSet& set : sets) {
    if (!only.empty() && only.find("," + std::string(set.name) + ",") == std::string::npos) continue;
    Server server(binary, work + "/" + set.name, serverCpu);
    // The first start fills the database and times a synchronous SAVE; the file size is read after
    // it returns.
    server.Start();
    {
      Conn conn(server.port());
      Fill(conn, count, set.head, set.add);
      const auto start = Clock::now();
      const std::string reply = conn.Call({"SAVE"});
      const auto save = Clock::now() - start;
      if (reply != "+OK\r\n") throw std::runtime_error("SAVE failed: " + reply);
      std::printf("%-8s SAVE %.0f ms, file %lld bytes", set.name, Ms(save), server.FileSize());
    }
    server.Stop();
    // The restart runs in the same directory, so the server loads the file just saved; the time is
    // to the first PONG.
    const auto serving = server.Start();
    Conn conn(server.port());
    const std::string size = conn.Call(set.check);
    std::printf(", start to serving %.0f ms (%s after load: %s)\n", Ms(serving), set.check[0].c_str(),
                size.substr(0, size.size() - 2).c_str());
    // The fill keys are all distinct, so each check must report exactly count.
    if (size != ":" + std::to_string(count) + "\r\n") std::printf("  WRONG COUNT after load\n");
    if (std::string(set.name) == "strings") LatencyDuringBackgroundSave(server, count);
  }
  return 0;
}
