// [server] event_loop chooses what the command port runs on, and the start
// says which: io_uring wherever the kernel allows it, epoll where it is
// refused (here by a seccomp filter, as a container's would), and a clear
// failure when io_uring is asked for and refused.

#include <gtest/gtest.h>

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "server_process.h"

namespace quorvel::testing {
namespace {

std::string ConfigWithLoop(const std::string& loop) {
  return "[server]\nhost = 127.0.0.1\nport = {port}\npassword = " + std::string(kTestPassword) +
         "\nevent_loop = " + loop + "\n[web]\nhost = 127.0.0.1\nport = {web_port}\n[persistence]\nenabled = false\n";
}

// Whether this machine lets a process set up an io_uring at all (a kernel
// without it, a sysctl or a container's seccomp profile may refuse it).
bool IoUringAllowed() {
  io_uring_params params{};
  const long fd = ::syscall(__NR_io_uring_setup, 4, &params);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

TEST(EventLoop, StartLineNamesTheLoopThatServes) {
  struct Case {
    const char* setting;
    bool refused;
    std::string line;
  };
  std::vector<Case> cases = {
      {"epoll", false, "Event loop: epoll\n"},
      {"epoll", true, "Event loop: epoll\n"},
      {"auto", true, "Event loop: epoll (io_uring unavailable: io_uring_setup: Operation not permitted)\n"},
  };
  if (IoUringAllowed()) {
    cases.push_back({"auto", false, "Event loop: io_uring\n"});
    cases.push_back({"io_uring", false, "Event loop: io_uring\n"});
  } else {
    std::cout << "io_uring is refused here: only the epoll cases run\n";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + (c.refused ? ", io_uring refused" : ""));
    ServerProcess server(ConfigWithLoop(c.setting), true, 0, c.refused);
    ASSERT_TRUE(server.WaitForOutput("Event loop: ")) << server.Output();
    const std::string out = server.Output();
    // Right after the start line, which stays as it was.
    EXPECT_NE(out.find("Quorvel server started on 127.0.0.1:" + std::to_string(server.port()) + "\n" + c.line),
              std::string::npos)
        << out;
    Client client(server.port());
    EXPECT_EQ(client.Call({"SET", "k", "v"}), "+OK\r\n");
    EXPECT_EQ(client.Call({"GET", "k"}), "$1\r\nv\r\n");
  }
}

TEST(EventLoop, RefusedStarts) {
  const struct {
    const char* setting;
    bool refused;
    std::string line;
  } kCases[] = {
      {"io_uring", true,
       "❌ Server error: event_loop = io_uring, but io_uring is unavailable: io_uring_setup: Operation not permitted\n"},
      {"kqueue", false, "❌ Invalid config: 事件循环 event_loop 必须是 auto、io_uring 或 epoll 之一\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting);
    ServerProcess server(ConfigWithLoop(c.setting), false, 0, c.refused);
    ASSERT_EQ(server.WaitExit(), 1) << server.Output();
    const std::string out = server.Output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("Quorvel server started on"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace quorvel::testing
