#pragma once

// Starts the real server binary in a fresh temporary directory with its own
// config.ini and free loopback ports, and talks RESP to it.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

using namespace std::chrono_literals;

// The password DefaultConfig sets; every test connection authenticates with it.
inline constexpr std::string_view kTestPassword = "testpass";

// A loopback port nobody listens on right now.
int FreePort();

// The event loop QUORVEL_TEST_EVENT_LOOP names, or "" when it is not set.
std::string TestEventLoop();

// The console's last lines after a stop whose save went well.
inline constexpr std::string_view kStopLinesAfterSave =
    "\n\n🛑 Shutting down...\nSaving RDB before shutdown...\nRDB saved successfully at data/dump.rdb\n"
    "Quorvel server stopped\n";

// How many times `what` occurs in text (a server's output, say).
size_t Count(const std::string& text, std::string_view what);

// Whether a stopped server's output has, after `head`, exactly the line of
// one connection the stop closed ("Parse error: read tcp 127.0.0.1:<port>->
// ...: use of closed network connection") and then "Quorvel server stopped".
bool OneClosedConnectionAfter(const std::string& out, std::string_view head, int port);

// RESP text written out by the tests, apart from the server's encoders: a
// bulk string, and an array of bulk strings (a request, or a reply of strings).
std::string Bulk(std::string_view text);
std::string BulkArray(std::initializer_list<std::string_view> items);
std::string BulkArray(const std::vector<std::string>& items);

class ServerProcess {
 public:
  // configBody is the text of config.ini; "{port}" and "{web_port}" in it are
  // replaced by free ports. With waitForStart the constructor returns once the
  // server prints its start line.
  // A dataLimitBytes above zero caps the process's heap (RLIMIT_DATA);
  // refuseIoUring makes the kernel refuse the process io_uring (EPERM), as
  // a seccomp filter or kernel.io_uring_disabled would.
  // QUORVEL_TEST_EVENT_LOOP in the environment (auto, io_uring, epoll)
  // becomes `event_loop` in the [server] section, ahead of the config's own
  // lines, so a whole suite can run on either event loop.
  explicit ServerProcess(std::string configBody = DefaultConfig(), bool waitForStart = true, size_t dataLimitBytes = 0,
                         bool refuseIoUring = false);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  static std::string DefaultConfig();  // command and web ports, no snapshot timer noise

  int port() const { return port_; }
  int webPort() const { return webPort_; }
  const std::string& dir() const { return dir_; }
  int pid() const { return pid_; }

  // Everything the process has printed so far.
  std::string Output() const;
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = 5s) const;
  void Signal(int signal) const;
  // Starts the binary again in the same directory with the same ports, once
  // the previous process has exited (or been killed with SIGKILL here).
  void Restart(bool waitForStart = true);
  void Kill();
  // The exit status, or nothing if the process is still running at the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10s);

 private:
  std::string dir_;
  int port_ = 0;
  int webPort_ = 0;
  void Launch(size_t dataLimitBytes);
  bool refuseIoUring_ = false;

  int pid_ = -1;
  bool exited_ = false;
};

// A blocking TCP connection to 127.0.0.1:port with Nagle off; a
// receiveBuffer above zero fixes the socket's receive buffer first, and a
// source (another loopback address, "127.0.0.2") is the client's own address.
// Throws when it cannot connect.
int ConnectLoopback(int port, int receiveBuffer = 0, const char* source = nullptr);

// A blocking RESP client connection with a receive timeout.
class Client {
 public:
  // With authenticate, sends AUTH with kTestPassword first and checks the +OK;
  // source as ConnectLoopback takes it.
  explicit Client(int port, bool authenticate = true, const char* source = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(std::string_view bytes) const;
  // Reads one complete reply and returns its bytes; "" on timeout or close.
  std::string ReadReply();
  // Sends the request and returns the reply bytes.
  std::string Call(std::initializer_list<std::string_view> words);
  std::string Call(const std::vector<std::string>& words);
  // Whether reply bytes have arrived that no ReadReply has taken yet; does not wait.
  bool ReplyArrived();
  // Reads until the peer closes or the timeout passes; true when it closed.
  bool WaitClosed(std::chrono::milliseconds timeout = 3s);
  void Close();

 private:
  bool Fill();
  std::optional<size_t> ReplyEnd() const;

  int fd_ = -1;
  std::string buffered_;
};

}  // namespace quorvel::testing
