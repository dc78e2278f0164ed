// The pages: dashboard, key list, key detail and operations, all over database 0.
#include "web/request_values.h"
#include "web/templates.h"
#include "web/value_text.h"
#include "web/web_server.h"

namespace quorvel::web {
namespace {

using kainjow::mustache::data;

void SendPage(httplib::Response& res, std::optional<std::string> html) {
  if (!html) {
    res.status = 500;
    return;
  }
  res.body = std::move(*html);  // set_content would copy a page of megabytes
  res.set_header("Content-Type", "text/html; charset=utf-8");
}

// The live keys of a database, stripe by stripe, one shared lock at a time.
// The vector is sized, and its memory touched, before the locks are taken,
// so that they cover the copy alone: at 100,000 keys the page faults of fresh
// memory would otherwise keep the writers waiting for milliseconds.
std::vector<std::string> LiveKeys(const cache::DB& db) {
  std::vector<std::string> keys(db.EntryCount());
  size_t live = 0;
  for (size_t stripe = 0; stripe < cache::kStripes; ++stripe) {
    db.WithStripeRead(stripe, [&](const cache::Stripe& k) {
      k.ForEachLive(k.Now(), [&](std::string_view key, const cache::Entry&) {
        if (live < keys.size()) {
          keys[live].assign(key);
        } else {
          keys.emplace_back(key);
        }
        ++live;
      });
    });
  }
  keys.resize(live);
  return keys;
}

}  // namespace

void WebServer::DashboardHandler(const Request&, Response& res) {
  const std::vector<std::string> keys = LiveKeys(*cache_.GetDB(0).Get());
  const cache::Stats stats = cache_.GetStats();
  data statsData;
  statsData.set("HitCount", std::to_string(stats.HitCount));
  statsData.set("MissCount", std::to_string(stats.MissCount));
  statsData.set("MemoryUsed", std::to_string(stats.MemoryUsed));
  data page;
  page.set("Title", "Quorvel 管理面板");
  page.set("KeyCount", std::to_string(keys.size()));
  page.set("Stats", statsData);
  if (stats.Budget) {
    data budget;
    budget.set("Limit", std::to_string(stats.Budget->Limit));
    budget.set("Held", std::to_string(stats.Budget->Held));
    budget.set("Evicted", std::to_string(stats.Budget->Evicted));
    page.set("Budget", budget);
  }
  SendPage(res, RenderKeyListPage(Page::Dashboard, page, keys, KeyStyle::Chip));
}

void WebServer::KeysHandler(const Request&, Response& res) {
  const std::vector<std::string> keys = LiveKeys(*cache_.GetDB(0).Get());
  data page;
  page.set("Title", "键列表 - Quorvel");
  page.set("KeyCount", std::to_string(keys.size()));
  SendPage(res, RenderKeyListPage(Page::Keys, page, keys, KeyStyle::Tile));
}

void WebServer::KeyDetailHandler(const Request& req, Response& res) {
  const std::string key = QueryValue(req, "key");
  // The key browser links keys of the other databases with their number.
  const std::optional<int64_t> index = DatabaseIndex(QueryValue(req, "db"));
  if (key.empty() || !index) return res.set_redirect("/keys", 302);

  // One look under the shared lock: the value's contents and its TTL are
  // copied, and formatted after the lock is released.
  struct Found {
    ValueCopy value;
    int64_t ttlMs = -2;
  };
  cache::DB* db = cache_.GetDB(*index).Get();
  const std::optional<Found> found = db->WithRead(key, [&](const cache::Keyspace& keyspace) -> std::optional<Found> {
    const cache::Entry* value = keyspace.FindLive(key);
    if (!value) return std::nullopt;
    return Found{CopyValue(*value), keyspace.PTTL(key)};
  });
  if (!found) return res.set_redirect("/keys", 302);

  const ValueView view = FormatValue(found->value);
  data page;
  page.set("Title", key + " - Quorvel");
  page.set("Key", key);
  page.set("Type", view.type);
  page.set("Value", view.text);
  page.set("TTL", std::to_string(TtlSeconds(found->ttlMs)));
  page.set("TTLText", TtlText(TtlSeconds(found->ttlMs)));
  SendPage(res, RenderPage(Page::Key, page));
}

void WebServer::OperationsHandler(const Request&, Response& res) {
  data page;
  page.set("Title", "数据操作 - Quorvel");
  SendPage(res, RenderPage(Page::Operations, page));
}

}  // namespace quorvel::web
