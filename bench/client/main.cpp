// quorvel-benchmark: a RESP load generator. Many non-blocking connections per
// thread on epoll, optional pipelining, and per test the requests per second
// and latency percentiles; or a cache-aside trace and its miss ratios. See
// bench/README.md.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cache_policies.h"
#include "latency_histogram.h"
#include "resp_reply.h"
#include "trace.h"
#include "workload.h"

namespace quorvel::bench {
namespace {

// Printed whole by --help and appended after the message when an option lacks its value or is
// unknown. The exit statuses listed at its end are the ones the code uses: Die with 2 while
// parsing options, Die with 1 or a return of 1 from Main or RunTrace otherwise.
constexpr std::string_view kUsage =
    "Usage: quorvel-benchmark [options] [command [arguments...]]\n"
    "\n"
    "  -h <host>        server host (default 127.0.0.1)\n"
    "  -p <port>        server port (default 6379)\n"
    "  -a <password>    AUTH with this password on every connection\n"
    "  -c <clients>     parallel connections (default 50)\n"
    "  -n <requests>    requests per test (default 100000)\n"
    "  -P <pipeline>    requests in flight per connection (default 1: no pipelining)\n"
    "  -t <tests>       comma-separated tests to run (default all): ping, set, get, incr,\n"
    "                   lpush, rpush, lpop, rpop, sadd, spop, hset, zadd, mset, lrange_100\n"
    "  -r <keyspace>    random keys key:NNNNNNNNNNNN with NNNNNNNNNNNN below <keyspace>\n"
    "                   (without -r every request uses key:000000000000)\n"
    "  -d <bytes>       size of the values SET, MSET, HSET and the pushes send (default 3)\n"
    "  --threads <n>    event-loop threads sharing the connections (default 1)\n"
    "  --csv            one CSV line per test: test,requests,seconds,rps,p50_ms,p99_ms,p999_ms,max_ms\n"
    "  -q               quiet: one line per test with requests/s and the median latency\n"
    "  --trace          a cache-aside trace instead of the tests: GET a key, SET it on a\n"
    "                   miss; reports miss ratios beside exact LRU's. With --trace:\n"
    "                   -r <keys> (default 1000000), -n <requests> (default 5 x keys),\n"
    "                   -c <connections> (default 1: the trace's own order),\n"
    "                   --zipf <exponent> (default 0.99), --scan <every>:<count> (one-time\n"
    "                   scans of new keys), --shift (popular keys change halfway),\n"
    "                   --seed <n> (default 1)\n"
    "  --help           this text\n"
    "\n"
    "A command given after the options is run instead of the tests; in its words\n"
    "__rand__ becomes a random 12-digit number below <keyspace> and __seq__ the\n"
    "request's index in the run, e.g.  quorvel-benchmark -n 1000000 -P 16 SET k:__seq__ v\n"
    "\n"
    "Exit status: 0, 1 when the server answered any request with an error or a\n"
    "connection failed, 2 for bad options.\n";

// Filled by ParseOptions. The trace fields are finished afterwards by ApplyTraceDefaults, so no
// field's final value depends on the order of the options on the command line.
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "6379";
  std::string password;
  bool authenticate = false;
  // Under --trace this becomes 1 unless -c was given, as recorded in clientsGiven.
  uint64_t clients = 50;
  uint64_t requests = 100000;
  uint64_t pipeline = 1;
  std::string tests;
  // 0 means no -r: the key picker in SendBatch then always yields 0, so every request names the
  // same key.
  uint64_t keyspace = 0;
  uint64_t valueBytes = 3;
  // Clamped to clients at the end of ParseOptions, so every worker thread gets at least one
  // connection.
  uint64_t threads = 1;
  bool csv = false;
  bool quiet = false;
  // The words left after the first word that is not an option. When present, they replace the
  // built-in tests.
  std::vector<std::string> command;
  // The cache-aside trace, and which options were given (its defaults differ).
  bool trace = false;
  TraceShape shape;
  bool clientsGiven = false, requestsGiven = false, keyspaceGiven = false;
  // ApplyTraceDefaults rejects --trace if any of these were given and names the first one.
  std::vector<std::string> testOnlyOptions;  // given, but meaningless for the trace
};

// Flushes stdout first because std::_Exit flushes no stdio buffers, so a half-printed progress
// line or result would otherwise be lost. _Exit also ends every other thread at once and runs no
// destructors, so sockets are not closed one by one.
[[noreturn]] void Die(const std::string& message, int status = 1) {
  std::fflush(stdout);
  std::fprintf(stderr, "quorvel-benchmark: %s\n", message.c_str());
  std::_Exit(status);
}

// from_chars takes no sign and no leading space, and the end check rejects trailing text. For
// example, "12k" stops at 'k' and dies with status 2. So do empty text, an overflowing number, 0,
// and anything above limit.
uint64_t PositiveNumber(std::string_view option, std::string_view text, uint64_t limit) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > limit) {
    Die(std::string(option) + " needs a whole number from 1 to " + std::to_string(limit) + ", not \"" +
            std::string(text) + "\"",
        2);
  }
  return value;
}

// The trace keeps its own request order on one connection by default, and
// the key ids must fit the LRU model's 32-bit arrays.
void ApplyTraceDefaults(Options& options) {
  // The trace issues only GET and SET, so a custom command has nothing to run under it.
  if (!options.command.empty()) Die("--trace runs no command", 2);
  if (!options.testOnlyOptions.empty()) Die(options.testOnlyOptions.front() + " does not apply to --trace", 2);
  // One connection by default, so requests reach the server in the trace's own index order. With
  // more connections they interleave.
  if (!options.clientsGiven) options.clients = 1;
  if (options.clients > 1024) Die("--trace uses a thread per connection: -c at most 1024", 2);
  // The trace's key and request counts come from -r and -n only when those were given. Otherwise
  // they default to 1,000,000 keys and five requests per key.
  options.shape.keys = options.keyspaceGiven ? options.keyspace : 1000000;
  options.shape.requests = options.requestsGiven ? options.requests : 5 * options.shape.keys;
  // LruOnTrace narrows each key id to uint32_t. This bound keeps the sum below 2^32. The defaults,
  // 1,000,000 plus 5,000,000, are far inside it.
  if (options.shape.keys + options.shape.requests >= (uint64_t{1} << 32)) {
    Die("--trace needs keys + requests below 2^32", 2);
  }
}

// Options end at the first word that does not start with '-', or at a lone "-". That word and all
// after it become the command. --help exits with 0 on the spot, even after other options.
Options ParseOptions(int argc, char** argv) {
  Options options;
  int i = 1;
  auto value = [&](std::string_view option) -> std::string {
    // The option is the last word, so no value follows it. The check runs before i moves, so argv
    // is never read past argc.
    if (i + 1 >= argc) Die(std::string(option) + " needs a value\n\n" + std::string(kUsage), 2);
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    } else if (arg == "-h") {
      options.host = value(arg);
    } else if (arg == "-p") {
      // The port goes through PositiveNumber and to_string, so "06379" is passed to getaddrinfo as
      // "6379", and a service name is rejected.
      options.port = std::to_string(PositiveNumber(arg, value(arg), 65535));
    } else if (arg == "-a") {
      options.password = value(arg);
      options.authenticate = true;
    } else if (arg == "-c") {
      options.clients = PositiveNumber(arg, value(arg), 100000);
      options.clientsGiven = true;
    } else if (arg == "-n") {
      // The request index (__seq__) has 12 digits.
      options.requests = PositiveNumber(arg, value(arg), 1000000000000ULL);
      options.requestsGiven = true;
    } else if (arg == "-P") {
      options.pipeline = PositiveNumber(arg, value(arg), 100000);
      options.testOnlyOptions.emplace_back(arg);
    } else if (arg == "-t") {
      options.tests = value(arg);
      options.testOnlyOptions.emplace_back(arg);
    } else if (arg == "-r") {
      // The key number has 12 digits.
      options.keyspace = PositiveNumber(arg, value(arg), 1000000000000ULL);
      options.keyspaceGiven = true;
    } else if (arg == "-d") {
      // Values are capped at 512 MiB.
      options.valueBytes = PositiveNumber(arg, value(arg), 512ULL << 20);
      options.testOnlyOptions.emplace_back(arg);
    } else if (arg == "--threads") {
      options.threads = PositiveNumber(arg, value(arg), 1024);
      options.testOnlyOptions.emplace_back(arg);
    } else if (arg == "--csv") {
      options.csv = true;
      options.testOnlyOptions.emplace_back(arg);
    } else if (arg == "-q") {
      options.quiet = true;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--zipf") {
      // Parsed with strtod rather than PositiveNumber because the exponent may be fractional, such
      // as 0.99.
      const std::string text = value(arg);
      char* end = nullptr;
      options.shape.zipf = std::strtod(text.c_str(), &end);
      // The negated range test also rejects NaN, since every comparison with NaN is false. "<= 10"
      // rejects "inf".
      if (text.empty() || *end != '\0' || !(options.shape.zipf > 0 && options.shape.zipf <= 10)) {
        Die("--zipf needs a number above 0 and at most 10, not \"" + text + "\"", 2);
      }
    } else if (arg == "--scan") {
      const std::string text = value(arg);
      // Splits at the first colon. "100:" leaves an empty count, which PositiveNumber rejects.
      // Both parts must be between 1 and 10^9.
      const size_t colon = text.find(':');
      if (colon == std::string::npos) Die("--scan needs <every>:<count>, not \"" + text + "\"", 2);
      options.shape.scanEvery = PositiveNumber(arg, std::string_view(text).substr(0, colon), 1000000000);
      options.shape.scanCount = PositiveNumber(arg, std::string_view(text).substr(colon + 1), 1000000000);
    } else if (arg == "--shift") {
      options.shape.shift = true;
    } else if (arg == "--seed") {
      options.shape.seed = PositiveNumber(arg, value(arg), UINT64_MAX);
    } else if (arg.starts_with("-") && arg.size() > 1) {
      Die("unknown option " + std::string(arg) + "\n\n" + std::string(kUsage), 2);
    } else {
      break;
    }
  }
  // Empty when the options used up argv.
  options.command.assign(argv + i, argv + argc);
  if (!options.command.empty() && !options.tests.empty()) Die("give either -t or a command, not both", 2);
  // With -c 3 --threads 8, only 3 threads run, one connection each.
  options.threads = std::min(options.threads, options.clients);
  // Applied after the loop, so "-r 10 --trace" and "--trace -r 10" behave the same.
  if (options.trace) ApplyTraceDefaults(options);
  return options;
}

// CLOCK_MONOTONIC does not jump when the wall clock is set, so differences between two readings
// are real elapsed nanoseconds.
uint64_t NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Small, fast and good enough for picking keys; one per thread.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // Each call advances the state by a fixed odd step and mixes it with xor-shifts and
  // multiplications. The same seed always gives the same sequence.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// A blocking connection, used for AUTH, preparation and nothing timed.
class Connection {
 public:
  // Tries each address getaddrinfo returns, in order, until one connects. lastErrno keeps the
  // error of the last connect that failed for the message. AUTH is sent on every connection, so
  // workers and helper connections are all authenticated before use.
  explicit Connection(const Options& options) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found); rc != 0) {
      Die("cannot resolve " + options.host + ": " + gai_strerror(rc));
    }
    int lastErrno = 0;
    // The loop stops at the first address that yields a connected socket, because fd_ is then no
    // longer negative.
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
      fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd_ >= 0 && ::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
        lastErrno = errno;
        ::close(fd_);
        fd_ = -1;
      }
    }
    freeaddrinfo(found);
    if (fd_ < 0) {
      Die("cannot connect to " + options.host + ":" + options.port + ": " + std::strerror(lastErrno));
    }
    // TCP_NODELAY sends small requests at once instead of letting Nagle's algorithm hold them
    // back, which would inflate measured latencies.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options.authenticate) {
      // Anything but the exact simple string "+OK" ends the program, including an error reply for
      // a wrong password.
      const std::string reply = Call(RequestTemplate({"AUTH", options.password}).bytes());
      if (reply != "+OK\r\n") Die("AUTH failed: " + FirstLine(reply));
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Needed because connections are built in vectors and moved into Worker links. The source is
  // left with -1 so its destructor closes nothing. Any input it had buffered moves along with the
  // descriptor.
  Connection(Connection&& other) noexcept : fd_(other.fd_), in_(std::move(other.in_)) { other.fd_ = -1; }
  Connection& operator=(Connection&&) = delete;

  int fd() const { return fd_; }

  // Synchronous: sends the whole request, then reads until in_ starts with one complete reply.
  // Bytes after that reply stay in in_ for the next Call. A malformed reply, a closed connection
  // or a failed recv ends the program.
  std::string Call(std::string_view request) {
    SendAll(request);
    for (;;) {
      const ReplyScan scan = ScanReply(in_);
      if (scan.status == ReplyScan::Status::kMalformed) Die("the server sent a malformed reply");
      if (scan.status == ReplyScan::Status::kComplete) {
        std::string reply = in_.substr(0, scan.length);
        in_.erase(0, scan.length);
        return reply;
      }
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) Die("the server closed the connection");
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  // If there is no CRLF, find returns npos and substr keeps the whole reply.
  static std::string FirstLine(std::string_view reply) {
    return std::string(reply.substr(0, reply.find("\r\n")));
  }

 private:
  // Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed peer return an
  // error here instead of raising SIGPIPE.
  void SendAll(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) Die(std::string("send failed: ") + std::strerror(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string in_;
};

// What the threads of one test share.
struct Run {
  const Test* test = nullptr;
  uint64_t total = 0;
  uint64_t pipeline = 1;
  uint64_t keyspace = 0;
  // Advanced by whole pipelines with fetch_add, so it can end above total. A claim whose first
  // index is total or more means nothing is left.
  std::atomic<uint64_t> claimed{0};  // requests handed out to connections so far
};

// One thread's connections, driven by its own epoll set.
class Worker {
 public:
  // The seed depends on the worker's index, so threads draw different keys, and a run with the
  // same options draws the same keys again. Each descriptor is registered with its index in links_
  // as the event data. That is how events find their link, and it requires links_ never to be
  // reordered after this point.
  Worker(size_t index, std::vector<Connection> connections) : random_(0x5eed0000ULL + index) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (Connection& c : connections) {
      ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
      links_.push_back(Link{std::move(c)});
    }
    for (size_t i = 0; i < links_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, links_[i].connection.fd(), &ev);
    }
  }
  ~Worker() { ::close(epoll_); }

  // Runs until every request of `run` this worker took has its reply.
  void RunTest(Run& run) {
    // Workers are reused by every test in the run, so the latencies, errors and reply count of the
    // previous test are cleared here.
    histogram_ = LatencyHistogram();
    errors_ = 0;
    firstError_.clear();
    completed_.store(0, std::memory_order_relaxed);
    size_t active = 0;
    // active counts connections that still have a batch waiting for replies. The loop ends when
    // none do.
    for (size_t i = 0; i < links_.size(); ++i) active += SendBatch(i, run) ? 1 : 0;
    // epoll_wait needs room for at least one event.
    std::vector<epoll_event> events(std::max<size_t>(links_.size(), 1));
    char buf[65536];
    while (active > 0) {
      // The one-second timeout only wakes the loop. On a timeout or EINTR, n is not positive and
      // no event is handled.
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1000);
      if (n < 0 && errno != EINTR) Die(std::string("epoll_wait: ") + std::strerror(errno));
      for (int e = 0; e < n; ++e) {
        const size_t index = events[e].data.u64;
        Link& link = links_[index];
        // Writes left over from a full socket buffer are retried before reading.
        if (events[e].events & EPOLLOUT) Flush(index);
        if (!(events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) continue;
        // One recv per event. epoll here is level-triggered, so data still unread is reported
        // again on the next wait.
        const ssize_t got = ::recv(link.connection.fd(), buf, sizeof buf, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (got <= 0) Die(got == 0 ? "the server closed a connection" : std::string("recv: ") + std::strerror(errno));
        // One timestamp per recv. Every reply parsed from this chunk completes at the same time.
        // Each reply's latency is measured from when its batch was sent: with -P 16, all 16
        // replies of a batch count from the same sentAt.
        const uint64_t now = NowNanos();
        link.in.append(buf, static_cast<size_t>(got));
        size_t pos = 0;
        uint64_t done = 0;
        // At most inFlight replies are taken. Any bytes left after the last expected reply are
        // caught just below.
        while (link.inFlight > 0) {
          const ReplyScan scan = ScanReply(std::string_view(link.in).substr(pos));
          if (scan.status == ReplyScan::Status::kIncomplete) break;
          if (scan.status == ReplyScan::Status::kMalformed) Die("the server sent a malformed reply");
          // The post-increment test is true only for the worker's first error reply, so
          // firstError_ keeps that one reply's first line.
          if (scan.error && errors_++ == 0) firstError_ = Connection::FirstLine(std::string_view(link.in).substr(pos));
          histogram_.Record(now - link.sentAt);
          pos += scan.length;
          --link.inFlight;
          ++done;
        }
        // The parsed prefix is erased once per read. A partial reply at the end stays in the
        // buffer for the next recv.
        link.in.erase(0, pos);
        // Relaxed ordering is enough because the count is only read for the progress line.
        completed_.fetch_add(done, std::memory_order_relaxed);
        // The next batch goes out only when the whole previous batch has been answered. A pipeline
        // of P means batches of P, not a sliding window of P requests.
        if (link.inFlight == 0) {
          if (!link.in.empty()) Die("the server sent more replies than requests");
          if (!SendBatch(index, run)) --active;
        }
      }
    }
    // RunTest in main.cpp uses the latest finish time among the workers as the end of the test.
    finishedAt_ = NowNanos();
  }

  const LatencyHistogram& histogram() const { return histogram_; }
  uint64_t completed() const { return completed_.load(std::memory_order_relaxed); }
  uint64_t errors() const { return errors_; }
  const std::string& firstError() const { return firstError_; }
  uint64_t finishedAt() const { return finishedAt_; }

 private:
  struct Link {
    Connection connection;
    std::string in;
    std::string out;
    size_t outPos = 0;
    uint64_t inFlight = 0;
    uint64_t sentAt = 0;
    bool wantWrite = false;
  };

  // Takes up to a pipeline's worth of the run's requests and sends them;
  // false when none are left.
  bool SendBatch(size_t index, Run& run) {
    // Claims a contiguous block of indices, which become __seq__ values. With total 10 and
    // pipeline 4, the claims start at 0, 4 and 8 and send 4, 4 and 2 requests. The next claim
    // starts at 12 and returns false.
    const uint64_t first = run.claimed.fetch_add(run.pipeline, std::memory_order_relaxed);
    if (first >= run.total) return false;
    const uint64_t count = std::min(run.pipeline, run.total - first);
    Link& link = links_[index];
    link.out.clear();
    link.outPos = 0;
    // With a keyspace, the key number is the random value modulo the keyspace. Without one, it is
    // always 0.
    auto random = [&] { return run.keyspace ? random_.Next() % run.keyspace : 0; };
    for (uint64_t k = 0; k < count; ++k) run.test->request.AppendTo(link.out, first + k, random);
    link.inFlight = count;
    // Stamped after the batch is built and before the first byte is sent, so building the requests
    // is not counted in the latency.
    link.sentAt = NowNanos();
    Flush(index);
    return true;
  }

  // Writes what the socket takes; asks for EPOLLOUT while anything is left.
  void Flush(size_t index) {
    Link& link = links_[index];
    while (link.outPos < link.out.size()) {
      const ssize_t n = ::send(link.connection.fd(), link.out.data() + link.outPos, link.out.size() - link.outPos,
                               MSG_NOSIGNAL);
      // The socket buffer is full. The rest waits for EPOLLOUT.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die(std::string("send: ") + std::strerror(errno));
      link.outPos += static_cast<size_t>(n);
    }
    const bool wantWrite = link.outPos < link.out.size();
    // epoll_ctl runs only when the need changes. EPOLLOUT is level-triggered, so leaving it set
    // with nothing to write would wake the loop over and over.
    if (wantWrite != link.wantWrite) {
      epoll_event ev{};
      ev.events = EPOLLIN | (wantWrite ? EPOLLOUT : 0u);
      ev.data.u64 = index;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, link.connection.fd(), &ev);
      link.wantWrite = wantWrite;
    }
  }

  int epoll_ = -1;
  std::vector<Link> links_;
  Random random_;
  LatencyHistogram histogram_;
  uint64_t errors_ = 0;
  std::string firstError_;
  std::atomic<uint64_t> completed_{0};
  uint64_t finishedAt_ = 0;
};

struct Result {
  std::string name;
  uint64_t requests = 0;
  double seconds = 0;
  LatencyHistogram histogram;
  uint64_t errors = 0;
  std::string firstError;
};

// Pushes elements onto "mylist" until it has `needed`. A server whose LLEN
// does not answer with an integer is left as it is.
void PrepareList(const Options& options, size_t needed) {
  Connection connection(options);
  const std::string reply = connection.Call(RequestTemplate({"LLEN", "mylist"}).bytes());
  if (reply.empty() || reply[0] != ':') return;
  // The digits after ':' in the integer reply. strtoull stops at the CRLF.
  const size_t have = std::strtoull(reply.c_str() + 1, nullptr, 10);
  const std::string value(options.valueBytes, 'x');
  for (size_t missing = needed > have ? needed - have : 0; missing > 0;) {
    const size_t chunk = std::min<size_t>(missing, 1000);
    std::vector<std::string> words = {"RPUSH", "mylist"};
    words.insert(words.end(), chunk, value);
    const std::string pushed = connection.Call(RequestTemplate(words).bytes());
    if (pushed.empty() || pushed[0] != ':') Die("preparing mylist: " + Connection::FirstLine(pushed));
    missing -= chunk;
  }
}

double Millis(uint64_t nanos) { return static_cast<double>(nanos) / 1e6; }

// Prints one of three formats: CSV, quiet or full. Percentiles are the histogram's bucket bounds,
// capped at the recorded maximum. Requests per second is reported as 0 when no time was measured.
void PrintResult(const Options& options, const Result& r) {
  const double rps = r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0;
  const LatencyHistogram& h = r.histogram;
  if (options.csv) {
    // The test name is quoted because a custom command's name may contain commas.
    std::printf("\"%s\",%llu,%.6f,%.2f,%.3f,%.3f,%.3f,%.3f\n", r.name.c_str(),
                static_cast<unsigned long long>(r.requests), r.seconds, rps, Millis(h.Percentile(50)),
                Millis(h.Percentile(99)), Millis(h.Percentile(99.9)), Millis(h.max()));
  } else if (options.quiet) {
    std::printf("%s: %.2f requests per second, p50=%.3f msec\n", r.name.c_str(), rps, Millis(h.Percentile(50)));
  } else {
    std::printf("====== %s ======\n", r.name.c_str());
    std::printf("  %llu requests completed in %.2f seconds\n", static_cast<unsigned long long>(r.requests), r.seconds);
    std::printf("  %llu parallel clients, pipeline %llu, %llu-byte values, %llu thread%s\n",
                static_cast<unsigned long long>(options.clients), static_cast<unsigned long long>(options.pipeline),
                static_cast<unsigned long long>(options.valueBytes), static_cast<unsigned long long>(options.threads),
                options.threads == 1 ? "" : "s");
    std::printf("  latency (msec): p50 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", Millis(h.Percentile(50)),
                Millis(h.Percentile(99)), Millis(h.Percentile(99.9)), Millis(h.max()));
    std::printf("  throughput: %.2f requests per second\n\n", rps);
  }
  std::fflush(stdout);
}

// Starts a fresh thread per worker for each test. The calling thread waits on the condition
// variable in 250 ms steps so it can redraw the progress line. The result counts time from just
// before the threads start until the last worker finishes.
Result RunTest(const Options& options, const Test& test, std::vector<std::unique_ptr<Worker>>& workers, bool progress) {
  Run run;
  run.test = &test;
  run.total = options.requests;
  run.pipeline = options.pipeline;
  run.keyspace = options.keyspace;

  std::mutex mu;
  std::condition_variable finished;
  size_t running = workers.size();
  const uint64_t start = NowNanos();
  std::vector<std::thread> threads;
  for (auto& worker : workers) {
    threads.emplace_back([&, w = worker.get()] {
      w->RunTest(run);
      std::lock_guard lock(mu);
      // The decrement is made under mu, the same lock as the waiting predicate, so the last
      // worker's notify cannot be missed.
      if (--running == 0) finished.notify_one();
    });
  }
  {
    std::unique_lock lock(mu);
    // wait_for with a predicate returns true as soon as running is 0. A timeout returns false,
    // which gives one more progress update.
    while (!finished.wait_for(lock, std::chrono::milliseconds(250), [&] { return running == 0; })) {
      if (!progress) continue;
      uint64_t done = 0;
      for (const auto& w : workers) done += w->completed();
      const double elapsed = static_cast<double>(NowNanos() - start) / 1e9;
      // "\r\x1b[K" moves back to the start of the line and clears it, so each update overwrites
      // the last.
      std::printf("\r\x1b[K%s: %.2f requests/s, %llu of %llu done", test.name.c_str(),
                  static_cast<double>(done) / elapsed, static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(run.total));
      std::fflush(stdout);
    }
  }
  for (std::thread& t : threads) t.join();
  if (progress) std::printf("\r\x1b[K");

  Result result;
  result.name = test.name;
  // Reported as the full total. A worker returns only when every request it claimed has been
  // answered, and any failure before that ends the program.
  result.requests = run.total;
  uint64_t end = start;
  for (const auto& w : workers) {
    end = std::max(end, w->finishedAt());
    result.histogram.Merge(w->histogram());
    // The first error kept is the one from the earliest worker, in vector order, that had any.
    if (w->errors() > 0 && result.errors == 0) result.firstError = w->firstError();
    result.errors += w->errors();
  }
  result.seconds = static_cast<double>(end - start) / 1e9;
  return result;
}

// ---- The cache-aside trace ----

// What one connection saw of the trace.
struct TraceTally {
  MissCounts counts;
  uint64_t mismatches = 0;
  uint64_t errors = 0;
  std::string firstProblem;
};

// Ends the program unless the reply is an integer.
uint64_t DbSize(Connection& connection) {
  const std::string reply = connection.Call(RequestTemplate({"DBSIZE"}).bytes());
  if (reply.empty() || reply[0] != ':') Die("DBSIZE: " + Connection::FirstLine(reply));
  return std::strtoull(reply.c_str() + 1, nullptr, 10);
}

// Takes the trace's requests in index order until none are left: GET the
// key, check a hit's bytes against the value the key must hold, SET it on a miss.
void ReplayTrace(const Trace& trace, std::atomic<uint64_t>& next, Connection& connection, TraceTally& tally) {
  const uint64_t total = trace.shape().requests;
  // Counts every problem in its own counter. The text is kept only for the first problem of that
  // kind, and only when this tally has no text yet.
  auto problem = [&](uint64_t& counter, std::string text) {
    if (counter++ == 0 && tally.firstProblem.empty()) tally.firstProblem = std::move(text);
  };
  // i is assigned in the condition. The loop ends when the claimed index reaches total.
  for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < total;) {
    const uint64_t key = trace.KeyAt(i);
    const std::string name = KeyName(key);
    const std::string reply = connection.Call(RequestTemplate({"GET", name}).bytes());
    if (reply == "$-1\r\n") {
      tally.counts.Add(i, total, true);
      const std::string stored = connection.Call(RequestTemplate({"SET", name, ValueOf(key)}).bytes());
      if (stored != "+OK\r\n") problem(tally.errors, "SET " + name + ": " + Connection::FirstLine(stored));
      continue;
    }
    // Call returns only complete replies, so the reply has at least one byte to test.
    tally.counts.Add(i, total, reply[0] != '$');
    if (reply[0] != '$') {
      problem(tally.errors, "GET " + name + ": " + Connection::FirstLine(reply));
      continue;
    }
    const std::string value = ValueOf(key);
    // A hit must be exactly the bulk string "$<length>\r\n<value>\r\n" of the key's expected
    // value. For example, a 5-byte value "abcde" must come back as "$5\r\nabcde\r\n".
    if (reply != "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n") {
      // substr(1) drops the '$' and leaves the length the server announced.
      problem(tally.mismatches, "GET " + name + " answered a value of " + Connection::FirstLine(reply).substr(1) +
                                    " bytes that is not the key's (" + std::to_string(value.size()) + " bytes)");
    }
  }
}

// Exact LRU on the same sequence of keys, with room for `keys` keys.
MissCounts LruOnTrace(const Trace& trace, uint64_t keys) {
  auto lru = MakeCache(Policy::kLru, keys, trace.KeySpace());
  MissCounts counts;
  const uint64_t total = trace.shape().requests;
  for (uint64_t i = 0; i < total; ++i) {
    counts.Add(i, total, !lru->Access(static_cast<uint32_t>(trace.KeyAt(i)), 1));
  }
  return counts;
}

// Runs the trace on one thread per connection while the main thread polls for progress every 250
// ms. It then merges the tallies and sizes an exact LRU model to the server's final key count. It
// returns 1 if any error reply or value mismatch was seen.
int RunTrace(const Options& options) {
  const Trace trace(options.shape);
  const TraceShape& shape = trace.shape();
  std::vector<Connection> connections;
  for (uint64_t i = 0; i < options.clients; ++i) connections.emplace_back(options);
  // Existing keys are only reported. The trace still runs, though its early GETs may hit keys it
  // never set.
  if (const uint64_t before = DbSize(connections.front()); before > 0) {
    std::fprintf(stderr,
                 "quorvel-benchmark: the database already holds %llu keys; the LRU comparison assumes it "
                 "started empty\n",
                 static_cast<unsigned long long>(before));
  }

  std::atomic<uint64_t> next{0};
  // Atomic because the main thread polls it while the trace threads decrement it.
  std::atomic<size_t> running{connections.size()};
  std::vector<TraceTally> tallies(connections.size());
  const uint64_t start = NowNanos();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < connections.size(); ++c) {
    threads.emplace_back([&, c] {
      ReplayTrace(trace, next, connections[c], tallies[c]);
      running.fetch_sub(1);
    });
  }
  const bool progress = !options.quiet && isatty(STDOUT_FILENO);
  while (running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (!progress) continue;
    // Each thread's last fetch_add pushes next past the total, so the value is clamped before it
    // is shown.
    const uint64_t done = std::min(next.load(std::memory_order_relaxed), shape.requests);
    std::printf("\r\x1b[KTRACE: %llu of %llu done", static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(shape.requests));
    std::fflush(stdout);
  }
  for (std::thread& t : threads) t.join();
  const double seconds = static_cast<double>(NowNanos() - start) / 1e9;
  if (progress) std::printf("\r\x1b[K");

  TraceTally all;
  for (const TraceTally& t : tallies) {
    for (size_t tenth = 0; tenth < 10; ++tenth) {
      all.counts.requests[tenth] += t.counts.requests[tenth];
      all.counts.misses[tenth] += t.counts.misses[tenth];
    }
    // The first problem text comes from the lowest-numbered connection that had one.
    if (all.firstProblem.empty()) all.firstProblem = t.firstProblem;
    all.mismatches += t.mismatches;
    all.errors += t.errors;
  }
  // The server's final key count becomes the LRU capacity, so both miss ratios describe caches
  // holding the same number of keys.
  const uint64_t held = DbSize(connections.front());
  const MissCounts lru = LruOnTrace(trace, held);
  const double miss = all.counts.AfterWarmup(), lruMiss = lru.AfterWarmup();
  // Below 1 means the server missed less than exact LRU of its size. 0 means LRU never missed
  // after the warm-up.
  const double ratio = lruMiss > 0 ? miss / lruMiss : 0;

  if (options.quiet) {
    std::printf("TRACE: miss ratio %.4f after the warm-up, exact LRU %.4f with %llu keys, %llu value mismatches\n",
                miss, lruMiss, static_cast<unsigned long long>(held), static_cast<unsigned long long>(all.mismatches));
  } else {
    std::printf("====== TRACE ======\n");
    std::printf("  %llu requests completed in %.2f seconds\n", static_cast<unsigned long long>(shape.requests),
                seconds);
    std::printf("  %llu keys, Zipf %.2f, values of %u to %u bytes, seed %llu\n",
                static_cast<unsigned long long>(shape.keys), shape.zipf, kMinValueBytes, kMaxValueBytes,
                static_cast<unsigned long long>(shape.seed));
    if (shape.scanEvery > 0) {
      std::printf("  scans: %llu new keys after every %llu requests\n",
                  static_cast<unsigned long long>(shape.scanCount), static_cast<unsigned long long>(shape.scanEvery));
    }
    if (shape.shift) {
      std::printf("  popularity shifted at request %llu\n", static_cast<unsigned long long>(shape.requests / 2));
    }
    std::printf("  %llu connection%s, one request at a time each\n", static_cast<unsigned long long>(options.clients),
                options.clients == 1 ? "" : "s");
    std::printf("  miss ratio after the warm-up (the first 10%% of requests): %.4f\n", miss);
    std::printf("  miss ratio per tenth:");
    for (size_t tenth = 0; tenth < 10; ++tenth) std::printf(" %.4f", all.counts.Tenth(tenth));
    std::printf("\n  keys held at the end (DBSIZE): %llu\n", static_cast<unsigned long long>(held));
    std::printf("  exact LRU with %llu keys, after the warm-up: %.4f (server / LRU: %.3f)\n",
                static_cast<unsigned long long>(held), lruMiss, ratio);
    std::printf("  value mismatches: %llu\n", static_cast<unsigned long long>(all.mismatches));
    std::printf("  throughput: %.2f requests per second\n\n",
                seconds > 0 ? static_cast<double>(shape.requests) / seconds : 0);
  }
  std::fflush(stdout);
  if (all.errors > 0 || all.mismatches > 0) {
    std::fprintf(stderr, "quorvel-benchmark: TRACE: %llu error replies, %llu value mismatches, the first: %s\n",
                 static_cast<unsigned long long>(all.errors), static_cast<unsigned long long>(all.mismatches),
                 all.firstProblem.c_str());
    return 1;
  }
  return 0;
}

// A custom command runs as a single test. Otherwise SelectTests picks from -t, or runs all tests.
// All connections are opened and authenticated once, before the first test, and every test reuses
// them.
int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.trace) return RunTrace(options);
  std::vector<Test> tests;
  if (!options.command.empty()) {
    tests.push_back(CustomTest(options.command));
  } else {
    std::string unknown;
    auto selected = SelectTests(options.tests, options.valueBytes, &unknown);
    if (!selected) Die("unknown test \"" + unknown + "\"; the tests are " + std::string(kTestNames), 2);
    tests = std::move(*selected);
    if (tests.empty()) Die("no test selected", 2);
  }

  std::vector<std::vector<Connection>> perThread(options.threads);
  // Round-robin assignment: 5 clients on 2 threads give thread 0 connections 0, 2 and 4, and
  // thread 1 connections 1 and 3.
  for (uint64_t i = 0; i < options.clients; ++i) perThread[i % options.threads].emplace_back(options);
  std::vector<std::unique_ptr<Worker>> workers;
  for (size_t t = 0; t < perThread.size(); ++t) workers.push_back(std::make_unique<Worker>(t, std::move(perThread[t])));

  // The progress line is drawn only on a terminal and never with --csv, so piped output holds only
  // results.
  const bool progress = !options.csv && isatty(STDOUT_FILENO);
  if (options.csv) std::printf("test,requests,seconds,rps,p50_ms,p99_ms,p999_ms,max_ms\n");
  bool failed = false;
  for (const Test& test : tests) {
    // Checked before each test that needs the list, not once per run, since earlier tests in the
    // run may have changed it.
    if (test.listElementsNeeded > 0) PrepareList(options, test.listElementsNeeded);
    const Result result = RunTest(options, test, workers, progress);
    PrintResult(options, result);
    // Error replies do not stop the run. Later tests still run, and the exit status becomes 1.
    if (result.errors > 0) {
      std::fprintf(stderr, "quorvel-benchmark: %s: %llu error replies, the first: %s\n", result.name.c_str(),
                   static_cast<unsigned long long>(result.errors), result.firstError.c_str());
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace quorvel::bench

// Main's return value becomes the exit status. Die exits directly with its own status.
int main(int argc, char** argv) { return quorvel::bench::Main(argc, argv); }
