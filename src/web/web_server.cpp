#include "web/web_server.h"

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <system_error>
#include <mutex>

#include "util/console.h"
#include "util/text.h"
#include "web/request_values.h"
#include "web/templates.h"

namespace quorvel::web {
namespace {

constexpr std::string_view kLoginError = "Invalid username or password";

void Redirect(httplib::Response& res, const std::string& to) { res.set_redirect(to, 302); }

// The login page, with the error box when error is not empty.
void SendLogin(httplib::Response& res, std::string_view error) {
  kainjow::mustache::data page;
  if (!error.empty()) page.set("Error", std::string(error));
  if (auto html = RenderPage(Page::Login, page)) return res.set_content(*html, "text/html; charset=utf-8");
  res.status = 500;
}

// Whether the request comes from a page of this console: its Origin (or,
// without one, its Referer) is http or https on exactly the host and port
// the request was sent to. https is accepted for a TLS proxy in front.
// With neither header it is a script or a tool, not a browser posting
// from another site (browsers send Origin on every cross-site POST), and
// it passes.
bool FromOwnOrigin(const httplib::Request& req) {
  const bool hasOrigin = req.has_header("Origin");
  if (!hasOrigin && !req.has_header("Referer")) return true;
  const std::string source = req.get_header_value(hasOrigin ? "Origin" : "Referer");
  const std::string host = req.get_header_value("Host");
  if (host.empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (source.size() < scheme.size() ||
        !util::EqualsIgnoringAsciiCase(std::string_view(source).substr(0, scheme.size()), scheme)) {
      continue;
    }
    const std::string_view rest = std::string_view(source).substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (hasOrigin && authority.size() != rest.size()) return false;  // an origin has no path
    return util::EqualsIgnoringAsciiCase(authority, host);
  }
  return false;  // "null", another scheme, or no scheme at all
}

}  // namespace

std::unique_ptr<WebServer> WebServer::NewWebServer(cache::Cache* cache, const config::Config* config,
                                                   SessionTable::Clock clock) {
  if (!cache || !config) return nullptr;
  return std::unique_ptr<WebServer>(new WebServer(*cache, config->Web, std::move(clock)));
}

WebServer::WebServer(cache::Cache& cache, const config::WebConfig& config, SessionTable::Clock clock)
    : cache_(cache), config_(config), sessions_(std::move(clock)) {
  sweeper_ = std::jthread([this](std::stop_token stop) { cleanupSessions(stop); });
}

WebServer::~WebServer() { Stop(); }

std::string WebServer::ListenAddress() const { return config_.Host + ":" + std::to_string(config_.Port); }

util::Result<void> WebServer::Listen() {
  RegisterRoutes();
  const std::string address = ListenAddress();
  util::PrintLine("Web management interface started on http://" + address);
  std::lock_guard lock(stopMu_);
  if (stopped_) return {};
  // QUORVEL_CONSOLE_SAMPLER=off leaves the charts empty: for measuring what
  // the sampler costs the command port.
  const char* sampling = std::getenv("QUORVEL_CONSOLE_SAMPLER");
  if (sampling == nullptr || std::string_view(sampling) != "off") sampler_.Start();
  errno = 0;
  if (!http_.Bind(config_.Host.empty() ? "0.0.0.0" : config_.Host, static_cast<int>(config_.Port))) {
    const int error = errno;
    return util::Error{"listen tcp " + address + ": " +
                       (error != 0 ? std::error_code(error, std::generic_category()).message()
                                   : "cannot listen on this address")};
  }
  return {};
}

util::Result<void> WebServer::Serve() {
  if (!http_.listen_after_bind()) return util::Error{"accept tcp " + ListenAddress() + ": the listener failed"};
  return {};
}

void WebServer::Stop() {
  {
    std::lock_guard lock(stopMu_);
    stopped_ = true;
  }
  http_.Close();
  sampler_.Stop();  // it reads the server, which goes after the console stops
}

void WebServer::Route(const std::string& pattern, const Handler& handler) {
  http_.Get(pattern, handler);  // also serves HEAD
  http_.Post(pattern, handler);
  http_.Put(pattern, handler);
  http_.Patch(pattern, handler);
  http_.Delete(pattern, handler);
  http_.Options(pattern, handler);
}

void WebServer::RegisterRoutes() {
  auto bind = [this](void (WebServer::*handler)(const Request&, Response&)) -> Handler {
    return [this, handler](const Request& req, Response& res) { (this->*handler)(req, res); };
  };
  // The library takes the first pattern that matches the whole path; none of
  // these paths holds a regex metacharacter, so each matches only itself.
  Route("/login", SameOriginOnly(bind(&WebServer::LoginHandler)));
  Route("/logout", SameOriginOnly(bind(&WebServer::LogoutHandler)));
  Route("/keys", CheckAuth(bind(&WebServer::KeysHandler)));
  Route("/key", CheckAuth(bind(&WebServer::KeyDetailHandler)));
  Route("/operations", CheckAuth(bind(&WebServer::OperationsHandler)));
  Route("/api/set-string", SameOriginOnly(CheckAuth(bind(&WebServer::SetStringHandler))));
  Route("/api/delete-key", SameOriginOnly(CheckAuth(bind(&WebServer::DeleteKeyHandler))));
  Route("/api/insert-examples", SameOriginOnly(CheckAuth(bind(&WebServer::InsertExamplesHandler))));
  Route("/api/stats", CheckAuth(bind(&WebServer::StatsAPIHandler)));
  Route("/api/samples", CheckAuth(bind(&WebServer::SamplesAPIHandler)));
  Route("/browse", CheckAuth(bind(&WebServer::BrowseHandler)));
  Route("/status", CheckAuth(bind(&WebServer::StatusHandler)));
  RegisterAssets();
  // Without a token there is no such page: the path is one like any other.
  if (!config_.MetricsToken.empty()) Route("/metrics", bind(&WebServer::MetricsHandler));
  // "/" and every path no entry above names, line breaks included.
  Route("[\\s\\S]*", CheckAuth(bind(&WebServer::DashboardHandler)));

  http_.set_exception_handler([](const Request&, Response& res, std::exception_ptr) { res.status = 500; });
}

WebServer::Handler WebServer::SameOriginOnly(Handler next) {
  return [next = std::move(next)](const Request& req, Response& res) {
    if (req.method != "GET" && req.method != "HEAD" && !FromOwnOrigin(req)) {
      res.status = 403;
      return res.set_content("Cross-origin request refused\n", "text/plain; charset=utf-8");
    }
    next(req, res);
  };
}

WebServer::Handler WebServer::CheckAuth(Handler next) {
  return [this, next = std::move(next)](const Request& req, Response& res) {
    const auto id = CookieValue(req, kSessionCookie);
    if (!next || !id || !isValidSession(*id)) return Redirect(res, "/login");
    next(req, res);
  };
}

void WebServer::LoginHandler(const Request& req, Response& res) {
  if (req.method == "GET") {
    const auto id = CookieValue(req, kSessionCookie);
    if (id && isValidSession(*id)) return Redirect(res, "/");
    return SendLogin(res, {});
  }
  if (req.method != "POST") return;  // an empty 200

  // Past its address's budget the answer waits, right password or wrong;
  // the server holds it without a worker.
  BoundedHttpServer::DelayAnswer(loginBudget_.Admit(req.remote_addr));
  // Both compared in full, whatever the first gives.
  const bool userOk = util::ConstantTimeEquals(FormValue(req, "username"), config_.Username);
  const bool passwordOk = util::ConstantTimeEquals(FormValue(req, "password"), config_.Password);
  if (!(userOk & passwordOk)) {
    loginBudget_.RecordFailure(req.remote_addr);
    return SendLogin(res, kLoginError);
  }
  const auto id = sessions_.Create();
  if (!id) {
    res.status = 500;
    return;
  }
  // SameSite=Lax: another site cannot post the console's forms with this cookie.
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + *id + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
  Redirect(res, "/");
}

void WebServer::LogoutHandler(const Request& req, Response& res) {
  if (const auto id = CookieValue(req, kSessionCookie)) sessions_.Remove(*id);
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
  Redirect(res, "/login");
}

void WebServer::cleanupSessions(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any tick;
  std::unique_lock lock(mu);
  for (;;) {
    tick.wait_for(lock, stop, kSweepPeriod, [] { return false; });
    if (stop.stop_requested()) return;
    sessions_.Sweep();
  }
}

}  // namespace quorvel::web
