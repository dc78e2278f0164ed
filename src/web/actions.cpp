// The form actions and the statistics API. The actions change database 0 and
// answer with a redirect back to the operations page.
#include "cache/types/hash_value.h"
#include "cache/types/list_value.h"
#include "cache/types/set_value.h"
#include "cache/types/string_value.h"
#include "cache/types/zset_value.h"
#include "web/request_values.h"
#include "web/value_text.h"
#include "web/web_server.h"

namespace quorvel::web {
namespace {

// Every action ends here, so the browser lands on the operations page again after its POST.
void BackToOperations(httplib::Response& res) { res.set_redirect("/operations", 302); }

// Stores one key of each value type under fixed names through DB::Set, so running the action again
// stores the same five keys again.
void StoreExamples(const cache::DBRef& db) {
  db.Set("example:string", cache::NewStringValue("Hello Quorvel!"), 0);

  auto hash = std::make_unique<cache::HashValue>();
  hash->Set("name", "张三");
  hash->Set("age", "30");
  hash->Set("email", "zhangsan@example.com");
  db.Set("example:hash", std::move(hash), 0);

  auto list = std::make_unique<cache::ListValue>();
  // Members go in one at a time through one-element spans, in the order listed.
  for (std::string_view fruit : {"apple", "banana", "orange"}) list->RPush(std::span(&fruit, 1));
  db.Set("example:list", std::move(list), 0);

  auto set = std::make_unique<cache::SetValue>();
  for (std::string_view member : {"python", "memcached", "cache"}) set->Add(std::span(&member, 1));
  db.Set("example:set", std::move(set), 0);

  auto zset = std::make_unique<cache::ZSetValue>();
  zset->Add(90, "Alice");
  zset->Add(85, "Bob");
  zset->Add(95, "Carol");
  db.Set("example:zset", std::move(zset), 0);
}

}  // namespace

void WebServer::SetStringHandler(const Request& req, Response& res) {
  if (req.method != "POST") return;  // an empty 200, nothing changed
  const std::string key = FormValue(req, "key");
  // An empty key stores nothing but still redirects; an empty value is stored as an empty string.
  if (!key.empty()) cache_.GetDB(0).Set(key, cache::NewStringValue(FormValue(req, "value")), 0);
  BackToOperations(res);
}

void WebServer::DeleteKeyHandler(const Request& req, Response& res) {
  if (req.method != "POST") return;
  const std::string key = FormValue(req, "key");
  if (!key.empty()) {
    // Del takes a span of keys, and a one-element array gives it this one.
    const std::string_view keys[] = {key};
    cache_.GetDB(0).Del(keys);
  }
  BackToOperations(res);
}

void WebServer::InsertExamplesHandler(const Request& req, Response& res) {
  if (req.method != "POST") return;
  StoreExamples(cache_.GetDB(0));
  BackToOperations(res);
}

// Answers any method, unlike the actions, and changes nothing.
void WebServer::StatsAPIHandler(const Request&, Response& res) {
  res.set_content(StatsJson(cache_.GetStats()), "application/json");
}

}  // namespace quorvel::web
