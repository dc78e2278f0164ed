// The console under a full database: fills database 0 of a fresh server with
// N keys, then fetches the dashboard and the key list over and over while a
// command client sends SET after SET, and prints how long the pages took and
// the command latency with and without the page traffic.
//
//   console_latency <path to quorvel-server> [keys=100000] [rounds=10]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using quorvel::bench::Command;
using quorvel::bench::FreePort;

// A blocking RESP connection that counts replies by their lines: enough for
// +OK and the integer and simple replies this program reads.
class Resp {
 public:
  // Connects to the loopback port; a failed connect throws. TCP_NODELAY sends each small request
  // at once rather than holding it to coalesce, which would inflate round-trip times.
  explicit Resp(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Resp() { ::close(fd_); }
  // Loops until every byte is written, because send may accept fewer. MSG_NOSIGNAL makes a closed
  // peer return an error instead of raising SIGPIPE. Zero or negative throws.
  void Send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<size_t>(n);
    }
  }
  // Reads and discards data until `lines` newline bytes have arrived. Every reply read here is one
  // line, so this count equals the number of replies. A closed connection or error throws.
  void ReadLines(size_t lines) {
    while (lines > 0) {
      const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n <= 0) throw std::runtime_error("recv");
      for (ssize_t i = 0; i < n; ++i) lines -= buf_[i] == '\n' ? 1 : 0;
    }
  }

 private:
  int fd_;
  // The 64 KiB buffer lives inside the object, so each Resp is that large wherever it is
  // constructed.
  char buf_[1 << 16];
};

struct Summary {
  double p50, p99, max;
  size_t count;
};

// Sorts its own copy. p50 is element n/2 and p99 is element n*99/100 capped at the last; for
// example, 250 samples give indices 125 and 247. Empty input gives all zeros.
Summary Summarize(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back(), v.size()};
}

// SET after SET on one connection to database `db` for as long as `running`
// holds; each round trip in ms.
std::vector<double> ProbeLatency(int port, int db, const std::atomic<bool>& running) {
  Resp probe(port);
  // AUTH and SELECT go out in one send, and both reply lines are read before timing starts.
  probe.Send(Command({"AUTH", "benchpass"}) + Command({"SELECT", std::to_string(db)}));
  probe.ReadLines(2);
  std::vector<double> samples;
  // running is checked once per round, so at most one more SET follows its turning false. The 1 ms
  // sleep spaces samples so the probe measures latency rather than adding load.
  for (int i = 0; running.load(); ++i) {
    const auto start = Clock::now();
    probe.Send(Command({"SET", "probe", std::to_string(i)}));
    probe.ReadLines(1);
    samples.push_back(Millis(Clock::now() - start));
    std::this_thread::sleep_for(1ms);
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <quorvel-server> [keys] [rounds]\n", argv[0]);
    return 2;
  }
  // The path is made absolute because the child changes into the temporary directory before exec.
  const std::string binary = std::filesystem::absolute(argv[1]);
  const int keys = argc > 2 ? std::stoi(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 10;

  // mkdtemp rewrites the X's in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/quorvel-console-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const int port = FreePort();
  const int webPort = FreePort();
  // The server's config goes into the temporary directory, using the two free ports picked above.
  std::ofstream(dir + "/config.ini") << "[server]\nhost = 127.0.0.1\nport = " << port
                                     << "\npassword = benchpass\n[web]\nhost = 127.0.0.1\nport = " << webPort
                                     << "\n[persistence]\nenabled = false\n";
  // The child works inside the directory so config.ini and stdout.txt resolve there. Its stdout
  // goes to stdout.txt so the startup line can be polled. Exit code 127 marks a failed chdir or
  // exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::execl(binary.c_str(), "quorvel-server", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls up to 500 times, 20 ms apart (about 10 s), for the startup line, and proceeds either way
  // afterwards.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(dir + "/stdout.txt");
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("Quorvel server started on") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }

  {
    // The loader connection lives only in this block, so it is closed before any measurement
    // starts.
    Resp loader(port);
    loader.Send(Command({"AUTH", "benchpass"}));
    loader.ReadLines(1);
    // Pipelined batches of up to 10,000 SETs per send, each followed by reading that many reply
    // lines. For example, 25,000 keys go as 10,000, 10,000 and 5,000.
    for (int done = 0; done < keys;) {
      const int batch = std::min(10000, keys - done);
      std::string requests;
      for (int i = 0; i < batch; ++i) requests += Command({"SET", std::string("key:") + std::to_string(done + i), std::string("value-") + std::to_string(done + i)});
      loader.Send(requests);
      loader.ReadLines(static_cast<size_t>(batch));
      done += batch;
    }
  }

  httplib::Client web("127.0.0.1", webPort);
  web.set_read_timeout(60, 0);
  // The session comes only from a 302 answer. On failure the server is killed before returning.
  auto login = web.Post("/login", "username=admin&password=tulip590", "application/x-www-form-urlencoded");
  if (!login || login->status != 302) {
    std::fprintf(stderr, "login failed\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  // Keeps only the cookie's name=value, up to the first ';', and drops its attributes.
  const std::string cookie = login->get_header_value("Set-Cookie").substr(0, login->get_header_value("Set-Cookie").find(';'));

  std::atomic<bool> running{true};
  std::vector<double> idle;
  // Two seconds of probing with no page traffic gives the baseline.
  std::thread baseline([&] { idle = ProbeLatency(port, 0, running); });
  std::this_thread::sleep_for(2s);
  running = false;
  baseline.join();

  std::printf("%d keys in database 0, %d rounds per page\n", keys, rounds);
  const Summary quiet = Summarize(idle);
  std::printf("SET latency, no console traffic:      p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%zu samples)\n", quiet.p50,
              quiet.p99, quiet.max, quiet.count);

  // The same rounds run twice, plain and then gzip-requested with client-side decompression, so
  // the page times include that work.
  for (const bool gzip : {false, true}) {
    web.set_decompress(gzip);
    httplib::Headers headers = {{"Cookie", cookie}};
    if (gzip) headers.emplace("Accept-Encoding", "gzip");
    running = true;
    // Database 0 shares its lock with the pages; database 1 shares only the CPU.
    std::vector<double> busy, other;
    std::thread probe([&] { busy = ProbeLatency(port, 0, running); });
    std::thread otherProbe([&] { other = ProbeLatency(port, 1, running); });
    std::vector<double> dashboard, list;
    size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
      // Each round fetches the dashboard, then the key list, timing each. bytes keeps the size of
      // the last successful page.
      for (auto [path, times] : {std::pair{"/", &dashboard}, std::pair{"/keys", &list}}) {
        const auto start = Clock::now();
        auto res = web.Get(path, headers);
        times->push_back(Millis(Clock::now() - start));
        // A failed fetch is printed, but its time is still recorded.
        if (!res || res->status != 200) std::fprintf(stderr, "GET %s failed\n", path);
        else bytes = res->body.size();
      }
    }
    // Both probes stop together, after the last page of this pass.
    running = false;
    probe.join();
    otherProbe.join();
    const Summary d = Summarize(dashboard), l = Summarize(list), b = Summarize(busy), o = Summarize(other);
    std::printf("%s (page %zu bytes):\n", gzip ? "gzip" : "uncompressed", bytes);
    std::printf("  dashboard  p50 %.0f ms  max %.0f ms\n", d.p50, d.max);
    std::printf("  key list   p50 %.0f ms  max %.0f ms\n", l.p50, l.max);
    std::printf("  SET latency meanwhile, database 0:  p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%zu samples)\n", b.p50, b.p99,
                b.max, b.count);
    std::printf("  SET latency meanwhile, database 1:  p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%zu samples)\n", o.p50, o.p99,
                o.max, o.count);
  }

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The directory is removed only after waitpid, once the server has exited.
  std::filesystem::remove_all(dir);
  return 0;
}
