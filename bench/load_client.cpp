// A small RESP load generator: C connections, each keeping P requests in
// flight, for S seconds, from one epoll thread. Prints requests per second.
//
//   load_client <host> <port> <password|-> <connections> <pipeline> <seconds> <command...>
//
// The command words are sent as one request; "__rand__" in a word is replaced
// by a random number below 100000 for each request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Per-connection state. `in` holds received bytes not yet framed into whole replies. `inFlight`
// counts requests sent whose replies have not yet been counted; main sends the next batch only
// when it falls to zero.
struct Conn {
  int fd = -1;
  std::string in;
  size_t inFlight = 0;
};

// Builds one request as an array of bulk strings. Each word is taken by value, so the replacement
// never touches the caller's words. Only the first "__rand__" in a word is replaced, and the
// length is taken after replacement. For example, "key:__rand__" with a draw of 123 becomes
// "$7\r\nkey:123\r\n". A word without the marker draws nothing from rng.
std::string Encode(const std::vector<std::string>& words, std::mt19937& rng) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (std::string w : words) {
    if (auto pos = w.find("__rand__"); pos != std::string::npos) w.replace(pos, 8, std::to_string(rng() % 100000));
    out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  }
  return out;
}

// Length of the complete reply at the front of `in`, or 0.
size_t ReplyLength(const std::string& in, size_t pos = 0) {
  // The header line runs from pos to the first CRLF; without one nothing is complete. The count
  // after the type byte is read by atoll. A bulk string needs n payload bytes plus CRLF after the
  // header: for "$3\r\nfoo\r\n", lf=2, next=4, and 9 is returned once 9 bytes are buffered. An
  // array recurses over its n elements and returns 0 if any is incomplete. Simple strings, errors,
  // integers and "$-1" end at the header.
  const size_t lf = in.find("\r\n", pos);
  if (lf == std::string::npos) return 0;
  const long long n = std::atoll(in.c_str() + pos + 1);
  size_t next = lf + 2;
  if (in[pos] == '$' && n >= 0) return in.size() >= next + n + 2 ? next + n + 2 - pos : 0;
  if (in[pos] == '*') {
    for (long long i = 0; i < n; ++i) {
      const size_t len = ReplyLength(in, next);
      if (len == 0) return 0;
      next += len;
    }
  }
  return next - pos;
}

// Blocks until every byte is written; an error or zero-byte send ends the process with status 2.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) std::exit(2);
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s host port password|- connections pipeline seconds command...\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string password = argv[3];
  const int connections = std::atoi(argv[4]);
  const size_t pipeline = static_cast<size_t>(std::atoi(argv[5]));
  const double seconds = std::atof(argv[6]);
  const std::vector<std::string> words(argv + 7, argv + argc);
  std::mt19937 rng(42);

  const int ep = epoll_create1(0);
  std::vector<Conn> conns(static_cast<size_t>(connections));
  for (size_t i = 0; i < conns.size(); ++i) {
    Conn& c = conns[i];
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (password != "-") {
      SendAll(c.fd, Encode({"AUTH", password}, rng));
      char buf[64];
      // The AUTH reply is read with one recv, and its content is not checked; only a closed or
      // failed connection aborts.
      if (::recv(c.fd, buf, sizeof buf, 0) <= 0) return 1;
    }
    epoll_event ev{};
    // Only readability is watched: requests go out through the blocking SendAll.
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long long completed = 0;
  // Every connection starts with a full pipeline. This happens after the clock starts, so priming
  // counts in the elapsed time.
  for (Conn& c : conns) {
    std::string batch;
    for (size_t k = 0; k < pipeline; ++k) batch += Encode(words, rng);
    SendAll(c.fd, batch);
    c.inFlight = pipeline;
  }
  std::vector<epoll_event> events(static_cast<size_t>(connections));
  char buf[65536];
  bool running = true;
  while (running) {
    const int n = epoll_wait(ep, events.data(), connections, 100);
    // The deadline is checked once per wake-up. Replies in this round are still counted, but no
    // new batch follows, and the loop then exits.
    if (std::chrono::steady_clock::now() >= end) running = false;
    for (int e = 0; e < n; ++e) {
      Conn& c = conns[events[e].data.u64];
      // One recv per event; epoll is level-triggered, so bytes left in the socket wake the next
      // epoll_wait.
      const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got <= 0) return 1;
      c.in.append(buf, static_cast<size_t>(got));
      size_t done = 0;
      size_t pos = 0;
      // Frames every complete reply in the buffer; a partial one stays at the front for the next
      // recv.
      while (size_t len = ReplyLength(c.in, pos)) {
        pos += len;
        ++done;
      }
      c.in.erase(0, pos);
      completed += static_cast<long long>(done);
      c.inFlight -= done;
      // A batch is refilled only when all its replies are in, so at most `pipeline` requests are
      // outstanding, and each batch costs a full round trip.
      if (running && c.inFlight == 0) {
        std::string batch;
        for (size_t k = 0; k < pipeline; ++k) batch += Encode(words, rng);
        SendAll(c.fd, batch);
        c.inFlight = pipeline;
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Only replies are counted. Elapsed runs to the last wake-up, up to 100 ms past the deadline.
  std::printf("%lld requests in %.2fs: %.0f requests/s\n", completed, elapsed, completed / elapsed);
  return 0;
}
