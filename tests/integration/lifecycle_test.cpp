// Console lines and exit statuses of the process: start, refused starts, stop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace quorvel::testing {
namespace {

const std::string kBanner =
    "====================================\n"
    "  🚀 Quorvel - ";

const std::string kStartLines =
    "📥 Loading configuration...\n"
    "🔍 Validating configuration...\n"
    "✅ Configuration loaded successfully\n"
    "🔧 Creating server instance...\n";

TEST(Lifecycle, StartsAndStopsWithThreeIdleClients) {
  ServerProcess server;
  const std::string out = server.Output();
  EXPECT_EQ(out.rfind(kBanner, 0), 0u);
  EXPECT_NE(out.find("====================================\n\n" + kStartLines), std::string::npos);
  EXPECT_NE(out.find("🚀 Starting main server...\n\nQuorvel server started on 127.0.0.1:" + std::to_string(server.port()) + "\n"),
            std::string::npos);

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(server.port()));
  // A stop that lands while a connection is still finishing a reply ends it
  // without a read; give each one time to be back waiting for a request.
  for (auto& client : idle) ASSERT_EQ(client->Call({"PING"}), "+PONG\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.Signal(SIGINT);
  server.Signal(SIGINT);  // a second signal does not cut the stop short
  ASSERT_EQ(server.WaitExit(), 0);

  const std::string stopped = server.Output();
  const size_t shutdown = stopped.find("\n\n🛑 Shutting down...\n");
  ASSERT_NE(shutdown, std::string::npos);
  const std::string tail = stopped.substr(shutdown);
  size_t parseErrors = 0;
  for (size_t pos = 0; (pos = tail.find("Parse error: read tcp ", pos)) != std::string::npos; ++pos) ++parseErrors;
  EXPECT_EQ(parseErrors, 3u) << tail;
  EXPECT_NE(tail.find("use of closed network connection"), std::string::npos);
  EXPECT_TRUE(tail.ends_with("Quorvel server stopped\n")) << tail;
  for (auto& client : idle) EXPECT_TRUE(client->WaitClosed());

  // The port is closed afterwards.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(Lifecycle, SigtermWithNoClients) {
  ServerProcess server;
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(), 0);
  const std::string out = server.Output();
  EXPECT_TRUE(out.ends_with("\n\n🛑 Shutting down...\nQuorvel server stopped\n")) << out;
}

TEST(Lifecycle, InvalidConfigExitsWithOne) {
  ServerProcess server("[server]\nport = 0\n", /*waitForStart=*/false);
  ASSERT_EQ(server.WaitExit(), 1);
  const std::string out = server.Output();
  EXPECT_TRUE(out.ends_with("📥 Loading configuration...\n🔍 Validating configuration...\n"
                            "❌ Invalid config: 服务器端口必须在 1-65535 之间\n"))
      << out;
}

TEST(Lifecycle, PortInUseExitsWithOne) {
  ServerProcess first;
  ServerProcess second("[server]\nhost = 127.0.0.1\nport = " + std::to_string(first.port()) + "\n",
                       /*waitForStart=*/false);
  ASSERT_EQ(second.WaitExit(), 1);
  const std::string out = second.Output();
  const std::string expected = "🚀 Starting main server...\n\n❌ Server error: 监听失败: listen tcp 127.0.0.1:" +
                               std::to_string(first.port()) + ": bind: Address already in use\n";
  EXPECT_TRUE(out.ends_with(expected)) << out;
  EXPECT_EQ(Client(first.port()).Call({"PING"}), "+PONG\r\n");
}

TEST(Lifecycle, UnreadableConfigExitsWithOne) {
  ServerProcess server("[server]\nhost = " + std::string(70000, 'h') + "\n", /*waitForStart=*/false);
  ASSERT_EQ(server.WaitExit(), 1);
  EXPECT_NE(server.Output().find("❌ Error loading config: 读取配置文件失败: "), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
