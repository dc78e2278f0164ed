// The key browser: any database, a glob filter matched here, pages of a few
// hundred keys walked in bounded holds of the database's shared lock.
#include <charconv>

#include "cache/visit.h"
#include "util/text.h"
#include "web/browse.h"
#include "web/glob.h"
#include "web/request_values.h"
#include "web/templates.h"
#include "web/value_text.h"
#include "web/web_server.h"

namespace quorvel::web {
namespace {

using kainjow::mustache::data;

// "<stripe>.<table>.<from>.<at>.<hash>", or nothing when the text is not
// five unsigned decimal numbers so joined, or names no stripe.
std::optional<BrowseCursor> ParseBrowseCursor(std::string_view text) {
  uint64_t parts[5];
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < 5; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    auto [next, error] = std::from_chars(at, end, parts[i]);
    if (error != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  if (at != end || parts[0] >= cache::kStripes) return std::nullopt;
  return BrowseCursor{parts[0], cache::Stripe::Cursor{parts[1], parts[2], parts[3], parts[4]}};
}

// Writes the form ParseBrowseCursor reads, so this text parses back to an equal cursor.
std::string BrowseCursorText(const BrowseCursor& c) {
  return std::to_string(c.stripe) + "." + std::to_string(c.place.table) + "." + std::to_string(c.place.from) + "." +
         std::to_string(c.place.at) + "." + std::to_string(c.place.hash);
}

// A string gives its length in bytes, a hash or list gives Len, and any other type gives Card.
// BrowseWalk calls it only for non-strings.
int64_t ElementsOf(const cache::Entry& entry) {
  return cache::Visit(entry, [](const auto& value) -> int64_t {
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, cache::StringRef>) {
      return static_cast<int64_t>(value.Get().size());
    } else if constexpr (std::is_same_v<V, cache::HashValue> || std::is_same_v<V, cache::ListValue>) {
      return value.Len();
    } else {
      return value.Card();
    }
  });
}

// The match is percent-encoded, while the cursor goes in raw, being only digits and dots. Leaving
// out the cursor gives the first page.
std::string BrowseLink(int64_t db, const std::string& match, const std::string& cursor) {
  std::string link = "/browse?db=" + std::to_string(db);
  if (!match.empty()) link += "&match=" + httplib::detail::encode_query_param(match);
  if (!cursor.empty()) link += "&cursor=" + cursor;
  return link;
}

void SendBrowseProblem(httplib::Response& res, const std::string& message) {
  data page;
  page.set("Title", "请求无效 - Quorvel");
  page.set("Message", message);
  page.set("Back", "/browse");
  auto html = RenderPage(Page::Problem, page);
  // If the problem page cannot be rendered, the answer is a 500 with no body.
  res.status = html ? 400 : 500;
  if (html) res.set_content(*html, "text/html; charset=utf-8");
}

}  // namespace

BrowsePage BrowseWalk(const cache::DB& db, std::string_view match, const BrowseCursor& from,
                      const std::function<void(std::chrono::nanoseconds)>& onHold) {
  // Bounded holds of the shared lock, released between them, until the page
  // is full, the table ends or the request's steps are spent. Rows are
  // copied under the lock and formatted after.
  BrowsePage page;
  page.rows.reserve(kBrowsePageKeys);
  page.next = from;
  size_t spent = 0;
  // Each turn takes one hold of a single stripe's lock. page.next becomes none only after the last
  // stripe ends.
  while (page.next && page.rows.size() < kBrowsePageKeys && spent < kBrowseStepsPerRequest) {
    // The last hold of a request gets only what is left: with 199,000 steps spent, it gets 1,000.
    const size_t steps = std::min(kBrowseStepsPerHold, kBrowseStepsPerRequest - spent);
    size_t looked = 0;
    const uint64_t stripe = page.next->stripe;
    // Inside the callback, page.next still holds the cursor this hold starts from; only the
    // callback's result replaces it.
    page.next = db.WithStripeRead(stripe, [&](const cache::Stripe& keyspace) -> std::optional<BrowseCursor> {
      const auto held = onHold ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
      page.now = keyspace.Now();
      auto place = keyspace.WalkFrom(page.next->place, steps, [&](std::string_view key, const cache::Entry& entry) {
        ++looked;
        // Returning false asks the walk to stop; this entry counts in looked but not in examined.
        if (page.rows.size() == kBrowsePageKeys) return false;
        ++page.examined;
        // Entries that fail the scan test or the filter count as examined but give no row.
        if (entry.FailsScanTest(page.now) || (!match.empty() && !GlobMatch(match, key))) return true;
        page.rows.push_back(BrowseRow{std::string(key), entry.Type(), entry.Expiration(),
                                      entry.Type() == cache::DataType::String ? entry.Size() : ElementsOf(entry)});
        return true;
      });
      if (onHold) onHold(std::chrono::steady_clock::now() - held);
      // What the hold looked at counts, and a stripe at least one: a
      // sparse database's many small stripes do not use the request's
      // allowance up.
      spent += std::max<size_t>(looked, 1);
      // A returned place means the next hold goes on in this stripe. Otherwise it moves to the
      // next stripe from its start, and after the last stripe there is no cursor, which ends the
      // loop.
      if (place) return BrowseCursor{stripe, *place};
      if (stripe + 1 < cache::kStripes) return BrowseCursor{stripe + 1, {}};
      return std::nullopt;
    });
  }
  return page;
}

void WebServer::BrowseHandler(const Request& req, Response& res) {
  const std::string dbText = QueryValue(req, "db");
  const std::optional<int64_t> index = DatabaseIndex(dbText);
  if (!index) {
    // The echoed text is cut to 64 bytes and its control characters are escaped before it goes
    // into the page.
    return SendBrowseProblem(res, "数据库编号无效: \"" + util::OneLine(dbText, 64) + "\"，应为 0 到 15 之间的整数");
  }
  const int64_t db = *index;
  const std::string match = QueryValue(req, "match");
  const std::string cursorText = QueryValue(req, "cursor");
  BrowseCursor cursor;
  if (!cursorText.empty()) {
    auto parsed = ParseBrowseCursor(cursorText);
    if (!parsed)
      return SendBrowseProblem(res, "游标无效: \"" + util::OneLine(cursorText, 64) + "\"，请从第一页重新浏览");
    cursor = *parsed;
  }

  const BrowsePage found = BrowseWalk(*cache_.GetDB(db).Get(), match, cursor);
  const std::vector<BrowseRow>& rows = found.rows;
  const std::optional<BrowseCursor>& next = found.next;
  const size_t examined = found.examined;
  const int64_t now = found.now;

  data page;
  page.set("Title", "键浏览 - Quorvel");
  page.set("Db", std::to_string(db));
  page.set("Match", match);
  kainjow::mustache::data databases{kainjow::mustache::data::type::list};
  // The selector reads the entry count of all 16 databases on every page.
  for (int64_t i = 0; i < cache::Cache::kDatabases; ++i) {
    data option;
    option.set("Index", std::to_string(i));
    option.set("Entries",
               std::to_string(cache_.GetDB(i)->EntryCount()));
    if (i == db) option.set("Selected", true);
    databases.push_back(option);
  }
  page.set("Databases", databases);
  kainjow::mustache::data list{kainjow::mustache::data::type::list};
  for (const BrowseRow& row : rows) {
    data item;
    item.set("Key", row.key);
    // The link names the database only when it is not 0.
    item.set("Link", KeyLink(row.key) + (db == 0 ? "" : "&db=" + std::to_string(db)));
    item.set("Type", std::string(cache::TypeName(row.type)));
    // No expiration shows as -1. Otherwise the remaining milliseconds, floored at 0, are shown in
    // whole seconds: 2,500 ms left gives 2, and a time already past gives 0.
    item.set("TTL", TtlText(row.expiration == 0 ? -1 : std::max<int64_t>(row.expiration - now, 0) / 1000));
    item.set("Size", std::to_string(row.size) + (row.type == cache::DataType::String ? " B" : " 个元素"));
    list.push_back(item);
  }
  page.set("Rows", list);
  page.set("Count", std::to_string(rows.size()));
  page.set("Examined", std::to_string(examined));
  // Next appears only while a cursor remains. First drops the cursor but keeps the database and
  // filter.
  if (next) page.set("Next", BrowseLink(db, match, BrowseCursorText(*next)));
  page.set("First", BrowseLink(db, match, ""));
  auto html = RenderPage(Page::Browse, page);
  // A render failure answers 500 with an empty body.
  if (!html) {
    res.status = 500;
    return;
  }
  res.body = std::move(*html);
  res.set_header("Content-Type", "text/html; charset=utf-8");
}

}  // namespace quorvel::web
