// The key browser with a million keys, in process: how long each page takes
// to render (walk, copy, template) and how long each hold of the database's
// shared lock lasts, over every page of the database, without a filter and
// with one that matches rarely.
//
//   console_browse [keys=1000000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/types/hash_value.h"
#include "config/config.h"
#include "web/browse.h"
#include "web/sampler.h"
#include "web/web_server.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> pageMs;
  std::vector<double> holdMs;
  size_t keys = 0;
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void Report(const char* what, const Figures& f) {
  std::printf(
      "%-34s pages %6zu  keys %8zu  page ms: first %.2f p50 %.2f p99 %.2f max %.2f   hold ms: p50 %.3f p99 %.3f max "
      "%.3f (%zu holds)\n",
      what, f.pageMs.size(), f.keys, f.pageMs.empty() ? 0 : f.pageMs.front(), Quantile(f.pageMs, 0.5),
      Quantile(f.pageMs, 0.99), Quantile(f.pageMs, 1.0), Quantile(f.holdMs, 0.5), Quantile(f.holdMs, 0.99),
      Quantile(f.holdMs, 1.0), f.holdMs.size());
}

// The cursor of the page's next-page link, or "" on the last page.
std::string NextCursor(const std::string& html) {
  const std::string mark = "cursor=";
  const size_t link = html.find("id=\"next-page\"");
  if (link == std::string::npos) return "";
  const size_t at = html.find(mark, link) + mark.size();
  return html.substr(at, html.find('"', at) - at);
}

// Every page of the database through the real handler, each page timed.
Figures WholePages(web::WebServer& console, const std::string& match) {
  Figures f;
  std::string cursor;
  for (;;) {
    httplib::Request req;
    req.method = "GET";
    req.target = "/browse?db=0&match=" + match + (cursor.empty() ? "" : "&cursor=" + cursor);
    httplib::Response res;
    const auto start = Clock::now();
    console.BrowseHandler(req, res);
    f.pageMs.push_back(Ms(Clock::now() - start));
    if (res.status != 200 && res.status != -1) {
      std::fprintf(stderr, "page answered %d\n", res.status);
      std::exit(1);
    }
    for (size_t at = res.body.find("<tr><td class=\"key\">"); at != std::string::npos;
         at = res.body.find("<tr><td class=\"key\">", at + 1)) {
      ++f.keys;
    }
    cursor = NextCursor(res.body);
    if (cursor.empty()) return f;
  }
}

// The same walk through BrowseWalk, each hold of the lock timed.
Figures Holds(const cache::DB& db, const std::string& match) {
  Figures f;
  std::optional<web::BrowseCursor> cursor = web::BrowseCursor{};
  while (cursor) {
    const auto start = Clock::now();
    web::BrowsePage page =
        web::BrowseWalk(db, match, *cursor, [&](std::chrono::nanoseconds held) { f.holdMs.push_back(Ms(held)); });
    f.pageMs.push_back(Ms(Clock::now() - start));
    f.keys += page.rows.size();
    cursor = page.next;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long keys = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  cache::Cache cache;
  config::Config config;
  auto console = web::WebServer::NewWebServer(&cache, &config);

  // Strings mostly, every 100th key a hash of three fields; a tenth of the
  // keys with an expiry an hour away.
  const auto filled = Clock::now();
  cache.GetDB(0)->WithWriteAll([&](cache::Keyspace& k) {
    k.Reserve(static_cast<size_t>(keys));
    for (long i = 0; i < keys; ++i) {
      const std::string key = "user:" + std::to_string(i);
      const int64_t ttl = i % 10 == 0 ? 3'600'000 : 0;
      if (i % 100 == 0) {
        auto hash = std::make_unique<cache::HashValue>();
        hash->Set("name", "n" + std::to_string(i));
        hash->Set("age", "30");
        hash->Set("city", "x");
        k.Set(key, std::move(hash), ttl);
      } else {
        k.SetString(key, "value-" + std::to_string(i), ttl);
      }
    }
  });
  std::printf("%ld keys stored in %.0f ms\n", keys, Ms(Clock::now() - filled));

  // The dashboard's sampler: one sample a second, so its cost per sample is
  // the share of one core it takes.
  web::Sampler sampler(cache, [] { return int64_t{0}; });
  const auto sampled = Clock::now();
  constexpr int kSampleRuns = 2000;
  for (int i = 0; i < kSampleRuns; ++i) sampler.SampleNow();
  std::printf("sampler: %.1f us per sample (one a second: %.4f%% of a core)\n",
              Ms(Clock::now() - sampled) * 1000 / kSampleRuns, Ms(Clock::now() - sampled) / kSampleRuns / 10);

  Report("pages, no filter (handler)", WholePages(*console, ""));
  Report("pages, no filter (walk)", Holds(*cache.GetDB(0).Get(), ""));
  // user:99999* matches 11 keys of a million.
  Report("pages, rare filter (handler)", WholePages(*console, "user:99999*"));
  Report("pages, rare filter (walk)", Holds(*cache.GetDB(0).Get(), "user:99999*"));
  return 0;
}
