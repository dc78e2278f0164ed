#include "web/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "util/string_map.h"
#include "util/text.h"

namespace quorvel::web {
namespace {

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

Millis ToMillis(time_t sec, time_t usec) { return Millis(sec * 1000 + usec / 1000); }

Millis Until(TimePoint when) { return std::chrono::duration_cast<Millis>(when - SteadyClock::now()); }

// >0 ready, 0 timed out, <0 failed.
int Poll(int fd, short events, Millis timeout) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(std::max(timeout, Millis(0)).count()));
  } while (n < 0 && errno == EINTR);
  return n;
}

void PeerAddress(int fd, int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (query(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// What a handler asked for the answer it is writing; set on the worker's
// thread for the length of one request.
struct AnswerPlan {
  Millis delay{0};
};
thread_local AnswerPlan* tAnswerPlan = nullptr;

// One client connection. At any moment either the reactor or one worker
// owns it (handed over under a lock), so its fields need no lock of their own.
struct Conn {
  // Written by the reactor only: a connection stays Queued while a worker
  // serves it, so the reactor reads its own value.
  enum class State { Waiting, Queued, Delayed, Writing };

  int fd = -1;
  std::string address;
  int port = 0;
  State state = State::Waiting;
  uint32_t watched = 0;  // the epoll events registered; 0 when not registered
  std::string in;        // received bytes no request has used yet
  size_t scanned = 0;    // how much of in has been searched for the end of the headers
  size_t served = 0;     // requests answered
  TimePoint idleUntil;   // waiting with nothing received: closed at this time
  TimePoint headersBy;   // waiting with part of a request: closed at this time
  std::string out;       // a held answer and how much of it is written
  size_t sent = 0;
  TimePoint due;      // when the held answer goes out
  TimePoint writeBy;  // writing it: closed at this time
  bool closeAfter = false;

  // Whether in holds a request's whole line and headers (an empty line).
  bool HeadersComplete() {
    for (size_t i = std::max<size_t>(scanned, 1); i < in.size(); ++i) {
      if (in[i] == '\n' && (in[i - 1] == '\n' || (i >= 2 && in[i - 1] == '\r' && in[i - 2] == '\n'))) return true;
    }
    scanned = in.size();
    return false;
  }
};

// A connection's socket as the library reads and writes it on a worker:
// first the bytes the reactor already received, then the socket itself.
// Each request gets an allowance of bytes; once it is spent, reads fail and
// the connection ends after the current answer. Reads also end at the
// request's deadline, however the bytes trickle in.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& conn, Millis readTimeout, Millis writeTimeout, TimePoint deadline)
      : conn_(conn), readTimeout_(readTimeout), writeTimeout_(writeTimeout), deadline_(deadline) {}

  void Allow(size_t bytes) { allowance_ = bytes; }
  void EndAfterRequest() { ending_ = true; }
  bool Ending() const { return ending_; }
  // Drops the bytes this request used, keeping any that follow it.
  void Consume() {
    conn_.in.erase(0, pos_);
    conn_.scanned = 0;
    pos_ = 0;
  }
  std::string TakeHeld() { return std::move(held_); }

  bool is_readable() const override { return pos_ < conn_.in.size() || Poll(conn_.fd, POLLIN, ReadWait()) > 0; }
  bool is_writable() const override { return Poll(conn_.fd, POLLOUT, writeTimeout_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (allowance_ == 0) {
      ending_ = true;
      return -1;
    }
    if (pos_ == conn_.in.size()) {
      conn_.in.clear();
      pos_ = 0;
      // A read that fails (timed out, past the deadline, closed) leaves the
      // request cut off: what follows on the socket is no new request.
      if (Poll(conn_.fd, POLLIN, ReadWait()) <= 0) {
        ending_ = true;
        return -1;
      }
      char buffer[4096];
      ssize_t n;
      do {
        n = ::recv(conn_.fd, buffer, sizeof buffer, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        ending_ = true;
        return n;
      }
      conn_.in.append(buffer, static_cast<size_t>(n));
    }
    const size_t n = std::min({size, allowance_, conn_.in.size() - pos_});
    std::memcpy(ptr, conn_.in.data() + pos_, n);
    pos_ += n;
    allowance_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (tAnswerPlan && tAnswerPlan->delay.count() > 0) {
      held_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (Poll(conn_.fd, POLLOUT, writeTimeout_) <= 0) return -1;
    ssize_t n;
    do {
      n = ::send(conn_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.address;
    port = conn_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    PeerAddress(conn_.fd, ::getsockname, ip, port);
  }
  socket_t socket() const override { return conn_.fd; }

 private:
  Millis ReadWait() const { return std::min(readTimeout_, Until(deadline_)); }

  Conn& conn_;
  Millis readTimeout_;
  Millis writeTimeout_;
  TimePoint deadline_;
  size_t allowance_ = 0;
  size_t pos_ = 0;
  bool ending_ = false;
  std::string held_;
};

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

int BodyRefusal(const httplib::Request& req) {
  const std::string encoding = req.get_header_value("Content-Encoding");
  if (!encoding.empty() && !util::EqualsIgnoringAsciiCase(encoding, "identity")) return 415;
  if (req.has_header("Content-Length")) {
    const std::string text = req.get_header_value("Content-Length");
    uint64_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > BoundedHttpServer::kMaxBodyBytes)) {
      return 413;
    }
  }
  return 0;
}

// The library's task queue, replaced: its accept loop hands each socket over
// at once (enqueue runs the task inline, which is process_and_close_socket),
// and the reactor thread and the workers serve from there.
class BoundedHttpServer::Reactor final : public httplib::TaskQueue {
 public:
  explicit Reactor(BoundedHttpServer& server)
      : server_(server),
        readTimeout_(ToMillis(server.read_timeout_sec_, server.read_timeout_usec_)),
        writeTimeout_(ToMillis(server.write_timeout_sec_, server.write_timeout_usec_)),
        idleTimeout_(Millis(server.keep_alive_timeout_sec_ * 1000)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { Run(); });
    for (size_t i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Work(); });
    server_.reactor_ = this;
  }

  ~Reactor() override {
    shutdown();
    ::close(epoll_);
    ::close(wake_);
  }

  void enqueue(std::function<void()> fn) override { fn(); }

  // The accept loop has ended: answers in progress are finished, every
  // other connection is closed.
  void shutdown() override {
    if (!thread_.joinable()) return;
    server_.reactor_ = nullptr;
    {
      std::lock_guard lock(inboxMu_);
      stopping_ = true;
    }
    Wake();
    thread_.join();
    {
      std::lock_guard lock(queueMu_);
      stopWorkers_ = true;
    }
    queueReady_.notify_all();
    for (auto& worker : workers_) worker.join();
    // Every thread is gone: what is left of the connections is ours.
    for (int fd : adopted_) ::close(fd);
    for (auto& [fd, conn] : conns_) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    conns_.clear();
  }

  // From the accept loop's thread.
  void Adopt(int fd) {
    {
      std::lock_guard lock(inboxMu_);
      if (!stopping_) {
        adopted_.push_back(fd);
        fd = -1;
      }
    }
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    Wake();
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // --- the reactor thread ---

  void Run() {
    epoll_event events[64];
    auto lastScan = SteadyClock::now();
    for (;;) {
      Millis timeout(100);
      if (!due_.empty()) timeout = std::clamp(Until(due_.begin()->first) + Millis(1), Millis(0), timeout);
      const int n = ::epoll_wait(epoll_, events, 64, static_cast<int>(timeout.count()));
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          uint64_t count;
          [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
          continue;
        }
        OnEvent(*static_cast<Conn*>(events[i].data.ptr));
      }
      std::vector<int> adopted;
      std::vector<Conn*> returned;
      {
        std::lock_guard lock(inboxMu_);
        if (stopping_) return;
        adopted.swap(adopted_);
        returned.swap(returned_);
      }
      for (int fd : adopted) Admit(fd);
      for (Conn* conn : returned) OnReturned(*conn);
      const TimePoint now = SteadyClock::now();
      while (!due_.empty() && due_.begin()->first <= now) {
        Conn& conn = *due_.begin()->second;
        due_.erase(due_.begin());
        StartWrite(conn);
      }
      if (now - lastScan >= Millis(100)) {
        lastScan = now;
        CloseOverdue(now);
      }
    }
  }

  void Admit(int fd) {
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    PeerAddress(fd, ::getpeername, conn->address, conn->port);
    size_t& open = perAddress_[conn->address];
    if (open >= kMaxConnectionsPerAddress || conns_.size() >= kMaxConnections) {
      if (open == 0) perAddress_.erase(conn->address);
      ::close(fd);
      return;
    }
    ++open;
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    Conn& ref = *conn;
    conns_.emplace(fd, std::move(conn));
    EnterWaiting(ref);
  }

  // Registers or changes what epoll reports for conn; 0 unregisters.
  void Watch(Conn& conn, uint32_t events) {
    if (events == conn.watched) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &conn;
    const int op = events == 0 ? EPOLL_CTL_DEL : conn.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    ::epoll_ctl(epoll_, op, conn.fd, &ev);
    conn.watched = events;
  }

  void EnterWaiting(Conn& conn) {
    const TimePoint now = SteadyClock::now();
    conn.state = Conn::State::Waiting;
    conn.idleUntil = now + idleTimeout_;
    conn.headersBy = now + kRequestDeadline;
    if (conn.HeadersComplete()) return Dispatch(conn);
    Watch(conn, EPOLLIN);
  }

  void OnEvent(Conn& conn) {
    if (conn.state == Conn::State::Writing) return ContinueWrite(conn);
    if (conn.state != Conn::State::Waiting) return;
    const bool wasEmpty = conn.in.empty();
    bool ended = false;  // the peer closed (at least its side) or failed
    char buffer[16384];
    while (conn.in.size() <= kMaxHeaderBytes) {
      const ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        conn.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = true;
      break;
    }
    // The deadline counts from a request's first byte.
    if (wasEmpty && !conn.in.empty()) conn.headersBy = SteadyClock::now() + kRequestDeadline;
    // Past the bound the library answers 400 when its allowance runs out.
    // A request whose sender then closed its side is still answered.
    if (conn.HeadersComplete() || conn.in.size() > kMaxHeaderBytes) return Dispatch(conn);
    if (ended) Close(conn);
  }

  void Dispatch(Conn& conn) {
    Watch(conn, 0);
    {
      std::lock_guard lock(queueMu_);
      if (queue_.size() < kMaxQueuedRequests) {
        conn.state = Conn::State::Queued;
        queue_.push_back(&conn);
        queueReady_.notify_one();
        return;
      }
    }
    [[maybe_unused]] const ssize_t n = ::send(conn.fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_NOSIGNAL);
    Close(conn);
  }

  void OnReturned(Conn& conn) {
    if (!conn.out.empty()) {
      conn.state = Conn::State::Delayed;
      due_.emplace(conn.due, &conn);
    } else if (conn.closeAfter) {
      Close(conn);
    } else {
      EnterWaiting(conn);
    }
  }

  void StartWrite(Conn& conn) {
    conn.state = Conn::State::Writing;
    conn.writeBy = SteadyClock::now() + writeTimeout_;
    ContinueWrite(conn);
  }

  void ContinueWrite(Conn& conn) {
    while (conn.sent < conn.out.size()) {
      const ssize_t n = ::send(conn.fd, conn.out.data() + conn.sent, conn.out.size() - conn.sent, MSG_NOSIGNAL);
      if (n > 0) {
        conn.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Watch(conn, EPOLLOUT);
      return Close(conn);
    }
    conn.out.clear();
    conn.sent = 0;
    if (conn.closeAfter) return Close(conn);
    EnterWaiting(conn);
  }

  void CloseOverdue(TimePoint now) {
    std::vector<Conn*> overdue;
    for (auto& [fd, conn] : conns_) {
      const bool late =
          (conn->state == Conn::State::Waiting && now >= (conn->in.empty() ? conn->idleUntil : conn->headersBy)) ||
          (conn->state == Conn::State::Writing && now >= conn->writeBy);
      if (late) overdue.push_back(conn.get());
    }
    for (Conn* conn : overdue) Close(*conn);
  }

  void Close(Conn& conn) {
    Watch(conn, 0);
    ::shutdown(conn.fd, SHUT_RDWR);
    ::close(conn.fd);
    auto it = perAddress_.find(conn.address);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    conns_.erase(conn.fd);  // last: conn is gone after this
  }

  // --- the workers ---

  // The first queued connection whose address has workers to spare.
  std::deque<Conn*>::iterator Pickable() {
    return std::ranges::find_if(queue_, [&](const Conn* conn) {
      auto it = busy_.find(conn->address);
      return it == busy_.end() || it->second < kMaxBusyPerAddress;
    });
  }

  void Work() {
    for (;;) {
      Conn* conn;
      {
        std::unique_lock lock(queueMu_);
        queueReady_.wait(lock, [&] { return stopWorkers_ || Pickable() != queue_.end(); });
        if (stopWorkers_) return;
        auto it = Pickable();
        conn = *it;
        queue_.erase(it);
        ++busy_[conn->address];
      }
      Serve(*conn);
      {
        std::lock_guard lock(queueMu_);
        auto it = busy_.find(conn->address);
        if (--it->second == 0) busy_.erase(it);
      }
      queueReady_.notify_one();
      {
        std::lock_guard lock(inboxMu_);
        returned_.push_back(conn);
      }
      Wake();
    }
  }

  // Answers the request whose headers are in conn's buffer.
  void Serve(Conn& conn) {
    ConnStream stream(conn, readTimeout_, writeTimeout_, SteadyClock::now() + kRequestDeadline);
    stream.Allow(kMaxHeaderBytes);
    AnswerPlan plan;
    tAnswerPlan = &plan;
    const bool last = conn.served + 1 >= server_.keep_alive_max_count_;
    bool closed = false;
    const bool served = server_.process_request(stream, last, closed, [&](httplib::Request& req) {
      // The headers are in: from here on the allowance is the body's.
      if (BodyRefusal(req) != 0) {
        // The body stays unread, so the connection cannot carry another request.
        stream.EndAfterRequest();
        req.headers.erase("Connection");
        req.set_header("Connection", "close");
      }
      stream.Allow(kMaxBodyBytes);
      // A request with neither length nor chunked coding has no body; the
      // library would otherwise wait for the peer to close.
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
        req.set_header("Content-Length", "0");
      // Brotli at the library's setting costs seconds on a large page; gzip
      // or nothing.
      const std::string accepted = req.get_header_value("Accept-Encoding");
      req.headers.erase("Accept-Encoding");
      if (accepted.find("gzip") != std::string::npos) req.set_header("Accept-Encoding", "gzip");
    });
    tAnswerPlan = nullptr;
    ++conn.served;
    stream.Consume();
    conn.closeAfter = !served || closed || last || stream.Ending();
    conn.out = stream.TakeHeld();
    conn.sent = 0;
    conn.due = SteadyClock::now() + plan.delay;
  }

  BoundedHttpServer& server_;
  const Millis readTimeout_;
  const Millis writeTimeout_;
  const Millis idleTimeout_;
  const int epoll_;
  const int wake_;
  std::thread thread_;
  std::vector<std::thread> workers_;

  // Handed to the reactor thread by the accept loop and the workers.
  std::mutex inboxMu_;
  std::vector<int> adopted_;     // guarded by inboxMu_
  std::vector<Conn*> returned_;  // guarded by inboxMu_
  bool stopping_ = false;        // guarded by inboxMu_

  // The reactor thread's own.
  absl::flat_hash_map<int, std::unique_ptr<Conn>> conns_;
  util::StringMap<size_t> perAddress_;
  std::multimap<TimePoint, Conn*> due_;

  // Requests whose headers are in, waiting for a worker.
  std::mutex queueMu_;
  std::condition_variable queueReady_;
  std::deque<Conn*> queue_;       // guarded by queueMu_
  util::StringMap<size_t> busy_;  // guarded by queueMu_: workers serving each address
  bool stopWorkers_ = false;      // guarded by queueMu_
};

BoundedHttpServer::BoundedHttpServer() {
  new_task_queue = [this] { return new Reactor(*this); };
  set_payload_max_length(kMaxBodyBytes);
  // Reuse the address of a closed listener, but never share a live one: the
  // library's default would let a second process bind the same port.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A client that asks before sending its body hears the refusal at once.
  set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
    const int refusal = BodyRefusal(req);
    if (refusal == 0) return 100;
    res.status = refusal;
    return refusal;
  });
  set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const int refusal = BodyRefusal(req);
    if (refusal == 0) return HandlerResponse::Unhandled;
    res.status = refusal;
    return HandlerResponse::Handled;
  });
}

bool BoundedHttpServer::Bind(const std::string& host, int port) {
  if (!bind_to_port(host, port)) return false;
  ::listen(svr_sock_, kListenBacklog);  // on a listening socket, changes only the queue's length
  return true;
}

void BoundedHttpServer::Close() {
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

BoundedHttpServer::~BoundedHttpServer() = default;

void BoundedHttpServer::DelayAnswer(std::chrono::milliseconds delay) {
  if (tAnswerPlan) tAnswerPlan->delay = std::max(tAnswerPlan->delay, delay);
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
  Reactor* reactor = reactor_;
  if (!reactor) {
    ::close(sock);
    return false;
  }
  reactor->Adopt(sock);
  return true;
}

}  // namespace quorvel::web
