// quorvel-server: reads config.ini from the working directory, serves the
// command port until SIGINT, SIGTERM or SIGHUP, then stops in order and exits 0,
// or 1 when the snapshot could not be saved on the way out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "cache/cache.h"
#include "config/ini_reader.h"
#include "server/event_loops.h"
#include "server/server.h"
#include "util/console.h"
#include "util/huge_pages.h"
#include "web/web_server.h"

namespace {

using quorvel::util::PrintLine;

[[noreturn]] void Fail(const std::string& line) {
  PrintLine(line);
  std::_Exit(1);  // a start-up failure ends the process at once
}

// Whether host names this machine only: 127.0.0.0/8, ::1 (also as
// ::ffff:127.x.y.z) or "localhost".
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// A port that other hosts may reach, guarded by the password every copy of
// this program has, is as good as open: say so, and what to change.
void WarnAboutBuiltInPasswords(const quorvel::config::Config& config) {
  const quorvel::config::Config builtIn;
  const auto warn = [](const char* what, const std::string& host, const char* section) {
    PrintLine(std::string("Warning: the ") + what + " listens on " + host +
              " with the built-in password; set password in [" + section + "] of config.ini");
  };
  if (!IsLoopbackHost(config.Server.Host) && config.Server.Password == builtIn.Server.Password) {
    warn("command port", config.Server.Host, "server");
  }
  if (!IsLoopbackHost(config.Web.Host) && config.Web.Password == builtIn.Web.Password) {
    warn("console", config.Web.Host, "web");
  }
}

// The opt-in memory budget: max_memory applies only with an eviction mode.
void ApplyMemoryBudget(const quorvel::config::Config& config, quorvel::cache::Cache& cache) {
  const auto mode = quorvel::cache::ParseEvictionMode(config.Server.Eviction);
  if (!mode || *mode == quorvel::cache::EvictionMode::Off) return;
  constexpr int64_t kMaxMiB = int64_t{1} << 40;  // beyond any machine; keeps the bytes in range
  const int64_t mib = std::min(config.Server.MaxMemory, kMaxMiB);
  cache.SetMemoryBudget(*mode, mib << 20);
  PrintLine("🧮 Memory budget: " + std::to_string(mib) + " MiB, eviction " + config.Server.Eviction +
            (*mode == quorvel::cache::EvictionMode::Reject ? "" : " (S3-FIFO)"));
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal or session: stop in order rather than die unsaved.
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits for the first stop signal, then stops the server. The signals stay
// blocked in every thread, so a second one during the stop changes nothing.
class ShutdownWatcher {
 public:
  explicit ShutdownWatcher(quorvel::server::Server& server) : server_(server) {}

  void Start() {
    thread_ = std::thread([this] {
      const sigset_t set = StopSignals();
      int signal = 0;
      while (sigwait(&set, &signal) != 0) {
      }
      PrintLine("\n\n🛑 Shutting down...");
      const bool saved = server_.Stop();
      std::lock_guard lock(mu_);
      saved_ = saved;
      stopped_ = true;
      done_.notify_all();
    });
  }

  // Whether the stop saved the snapshot.
  bool WaitUntilStopped() {
    bool saved = false;
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [this] { return stopped_; });
      saved = saved_;
    }
    thread_.join();
    return saved;
  }

 private:
  quorvel::server::Server& server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable done_;
  bool stopped_ = false;
  bool saved_ = false;
};

}  // namespace

int main() {
  // Block the stop signals before any thread exists so every thread inherits
  // the mask and only the watcher receives them.
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  PrintLine("====================================");
  PrintLine("  🚀 Quorvel - in-memory key/value cache");
  PrintLine("====================================");
  PrintLine("");
  if (auto heap = quorvel::util::HugePageHeap()) PrintLine("🧱 Heap on huge pages (" + *heap + ")");

  PrintLine("📥 Loading configuration...");
  auto loaded = quorvel::config::LoadFromFile("config.ini");
  if (!loaded.ok()) Fail("❌ Error loading config: " + loaded.error());
  quorvel::config::Config config = std::move(*loaded);

  PrintLine("🔍 Validating configuration...");
  if (auto valid = quorvel::config::Validate(config); !valid.ok()) Fail("❌ Invalid config: " + valid.error());
  PrintLine("✅ Configuration loaded successfully");
  WarnAboutBuiltInPasswords(config);

  PrintLine("🔧 Creating server instance...");
  auto server = quorvel::server::Server::NewServer(&config);
  if (!server) Fail("❌ Failed to create server instance");
  ApplyMemoryBudget(config, *server->GetCache());

  // --- web console: built on the server's keyspace, served on its own thread ---
  PrintLine("🔧 Creating web server instance...");
  auto web = quorvel::web::WebServer::NewWebServer(server->GetCache(), &config);
  if (!web) Fail("❌ Failed to create web server instance");
  web->SetServerFacts({[&server] { return server->ConnectedClients(); }, std::string(server->EventLoopName()),
                       server->GetRDBManager()});
  PrintLine("🌐 Starting web server in background...");
  std::thread webTask;
  if (auto listening = web->Listen(); !listening.ok()) {
    PrintLine("❌ Web server error: " + listening.error());  // the command server goes on without a console
  } else {
    webTask = std::thread([&web] {
      if (auto served = web->Serve(); !served.ok()) PrintLine("❌ Web server error: " + served.error());
    });
  }
  // --- end web console ---

  PrintLine("🔌 Setting up shutdown handler...");
  ShutdownWatcher watcher(*server);
  watcher.Start();

  PrintLine("🚀 Starting main server...");
  PrintLine("");
  if (auto started = server->Start(); !started.ok()) Fail("❌ Server error: " + started.error());

  // The accept loop ended because a stop began: let it finish, then leave.
  const bool saved = watcher.WaitUntilStopped();
  // The console reads the keyspace: stop it before the server and its keyspace go.
  web->Stop();
  if (webTask.joinable()) webTask.join();
  server.reset();
  // A supervisor must see that the data in memory did not reach the disk.
  return saved ? 0 : 1;
}
