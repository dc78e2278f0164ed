/*
 * Runs the server binary as a child process in a fresh temporary directory, with a generated
 * config.ini and with stdout and stderr both written to stdout.txt, and gives tests a blocking
 * RESP client over loopback. ServerProcess picks free ports, fills the {port} and {web_port}
 * placeholders, forks and execs, and can poll stdout.txt for the start line. Kill, WaitExit and
 * Restart keep the exited_ flag current, so Restart and the destructor know whether a child is
 * still running. Client frames requests with the bench helpers, buffers received bytes and cuts
 * them into whole replies with the bench reply scanner.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The bench programs' own framing, shared rather than written again here.
#include "../../bench/client/resp_reply.h"
#include "../../bench/loopback.h"

namespace quorvel::testing {
namespace {

// Moves past the inserted text after each replacement, so a replacement that contains the searched
// text is not scanned again.
void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// When QUORVEL_TEST_EVENT_LOOP is set and not empty, inserts an event_loop line right after the
// first [server] header, or appends a new [server] section holding it.
void AddTestEventLoop(std::string& config) {
  const std::string loop = TestEventLoop();
  if (loop.empty()) return;
  const std::string line = "event_loop = " + loop + "\n";
  const std::string_view header = "[server]\n";
  if (const size_t at = config.find(header); at != std::string::npos) {
    config.insert(at + header.size(), line);
  } else {
    config += "\n[server]\n" + line;
  }
}

// Makes io_uring_setup fail with EPERM in this process and what it executes.
void RefuseIoUring() {
  // The filter loads the system call number, returns EPERM for io_uring_setup and allows every
  // other call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // An unprivileged process must set no-new-privs before it may install a filter. If either step
  // fails, the child exits with 126 instead of running without the filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    ::_exit(126);
  }
}

}  // namespace

int FreePort() { return bench::FreePort(); }

std::string TestEventLoop() {
  const char* loop = std::getenv("QUORVEL_TEST_EVENT_LOOP");
  return loop == nullptr ? "" : loop;
}

std::string Bulk(std::string_view text) {
  std::string out;
  bench::AppendBulk(out, text);
  return out;
}

// Counts non-overlapping occurrences; for example, "aa" in "aaa" counts 1.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// True when the text after the first occurrence of head is exactly one closed-connection line for
// a client of this port followed by the stop line, which is two newlines in all.
bool OneClosedConnectionAfter(const std::string& out, std::string_view head, int port) {
  const size_t at = out.find(head);
  if (at == std::string::npos) return false;
  const std::string tail = out.substr(at + head.size());
  return tail.starts_with("Parse error: read tcp 127.0.0.1:" + std::to_string(port) + "->") &&
         tail.ends_with(": use of closed network connection\nQuorvel server stopped\n") && Count(tail, "\n") == 2;
}

std::string BulkArray(std::initializer_list<std::string_view> items) { return bench::Command(items); }

std::string BulkArray(const std::vector<std::string>& items) { return bench::Command(items); }

// The constructor fills the {port} and {web_port} placeholders; the password line lets Client
// authenticate.
std::string ServerProcess::DefaultConfig() {
  return "[server]\nhost = 127.0.0.1\nport = {port}\npassword = " + std::string(kTestPassword) + "\n[web]\nhost = 127.0.0.1\nport = {web_port}\n";
}

ServerProcess::ServerProcess(std::string configBody, bool waitForStart, size_t dataLimitBytes, bool refuseIoUring)
    : refuseIoUring_(refuseIoUring) {
  char pattern[] = "/tmp/quorvel-test-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // A port found free can be taken before the server binds it, by a suite
  // running beside this one: such a start is tried again on other ports.
  const bool portsPicked = configBody.find("{port}") != std::string::npos ||
                           configBody.find("{web_port}") != std::string::npos;
  // Each attempt takes fresh ports, rewrites config.ini and launches again. A retry happens only
  // when the config had placeholders, fewer than 5 attempts have been made and the output reports
  // the address already in use.
  for (int attempt = 1;; ++attempt) {
    port_ = FreePort();
    // The web port must differ from the server port, since FreePort can return the same number
    // twice.
    do {
      webPort_ = FreePort();
    } while (webPort_ == port_);
    std::string config = configBody;
    ReplaceAll(config, "{port}", std::to_string(port_));
    ReplaceAll(config, "{web_port}", std::to_string(webPort_));
    AddTestEventLoop(config);
    std::ofstream(dir_ + "/config.ini", std::ios::trunc) << config;
    Launch(dataLimitBytes);
    // Without waiting, the child may still be starting or may exit with an error; the caller finds
    // out through Output and WaitExit.
    if (!waitForStart || WaitForOutput("Quorvel server started on", 10s)) return;
    if (!portsPicked || attempt == 5 || Output().find("Address already in use") == std::string::npos) {
      throw std::runtime_error("server did not start:\n" + Output());
    }
    // Kill reaps the failed child and sets exited_, which is cleared again before the next launch.
    Kill();
    exited_ = false;
  }
}

// Relaunches in the same directory with the existing config.ini and without a data limit, so files
// from the previous run are still there. The child must already have been reaped by Kill or
// WaitExit.
void ServerProcess::Restart(bool waitForStart) {
  if (!exited_) throw std::logic_error("Restart before the process has exited");
  exited_ = false;
  // The previous run's start line must not count for this one.
  std::ofstream(dir_ + "/stdout.txt", std::ios::trunc);
  Launch(0);
  if (waitForStart && !WaitForOutput("Quorvel server started on", 10s)) {
    throw std::runtime_error("server did not start again:\n" + Output());
  }
}

void ServerProcess::Kill() {
  if (exited_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  exited_ = true;
}

void ServerProcess::Launch(size_t dataLimitBytes) {
  // In the child (pid 0), changing into the temporary directory makes config.ini, stdout.txt and
  // data/ resolve there. Any failure before exec ends the child with 127.
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    if (dataLimitBytes > 0) {
      // Sets both the soft and hard limit on the child's data size; a value of 0 sets no limit.
      const rlimit limit{dataLimitBytes, dataLimitBytes};
      ::setrlimit(RLIMIT_DATA, &limit);
    }
    // Both stdout and stderr go to the same truncated file, so console lines and errors appear in
    // one file in the order they were written.
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (refuseIoUring_) RefuseIoUring();
    ::execl(QUORVEL_SERVER_BINARY, "quorvel-server", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

// A child still running is killed and reaped, so no server outlives its test; errors while
// removing the directory are ignored.
ServerProcess::~ServerProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Reads the whole file again on every call, so it shows everything written up to that moment.
std::string ServerProcess::Output() const {
  std::ifstream in(dir_ + "/stdout.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls every 10 ms. One last check after the deadline catches text that arrived during the final
// sleep.
bool ServerProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return Output().find(text) != std::string::npos;
}

void ServerProcess::Signal(int signal) const { ::kill(pid_, signal); }

// Polls a non-blocking waitpid every 10 ms, checking at least once. Death by signal is reported as
// 128 plus the signal number, so SIGKILL gives 137. Returns nullopt if the child is still running
// at the deadline, leaving exited_ false.
std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// A receiveBuffer above 0 sets SO_RCVBUF before connecting. A source address, when given, is bound
// as the local end first. TCP_NODELAY sends small requests at once.
int ConnectLoopback(int port, int receiveBuffer, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (source != nullptr) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &own.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
      ::close(fd);
      throw std::runtime_error("bind to source address failed");
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Client::Client(int port, bool authenticate, const char* source) {
  fd_ = ConnectLoopback(port, 0, source);
  // A 5-second receive timeout makes a missing reply end the read instead of blocking the test:
  // recv fails and ReadReply returns an empty string.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (authenticate && Call({"AUTH", kTestPassword}) != "+OK\r\n") throw std::runtime_error("AUTH failed");
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops over partial sends and stops quietly on error. MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE, so the failure surfaces only as an empty reply.
void Client::Send(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Appends one recv's worth of bytes; returns false on a closed connection, an error or the receive
// timeout.
bool Client::Fill() {
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffered_.append(buf, static_cast<size_t>(n));
  return true;
}

// Where the first buffered reply ends, once all of it is here. Bytes that
// are no reply count as one whole, so the test sees them.
std::optional<size_t> Client::ReplyEnd() const {
  const bench::ReplyScan scan = bench::ScanReply(buffered_);
  switch (scan.status) {
    case bench::ReplyScan::Status::kComplete:
      return scan.length;
    case bench::ReplyScan::Status::kIncomplete:
      return std::nullopt;
    case bench::ReplyScan::Status::kMalformed:
      break;
  }
  return buffered_.size();
}

// True when bytes are already buffered or are waiting on the socket; poll with a zero timeout
// never blocks.
bool Client::ReplyArrived() {
  if (!buffered_.empty()) return true;
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

// Returns the first whole reply and removes it from the buffer, reading more until it is complete.
// An empty string means the connection ended or timed out first, and any partial bytes stay
// buffered.
std::string Client::ReadReply() {
  for (;;) {
    if (auto end = ReplyEnd()) {
      std::string reply = buffered_.substr(0, *end);
      buffered_.erase(0, *end);
      return reply;
    }
    if (!Fill()) return "";
  }
}

std::string Client::Call(std::initializer_list<std::string_view> words) {
  Send(BulkArray(words));
  return ReadReply();
}

std::string Client::Call(const std::vector<std::string>& words) {
  Send(BulkArray(words));
  return ReadReply();
}

// Reads and discards bytes until recv returns 0 (the peer closed) or fails with a real error.
// EAGAIN from the receive timeout only loops again until the deadline.
bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  }
  return false;
}

}  // namespace quorvel::testing
