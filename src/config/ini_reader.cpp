/*
 * Loads settings from INI text on top of the built-in defaults. Bytes reach IniReader in chunks;
 * it splits them on LF, drops a trailing CR, tracks the current [section] and hands each key=value
 * pair to parseValue, which dispatches by section to one setter per section. Finish must follow
 * the last Feed so a final line with no LF is applied. Values that fail to parse leave the field
 * unchanged.
 */
#include "config/ini_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "util/numbers.h"
#include "util/text.h"

namespace quorvel::config {
namespace {

constexpr size_t kMaxLineBytes = 65536;  // a line with its line end
const std::string kReadFailure = "读取配置文件失败: ";

// A value ParseInt64 rejects, such as "80x", keeps the field's current value.
void SetInt(int64_t& field, std::string_view value) {
  if (auto n = util::ParseInt64(value)) field = *n;
}

std::optional<bool> ParseBool(std::string_view value) {
  // Only these exact spellings count: "yes" or "TRue" give nullopt.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto word : kTrue) if (value == word) return true;
  for (auto word : kFalse) if (value == word) return false;
  return std::nullopt;
}

// An unknown key matches no branch and changes nothing; a repeated key overwrites, so its last
// line wins.
void parseServerValue(ServerConfig& s, std::string_view key, std::string_view value) {
  if (key == "host") s.Host = value;
  else if (key == "port") SetInt(s.Port, value);
  else if (key == "max_connections") SetInt(s.MaxConnections, value);
  else if (key == "max_memory") SetInt(s.MaxMemory, value);
  else if (key == "password") s.Password = value;
  else if (key == "eviction") s.Eviction = value;
  else if (key == "event_loop") s.EventLoop = value;
}

void parseWebValue(WebConfig& w, std::string_view key, std::string_view value) {
  if (key == "host") w.Host = value;
  else if (key == "port") SetInt(w.Port, value);
  else if (key == "username") w.Username = value;
  else if (key == "password") w.Password = value;
  else if (key == "metrics_token") w.MetricsToken = value;
}

void parsePersistenceValue(PersistenceConfig& p, std::string_view key, std::string_view value) {
  if (key == "enabled") {
    if (auto b = ParseBool(value)) p.Enabled = *b;
  } else if (key == "save_interval") {
    SetInt(p.SaveInterval, value);
  } else if (key == "rdb_file") {
    p.RDBFile = value;
  }
}

void parseLogValue(LogConfig& l, std::string_view key, std::string_view value) {
  if (key == "level") l.Level = value;
  else if (key == "file") l.File = value;
}

// Splits a byte stream into lines and applies each one to the record.
class IniReader {
 public:
  // Returns false when a line grows past the limit.
  bool Feed(std::string_view chunk) {
    pending_.append(chunk);
    size_t start = 0;
    for (size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1) {
      // The span includes the LF, so a line of 65535 bytes passes and one of 65536 fails.
      if (lf + 1 - start > kMaxLineBytes) return false;
      std::string_view line(pending_.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ApplyLine(line);
    }
    // Consumed lines are erased only after the loop, because each line view points into pending_;
    // the unfinished tail stays for the next chunk.
    pending_.erase(0, start);
    // The tail with no LF yet is checked too, so a line that never ends is refused once it passes
    // the limit.
    return pending_.size() <= kMaxLineBytes;
  }

  // The last line needs no line end.
  void Finish() {
    if (!pending_.empty()) ApplyLine(pending_);
    pending_.clear();
  }

  Config& Settings() { return config_; }

 private:
  void ApplyLine(std::string_view raw) {
    const std::string_view line = util::TrimSpace(raw);
    // Only a leading '#' marks a comment: in "a = b # c" the value is "b # c".
    if (line.empty() || line.front() == '#') return;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // Section names are compared exactly later, so "[Server]" matches no section; lines before
      // any header have an empty section and are ignored.
      section_ = util::TrimSpace(line.substr(1, line.size() - 2));
      return;
    }
    // The split is at the first '=', so "password = a=b" gives the value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    parseValue(config_, section_, util::TrimSpace(line.substr(0, eq)), util::TrimSpace(line.substr(eq + 1)));
  }

  Config config_ = NewDefaultConfig();
  // A std::string, not a view, because pending_ is erased and regrown after the line is applied.
  std::string section_;
  std::string pending_;
};

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

void parseValue(Config& config, std::string_view section, std::string_view key, std::string_view value) {
  if (key.empty() || value.empty()) return;  // an empty value never clears a field
  if (section == "server") parseServerValue(config.Server, key, value);
  else if (section == "web") parseWebValue(config.Web, key, value);
  else if (section == "persistence") parsePersistenceValue(config.Persistence, key, value);
  else if (section == "log") parseLogValue(config.Log, key, value);
}

util::Result<Config> LoadFromText(std::string_view text) {
  IniReader reader;
  if (!reader.Feed(text)) return util::Error{kReadFailure + "line too long"};
  reader.Finish();
  return std::move(reader.Settings());
}

util::Result<Config> LoadFromFile(const std::string& fileName) {
  if (fileName.empty()) return util::Error{"配置文件名不能为空"};
  std::unique_ptr<FILE, FileCloser> file(std::fopen(fileName.c_str(), "rb"));
  if (!file) {
    // Only a missing file (ENOENT) falls back to the defaults; any other open failure is an error.
    if (errno != ENOENT) return util::Error{"打开配置文件失败: open " + fileName + ": " + std::strerror(errno)};
    return NewDefaultConfig();
  }
  IniReader reader;
  char buf[16384];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, file.get());
    if (!reader.Feed(std::string_view(buf, n))) return util::Error{kReadFailure + "line too long"};
    // A short read means end of file or a read error; ferror below tells them apart.
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get())) {
    return util::Error{kReadFailure + "read " + fileName + ": " + std::strerror(errno)};
  }
  // Applies a last line that had no LF.
  reader.Finish();
  return std::move(reader.Settings());
}

}  // namespace quorvel::config
