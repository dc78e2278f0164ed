/*
 * Copies a cache value's contents out and turns them into the key page's text. CopyValue fills a
 * ValueCopy through cache::Visit with a string's bytes, a hash's fields or a collection's members,
 * and FormatValue later renders that copy: strings as stored, collections as indented JSON.
 * IndentedJson and StatsJson both dump with invalid UTF-8 replaced and pass the text through
 * EscapeHtmlSpecials, so no raw <, > or & reaches the page. TtlSeconds and TtlText turn a
 * millisecond TTL into seconds and display text, keeping the negative markers.
 */
#include "web/value_text.h"

#include "cache/visit.h"

namespace quorvel::web {
namespace {

using nlohmann::json;

// The HTML-special characters never occur outside strings in JSON text, so
// rewriting them over the whole text only touches string contents.
std::string EscapeHtmlSpecials(const std::string& text) {
  std::string out;
  // Only a lower bound: each special character grows by five bytes.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <class Value>
ValueCopy CopyOf(const Value& value) {
  ValueCopy copy;
  copy.type = value.Type();
  // Visit calls the lambda with the concrete value type; the final else branch takes every type
  // not named before it, each with a one-argument ForEach.
  cache::Visit(value, [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, cache::StringRef>) {
      copy.text = v.Get();
    } else if constexpr (std::is_same_v<V, cache::HashValue>) {
      copy.fields.reserve(static_cast<size_t>(v.Len()));
      v.ForEach([&](std::string_view field, std::string_view fieldValue) { copy.fields.emplace_back(field, fieldValue); });
    } else if constexpr (std::is_same_v<V, cache::ZSetValue>) {
      copy.items.reserve(static_cast<size_t>(v.Card()));
      // Scores are dropped; members keep the order ForEach gives them.
      v.ForEach([&](std::string_view member, double) { copy.items.emplace_back(member); });
    } else {
      v.ForEach([&](std::string_view element) { copy.items.emplace_back(element); });
    }
  });
  return copy;
}

}  // namespace

ValueCopy CopyValue(const cache::CacheValue& value) { return CopyOf(value); }
ValueCopy CopyValue(const cache::Entry& entry) { return CopyOf(entry); }

ValueView FormatValue(const ValueCopy& copy) {
  ValueView view{std::string(cache::TypeName(copy.type)), {}};
  switch (copy.type) {
    case cache::DataType::String:
      view.text = copy.text;
      break;
    case cache::DataType::Hash: {
      json object = json::object();  // a std::map inside: keys in byte order
      // A repeated field name overwrites the earlier value, and the map sorts the output.
      for (const auto& [field, fieldValue] : copy.fields) object[field] = fieldValue;
      view.text = IndentedJson(object);
      break;
    }
    case cache::DataType::List:
    case cache::DataType::Set:
    case cache::DataType::ZSet:
      view.text = IndentedJson(json(copy.items));
      break;
    // The text stays empty; the type still comes from TypeName.
    case cache::DataType::None:
      break;
  }
  return view;
}

std::string IndentedJson(const json& value) {
  // ensure_ascii is false, so valid non-ASCII UTF-8 stays raw; replace puts U+FFFD for invalid
  // bytes instead of throwing.
  return EscapeHtmlSpecials(value.dump(2, ' ', false, json::error_handler_t::replace));
}

std::string StatsJson(const cache::Stats& stats) {
  // The counters come in byte order of the name (std::map), which an ordered
  // object keeps.
  nlohmann::ordered_json commands = nlohmann::ordered_json::object();
  for (const auto& [name, count] : stats.CommandCount) commands[name] = count;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["CommandCount"] = std::move(commands);
  out["MemoryUsed"] = stats.MemoryUsed;
  out["HitCount"] = stats.HitCount;
  out["MissCount"] = stats.MissCount;
  // Indent -1 gives the compact single line.
  return EscapeHtmlSpecials(out.dump(-1, ' ', false, json::error_handler_t::replace)) + "\n";
}

// Positive values truncate, e.g. 1999 ms gives 1 s; -1 and -2 pass unchanged.
int64_t TtlSeconds(int64_t ttlMs) { return ttlMs < 0 ? ttlMs : ttlMs / 1000; }

std::string TtlText(int64_t ttlSeconds) {
  // Only -2 and -1 are markers; any other negative falls through to "<n>s".
  if (ttlSeconds == -2) return "(不存在)";
  if (ttlSeconds == -1) return "(永久)";
  return std::to_string(ttlSeconds) + "s";
}

}  // namespace quorvel::web
