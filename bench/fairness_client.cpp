// Latency of a client sending single commands while other clients flood the
// server with pipelined requests.
//
//   fairness_client <host> <port> <password|-> <connections> <requests-per-connection>
//
// Each load connection sends its requests ("SET key:<random below 100000> xyz")
// as fast as the socket takes them and reads the replies as they come; a probe
// connection meanwhile sends "GET key:1", waits for the reply, and sends the
// next. One epoll thread serves all of them, the probe first on every wake-up,
// so the client's own work adds little to the probe's figures. Prints the
// probe's percentiles and the load's throughput.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "client/resp_reply.h"
#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

using quorvel::bench::Command;

int Connect(const std::string& host, int port, const std::string& password) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (password != "-") {
    const std::string auth = Command({"AUTH", password});
    char buf[64];
    if (::send(fd, auth.data(), auth.size(), 0) != static_cast<ssize_t>(auth.size()) || ::recv(fd, buf, sizeof buf, 0) <= 0) {
      std::perror("AUTH");
      std::exit(1);
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Requests are encoded before the clock starts, in batches of this many.
constexpr size_t kBatch = 1000;
// Each wake-up sends at most this much per connection, so the probe is
// looked at often.
constexpr size_t kSendSlice = 64 * 1024;

struct Load {
  int fd = -1;
  size_t batch = 0;         // which of the encoded batches is being sent
  size_t sentOffset = 0;    // into it
  size_t toSend = 0;        // requests not yet sent, the current batch's included
  size_t replyBytes = 0;    // every reply is "+OK\r\n"
  size_t expectedReplies = 0;
  bool Done() const { return replyBytes / 5 >= expectedReplies; }
};

// The complete reply at the front of `in`, if any: its length.
size_t ReplyLength(const std::string& in) {
  const quorvel::bench::ReplyScan scan = quorvel::bench::ScanReply(in);
  if (scan.status == quorvel::bench::ReplyScan::Status::kMalformed) {
    std::fprintf(stderr, "malformed reply\n");
    std::exit(1);
  }
  return scan.length;  // 0 until complete
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s host port password|- connections requests-per-connection\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string password = argv[3];
  const int connections = std::atoi(argv[4]);
  const size_t perConnection = std::strtoull(argv[5], nullptr, 10);
  std::mt19937 rng(7);

  const int ep = epoll_create1(0);
  const int probe = Connect(host, port, password);
  epoll_event pe{};
  pe.events = EPOLLIN;
  pe.data.u64 = UINT64_MAX;
  epoll_ctl(ep, EPOLL_CTL_ADD, probe, &pe);

  std::vector<Load> loads(static_cast<size_t>(connections));
  for (size_t i = 0; i < loads.size(); ++i) {
    loads[i].fd = Connect(host, port, password);
    loads[i].toSend = perConnection;
    loads[i].batch = i;
    loads[i].expectedReplies = perConnection;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, loads[i].fd, &ev);
  }

  const std::string probeRequest = Command({"GET", "key:1"});
  std::vector<double> latenciesMs;
  std::string probeIn;
  Clock::time_point probeSent{};
  bool probeWaiting = false;
  auto sendProbe = [&] {
    probeSent = Clock::now();
    if (::send(probe, probeRequest.data(), probeRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(probeRequest.size())) {
      std::perror("probe send");
      std::exit(1);
    }
    probeWaiting = true;
  };

  // Batches of whole requests; a connection's last batch is cut to its count.
  std::vector<std::string> batches(64);
  std::vector<std::vector<size_t>> requestEnds(batches.size());
  for (size_t b = 0; b < batches.size(); ++b) {
    for (size_t k = 0; k < kBatch; ++k) {
      batches[b] += Command({"SET", "key:" + std::to_string(rng() % 100000), "xyz"});
      requestEnds[b].push_back(batches[b].size());
    }
  }
  // The bytes of the current batch still to send.
  auto batchBytes = [&](const Load& l) {
    const size_t b = l.batch % batches.size();
    const size_t requests = std::min(l.toSend, kBatch);
    return requestEnds[b][requests - 1] - l.sentOffset;
  };

  const auto start = Clock::now();
  sendProbe();
  size_t done = 0;
  std::vector<epoll_event> events(loads.size() + 1);
  char buf[65536];
  while (done < loads.size()) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    // The probe first, so its figures carry as little of the client's own work as possible.
    std::stable_partition(events.begin(), events.begin() + std::max(n, 0),
                          [](const epoll_event& e) { return e.data.u64 == UINT64_MAX; });
    for (int e = 0; e < n; ++e) {
      if (events[e].data.u64 == UINT64_MAX) {
        const ssize_t got = ::recv(probe, buf, sizeof buf, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) {
          std::fprintf(stderr, "the probe connection ended\n");
          return 1;
        }
        probeIn.append(buf, static_cast<size_t>(got));
        if (const size_t len = ReplyLength(probeIn); len > 0 && probeWaiting) {
          probeIn.erase(0, len);
          latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - probeSent).count());
          sendProbe();
        }
        continue;
      }
      Load& l = loads[events[e].data.u64];
      if (l.Done()) continue;
      if (events[e].events & EPOLLIN) {
        for (;;) {
          const ssize_t got = ::recv(l.fd, buf, sizeof buf, 0);
          if (got <= 0) break;
          l.replyBytes += static_cast<size_t>(got);
        }
        if (l.Done()) {
          ++done;
          epoll_ctl(ep, EPOLL_CTL_DEL, l.fd, nullptr);
          continue;
        }
      }
      if ((events[e].events & EPOLLOUT) && l.toSend > 0) {
        const std::string& batch = batches[l.batch % batches.size()];
        const size_t slice = std::min(kSendSlice, batchBytes(l));
        const ssize_t sent = ::send(l.fd, batch.data() + l.sentOffset, slice, MSG_NOSIGNAL);
        if (sent > 0) l.sentOffset += static_cast<size_t>(sent);
        if (batchBytes(l) == 0) {
          l.toSend -= std::min(l.toSend, kBatch);
          l.sentOffset = 0;
          l.batch += loads.size();
        }
        if (l.toSend == 0) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = events[e].data.u64;
          epoll_ctl(ep, EPOLL_CTL_MOD, l.fd, &ev);
        }
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latenciesMs.begin(), latenciesMs.end());
  auto pct = [&](double p) {
    if (latenciesMs.empty()) return 0.0;
    return latenciesMs[std::min(latenciesMs.size() - 1, static_cast<size_t>(p * latenciesMs.size()))];
  };
  std::printf("load: %zu x %zu SETs in %.2fs (%.0f requests/s); probe: %zu single GETs, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              loads.size(), perConnection, elapsed, loads.size() * perConnection / elapsed, latenciesMs.size(), pct(0.50),
              pct(0.99), latenciesMs.empty() ? 0.0 : latenciesMs.back());
  return 0;
}
