#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "cache/cache.h"
#include "config/config.h"
#include "web/http_server.h"
#include "web/sampler.h"
#include "util/failure_budget.h"
#include "util/result.h"
#include "web/sessions.h"

namespace quorvel::web {

// The web management console: login sessions, the pages over database 0, the
// form actions and the statistics API, served over HTTP beside the command port.
//
// Thread safety: handlers run on the HTTP server's pool threads at the same
// time as each other and as the command server. They reach the keyspace only
// through database operations that lock for themselves, and the session table
// locks for itself.
class WebServer {
 public:
  using Request = httplib::Request;
  using Response = httplib::Response;
  using Handler = std::function<void(const Request&, Response&)>;

  static constexpr std::string_view kSessionCookie = "session_id";
  static constexpr std::chrono::minutes kSweepPeriod{30};

  // A console over that keyspace, its session sweep already running; none
  // when either argument is missing.
  static std::unique_ptr<WebServer> NewWebServer(cache::Cache* cache, const config::Config* config,
                                                 SessionTable::Clock clock = std::chrono::steady_clock::now);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Starting is two steps, so the start transcript comes out in one order:
  // Listen registers the routes, prints the start line and opens the
  // listener, giving the failure's text; Serve then answers requests until
  // Stop, usually on a thread of its own.
  util::Result<void> Listen();
  util::Result<void> Serve();
  // Closes the listener; a running Serve returns once the requests in
  // progress are answered.
  void Stop();

  // next, run only for a request with a live session; others go to /login.
  Handler CheckAuth(Handler next);
  // next, run for a request that cannot change anything (GET, HEAD) or
  // that comes from the console's own pages; others get 403.
  static Handler SameOriginOnly(Handler next);
  bool isValidSession(std::string_view id) { return sessions_.Check(id); }

  // What the status page, the charts and /metrics show of the command
  // server. REQUIRES: before Listen.
  void SetServerFacts(ServerFacts facts) { facts_ = std::move(facts); }
  Sampler& GetSampler() { return sampler_; }

  void LoginHandler(const Request& req, Response& res);
  void LogoutHandler(const Request& req, Response& res);
  void DashboardHandler(const Request& req, Response& res);
  void KeysHandler(const Request& req, Response& res);
  void KeyDetailHandler(const Request& req, Response& res);
  void OperationsHandler(const Request& req, Response& res);
  void SetStringHandler(const Request& req, Response& res);
  void DeleteKeyHandler(const Request& req, Response& res);
  void InsertExamplesHandler(const Request& req, Response& res);
  void StatsAPIHandler(const Request& req, Response& res);
  void SamplesAPIHandler(const Request& req, Response& res);
  void BrowseHandler(const Request& req, Response& res);
  void StatusHandler(const Request& req, Response& res);
  void MetricsHandler(const Request& req, Response& res);

 private:
  WebServer(cache::Cache& cache, const config::WebConfig& config, SessionTable::Clock clock);
  void RegisterRoutes();
  // The chart library's files, served from the binary.
  void RegisterAssets();
  // The handler on every method for paths the pattern matches in full.
  void Route(const std::string& pattern, const Handler& handler);
  void cleanupSessions(std::stop_token stop);
  std::string ListenAddress() const;
  // The figures /metrics and the status page share, read now.
  struct Facts;
  Facts ReadFacts();

  cache::Cache& cache_;
  const config::WebConfig config_;
  SessionTable sessions_;
  // Failed logins per client address: past the budget, login answers wait.
  util::FailureBudget loginBudget_{"console login"};
  // Wrong /metrics tokens per client address, likewise.
  util::FailureBudget metricsBudget_{"metrics token"};
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  ServerFacts facts_;
  Sampler sampler_{cache_, [this] { return facts_.connectedClients ? facts_.connectedClients() : 0; }};
  BoundedHttpServer http_;
  std::mutex stopMu_;
  bool stopped_ = false;  // guarded by stopMu_
  std::jthread sweeper_;
};

}  // namespace quorvel::web
