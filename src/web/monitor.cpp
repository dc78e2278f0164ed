// The pages and routes that watch the server: the chart samples, the chart
// library's files, the status page and /metrics.
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "util/text.h"
#include "web/request_values.h"
#include "web/templates.h"
#include "web/web_server.h"

// Made at build time from third_party/uplot (see embed.cmake there).
#include "web/uplot_assets.h"

namespace quorvel::web {

// One reading of the server's figures, taken by ReadFacts once per request, so every number on a
// page or in /metrics comes from the same moment.
struct WebServer::Facts {
  cache::Stats stats;
  int64_t commands = 0;
  int64_t clients = 0;
  std::array<int64_t, cache::Cache::kDatabases> entries{};
  double uptimeSeconds = 0;
  std::optional<cache::rdb::RDBManager::SaveRecord> lastSave;
  std::string snapshotPath;              // empty without a snapshot manager
  std::optional<int64_t> snapshotBytes;  // none when there is no file
};

namespace {

// Bumped with the vendored library, so a browser's cached copy is never stale.
constexpr std::string_view kUplotVersion = "1.6.32";
// The content type of the Prometheus text exposition format, version 0.0.4, which AppendFamily and
// AppendValue produce.
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// A page of the console or, when it cannot render, a bare 500.
void SendMonitorPage(httplib::Response& res, Page page, const kainjow::mustache::data& data, int status = 200) {
  // When rendering fails, the response gets only status 500: no body and no Content-Type, and the
  // status asked for is dropped.
  auto html = RenderPage(page, data);
  if (!html) {
    res.status = 500;
    return;
  }
  res.status = status;
  res.body = std::move(*html);
  res.set_header("Content-Type", "text/html; charset=utf-8");
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2024-05-01 12:00:00 UTC".
std::string UtcText(int64_t ms) {
  // Milliseconds are truncated to whole seconds: 1714564800999 ms prints the same second as
  // 1714564800000 ms.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// "3 天 4 小时 5 分 6 秒", leading zero units left out.
std::string DurationText(int64_t seconds) {
  // Worked example: 93906 seconds gives 1 day, 2 hours, 5 minutes, 6 seconds, since 93906 / 86400
  // = 1, 93906 / 3600 % 24 = 2, 93906 / 60 % 60 = 5 and 93906 % 60 = 6.
  const int64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
  const char* units[] = {" 天 ", " 小时 ", " 分 ", " 秒"};
  std::string text;
  for (size_t i = 0; i < 4; ++i) {
    // Only zero units before the first nonzero one are skipped, so 3600 seconds prints hours,
    // minutes and seconds with the last two at 0. The seconds unit is never skipped, so 0 prints
    // as 0 seconds rather than an empty string.
    if (parts[i] == 0 && text.empty() && i < 3) continue;
    text += std::to_string(parts[i]) + units[i];
  }
  return text;
}

// One metric family in the text exposition format.
void AppendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  // Writes only the HELP and TYPE lines. A labelled family such as quorvel_keys follows this with
  // one AppendValue per label set.
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void AppendValue(std::string& out, std::string_view name, std::string_view labels, double value) {
  out.append(name).append(labels).append(" ");
  // Prometheus spells not-a-number as "NaN", which is not what printf would write.
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
    out.append(std::to_string(static_cast<int64_t>(value)));
  } else {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    out.append(text);
  }
  out.append("\n");
}

void AppendMetric(std::string& out, std::string_view name, std::string_view type, std::string_view help, double value) {
  AppendFamily(out, name, type, help);
  AppendValue(out, name, "", value);
}

}  // namespace

WebServer::Facts WebServer::ReadFacts() {
  Facts facts;
  facts.stats = cache_.GetStats();
  // The total is the sum of the per-command counts in the stats.
  for (const auto& [name, count] : facts.stats.CommandCount) facts.commands += count;
  // With no client-count callback configured the count is 0.
  facts.clients = facts_.connectedClients ? facts_.connectedClients() : 0;
  for (int db = 0; db < cache::Cache::kDatabases; ++db) {
    facts.entries[static_cast<size_t>(db)] = static_cast<int64_t>(
        cache_.GetDB(db)->EntryCount());
  }
  facts.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  if (facts_.snapshots) {
    facts.lastSave = facts_.snapshots->LastSave();
    facts.snapshotPath = facts_.snapshots->GetRDBFilePath();
    struct stat st;
    // The size is left unset unless stat succeeds and the path names a regular file. A missing
    // file or a directory both read as "no file".
    if (::stat(facts.snapshotPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) facts.snapshotBytes = st.st_size;
  }
  return facts;
}

void WebServer::RegisterAssets() {
  struct Asset {
    std::string path;
    std::string_view body;
    const char* type;
  };
  // The version is part of every asset path, for example "/assets/uplot-1.6.32.min.js". This is
  // what lets the year-long immutable cache header below stay correct.
  const std::string prefix = "/assets/uplot-" + std::string(kUplotVersion);
  const Asset assets[] = {
      {prefix + ".min.js", uplot::kScript, "text/javascript; charset=utf-8"},
      {prefix + ".min.css", uplot::kStyle, "text/css; charset=utf-8"},
      {prefix + ".LICENSE.txt", uplot::kLicense, "text/plain; charset=utf-8"},
  };
  for (const Asset& asset : assets) {
    // Each route captures its Asset by value, so the path and type outlive the local array. The
    // body is a view of the embedded data.
    Route(asset.path, CheckAuth([asset](const Request&, Response& res) {
            // The version is in the path: a copy never goes stale. Private:
            // it is served behind the login.
            res.set_header("Cache-Control", "private, max-age=31536000, immutable");
            res.set_content(asset.body.data(), asset.body.size(), asset.type);
          }));
  }
}

void WebServer::SamplesAPIHandler(const Request& req, Response& res) {
  int64_t since = 0;
  // A missing or empty since means 0, which asks the sampler for every sample it holds.
  if (const std::string text = QueryValue(req, "since"); !text.empty()) {
    const auto* end = text.data() + text.size();
    // from_chars must consume the whole text and give a value of 0 or more. So "12x", "+5", "-1"
    // and a number too large for int64 all get the 400.
    if (auto [at, error] = std::from_chars(text.data(), end, since); error != std::errc() || at != end || since < 0) {
      res.status = 400;
      return res.set_content("{\"error\":\"since must be a time in milliseconds since the epoch\"}\n",
                             "application/json");
    }
  }
  const std::vector<Sample> samples = sampler_.Since(since);
  // The answer is column-oriented: each field below becomes one array with one entry per sample,
  // all in the same order. ordered_json keeps the keys in insertion order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto budget = cache_.Budget();
  out["interval"] = Sampler::kPeriod.count();
  // budget is null when the cache has no memory budget.
  out["budget"] = budget ? nlohmann::ordered_json(budget->Limit()) : nlohmann::ordered_json(nullptr);
  auto column = [&](const char* name, auto field) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const Sample& sample : samples) values.push_back(field(sample));
    out[name] = std::move(values);
  };
  column("t", [](const Sample& s) { return nlohmann::ordered_json(s.timeMs); });
  // Rounded to one decimal: 12.345 becomes round(123.45) / 10 = 12.3.
  column("rps", [](const Sample& s) { return nlohmann::ordered_json(std::round(s.commandsPerSecond * 10) / 10); });
  column("hitRatio", [](const Sample& s) {
    // A NaN ratio (no lookups in that period) becomes JSON null, since JSON has no NaN.
    return std::isnan(s.hitRatio) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.hitRatio);
  });
  column("memory", [](const Sample& s) { return nlohmann::ordered_json(s.memoryUsed); });
  column("clients", [](const Sample& s) { return nlohmann::ordered_json(s.clients); });
  column("keys", [](const Sample& s) { return nlohmann::ordered_json(s.keys); });
  column("evicted", [](const Sample& s) { return nlohmann::ordered_json(std::round(s.evictedPerSecond * 10) / 10); });
  res.set_header("Cache-Control", "no-store");
  res.set_content(out.dump() + "\n", "application/json");
}

void WebServer::StatusHandler(const Request&, Response& res) {
  const Facts facts = ReadFacts();
  kainjow::mustache::data page;
  page.set("Title", "运行状态 - Quorvel");
  page.set("Now", UtcText(WallClockMs()));
  page.set("Uptime", DurationText(static_cast<int64_t>(facts.uptimeSeconds)));
  // When no event loop name is known, the page shows a placeholder instead.
  page.set("EventLoop", facts_.eventLoop.empty() ? "未知" : facts_.eventLoop);
  page.set("Clients", std::to_string(facts.clients));
  page.set("MemoryUsed", std::to_string(facts.stats.MemoryUsed));
  if (!facts.lastSave) {
    page.set("SaveTime", "启动以来尚未保存");
    page.set("SaveDuration", "-");
    page.set("SaveResult", "-");
  } else {
    page.set("SaveTime", UtcText(facts.lastSave->finishedMs));
    page.set("SaveDuration", std::to_string(facts.lastSave->durationMs) + " ms");
    // A failed save shows its error text passed through util::OneLine with a limit of 500.
    page.set("SaveResult", facts.lastSave->ok ? "成功" : "失败: " + util::OneLine(facts.lastSave->error, 500));
  }
  page.set("SnapshotFile", facts.snapshotPath.empty() ? "-" : facts.snapshotPath);
  page.set("SnapshotSize", facts.snapshotBytes ? std::to_string(*facts.snapshotBytes) + " B" : "文件不存在");
  // The Budget section is set only when the cache has a budget, so the template receives no Budget
  // value otherwise.
  if (facts.stats.Budget) {
    kainjow::mustache::data budget;
    budget.set("Limit", std::to_string(facts.stats.Budget->Limit));
    budget.set("Held", std::to_string(facts.stats.Budget->Held));
    budget.set("Evicted", std::to_string(facts.stats.Budget->Evicted));
    page.set("Budget", budget);
  }
  SendMonitorPage(res, Page::Status, page);
}

void WebServer::MetricsHandler(const Request& req, Response& res) {
  // Past its address's budget of wrong tokens the answer waits, as at login.
  BoundedHttpServer::DelayAnswer(metricsBudget_.Admit(req.remote_addr));
  const std::string given = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is matched without regard to case, and the header must be longer than "Bearer ", so
  // an empty token never reaches the comparison.
  const bool schemeOk = given.size() > kScheme.size() &&
                        util::EqualsIgnoringAsciiCase(std::string_view(given).substr(0, kScheme.size()), kScheme);
  // The token is checked before the method, so a wrong method without a valid token gets 401, not
  // 405.
  if (!schemeOk || !util::ConstantTimeEquals(std::string_view(given).substr(kScheme.size()), config_.MetricsToken)) {
    // Only failures are recorded against the address's budget.
    metricsBudget_.RecordFailure(req.remote_addr);
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    return res.set_content("Unauthorized\n", "text/plain; charset=utf-8");
  }
  // 405 carries no body, only the Allow header.
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    return;
  }

  const Facts facts = ReadFacts();
  std::string out;
  out.reserve(4096);
  AppendMetric(out, "quorvel_commands_processed_total", "counter", "Commands run since the server started.",
               static_cast<double>(facts.commands));
  AppendMetric(out, "quorvel_keyspace_hits_total", "counter", "Key lookups that found the key.",
               static_cast<double>(facts.stats.HitCount));
  AppendMetric(out, "quorvel_keyspace_misses_total", "counter", "Key lookups that did not find the key.",
               static_cast<double>(facts.stats.MissCount));
  AppendMetric(out, "quorvel_memory_used_bytes", "gauge", "Bytes of stored values, as the dashboard shows them.",
               static_cast<double>(facts.stats.MemoryUsed));
  AppendMetric(out, "quorvel_connected_clients", "gauge", "Client connections open on the command port.",
               static_cast<double>(facts.clients));
  // One family with one line per database, labelled db="0", db="1" and so on up to the cache's
  // database count.
  AppendFamily(out, "quorvel_keys", "gauge", "Entries per database, expired ones not yet removed included.");
  for (size_t db = 0; db < facts.entries.size(); ++db) {
    AppendValue(out, "quorvel_keys", "{db=\"" + std::to_string(db) + "\"}", static_cast<double>(facts.entries[db]));
  }
  // Always exported, as 0 when the cache has no budget, so the series exists whether or not a
  // budget is set.
  AppendMetric(out, "quorvel_evicted_keys_total", "counter", "Keys evicted to keep within the memory budget.",
               static_cast<double>(facts.stats.Budget ? facts.stats.Budget->Evicted : 0));
  // The budget's limit and held bytes appear only when there is a budget.
  if (facts.stats.Budget) {
    AppendMetric(out, "quorvel_memory_budget_bytes", "gauge", "The memory budget for data.",
                 static_cast<double>(facts.stats.Budget->Limit));
    AppendMetric(out, "quorvel_memory_budget_held_bytes", "gauge", "Bytes held for data, as the budget counts them.",
                 static_cast<double>(facts.stats.Budget->Held));
  }
  AppendMetric(out, "quorvel_uptime_seconds", "gauge", "Seconds since the server started.",
               std::floor(facts.uptimeSeconds));
  // The snapshot metrics appear only when a snapshot manager is configured. Before the first save
  // they read 0.
  if (facts_.snapshots) {
    const auto& last = facts.lastSave;
    AppendMetric(out, "quorvel_last_save_timestamp_seconds", "gauge",
                 "When the last snapshot save ended, in seconds since the epoch; 0 before the first.",
                 last ? std::floor(static_cast<double>(last->finishedMs) / 1000) : 0);
    AppendMetric(out, "quorvel_last_save_duration_seconds", "gauge", "How long the last snapshot save took.",
                 last ? static_cast<double>(last->durationMs) / 1000 : 0);
    AppendMetric(out, "quorvel_last_save_success", "gauge", "1 when the last snapshot save succeeded, else 0.",
                 last && last->ok ? 1 : 0);
    AppendMetric(out, "quorvel_snapshot_size_bytes", "gauge", "Size of the snapshot file; 0 when there is none.",
                 static_cast<double>(facts.snapshotBytes.value_or(0)));
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(out, std::string(kMetricsType));
}

}  // namespace quorvel::web
