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

  // The whole transcript of the stop: the save comes before the connections
  // are closed, each closed connection reports its failed read.
  const std::string stopped = server.Output();
  const std::string head =
      "\n\n🛑 Shutting down...\nSaving RDB before shutdown...\nRDB saved successfully at data/dump.rdb\n";
  const size_t shutdown = stopped.find(head);
  ASSERT_NE(shutdown, std::string::npos) << stopped;
  std::vector<std::string> lines;
  for (size_t pos = shutdown + head.size(), lf; (lf = stopped.find('\n', pos)) != std::string::npos; pos = lf + 1) {
    lines.push_back(stopped.substr(pos, lf - pos));
  }
  const std::string server_side = "Parse error: read tcp 127.0.0.1:" + std::to_string(server.port()) + "->127.0.0.1:";
  ASSERT_EQ(lines.size(), 4u) << stopped;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(lines[i].starts_with(server_side)) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(": use of closed network connection")) << lines[i];
  }
  EXPECT_EQ(lines[3], "Quorvel server stopped");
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
  EXPECT_TRUE(out.ends_with(kStopLinesAfterSave)) << out;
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
