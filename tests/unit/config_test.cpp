/*
 * Tests how configuration is loaded from INI text and from files, what the defaults are, and which
 * message validation gives for each bad field. Load parses text and falls back to a default Config
 * when parsing fails. ErrorOf turns any Result into its error text, or "" on success, so valid and
 * invalid outcomes compare the same way. Most tests are tables of input text paired with a
 * predicate or an expected message, run in a loop that prints the failing input.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config/config.h"
#include "config/ini_reader.h"

namespace quorvel::config {
namespace {

// A parse failure is recorded here, but a default Config is still returned, so the caller's own
// check also runs and fails instead of dereferencing an empty result.
Config Load(const std::string& text) {
  auto loaded = LoadFromText(text);
  EXPECT_TRUE(loaded.ok()) << text;
  return loaded.ok() ? *loaded : Config{};
}

// The error text of a result, or "" for success.
template <class T>
std::string ErrorOf(const util::Result<T>& result) {
  return result.ok() ? "" : result.error();
}

// Pins every default and confirms they pass validation, so later tests that spoil one field see
// only that field's message.
TEST(Config, DefaultsValidate) {
  const Config c = NewDefaultConfig();
  EXPECT_EQ(c.Server.Host, "0.0.0.0");
  EXPECT_EQ(c.Server.Port, 6379);
  EXPECT_EQ(c.Server.MaxConnections, 10000);
  EXPECT_EQ(c.Server.MaxMemory, 1024);
  EXPECT_EQ(c.Web.Port, 8080);
  EXPECT_EQ(c.Web.Username, "admin");
  EXPECT_TRUE(c.Persistence.Enabled);
  EXPECT_EQ(c.Persistence.SaveInterval, 300);
  EXPECT_EQ(c.Persistence.RDBFile, "dump.rdb");
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.File, "quorvel.log");
  EXPECT_TRUE(Validate(c).ok());
}

// The cases show the parser's rules. Section and key names are case-sensitive. Text after the
// value, such as an inline '#', leaves a number unparsable, so the default stays. Lines before any
// header are ignored. The value splits at the first '='. Quotes are kept. An empty value keeps the
// default. A later duplicate wins, while an unparsable one is skipped.
TEST(Config, FileContentsToRecord) {
  using Check = std::function<bool(const Config&)>;
  const struct {
    std::string text;
    Check check;
  } cases[] = {
      {"[server]\nport = 7000\n", [](const Config& c) { return c.Server.Port == 7000; }},
      {"[server]\nport = 7000 # note\n", [](const Config& c) { return c.Server.Port == 6379; }},
      {"[server]\nport = abc\n", [](const Config& c) { return c.Server.Port == 6379; }},
      {"[server]\nport = +7001\n", [](const Config& c) { return c.Server.Port == 7001; }},
      {"[server]\nPort = 7000\n", [](const Config& c) { return c.Server.Port == 6379; }},
      {"[Server]\nport = 7000\n", [](const Config& c) { return c.Server.Port == 6379; }},
      {"port = 7000\n[server]\n", [](const Config& c) { return c.Server.Port == 6379; }},  // before any header
      {"[ server ]\nport=7002", [](const Config& c) { return c.Server.Port == 7002; }},   // no final LF
      {"[server]\r\nhost=127.0.0.1\r\n", [](const Config& c) { return c.Server.Host == "127.0.0.1"; }},
      {"[server]\npassword = a=b\n", [](const Config& c) { return c.Server.Password == "a=b"; }},
      {"[server]\npassword = \"q\"\n", [](const Config& c) { return c.Server.Password == "\"q\""; }},
      {"[server]\npassword =\n", [](const Config& c) { return c.Server.Password == "lantern846"; }},
      {"[server]\n; port = 7000\n", [](const Config& c) { return c.Server.Port == 6379; }},
      {"[server]\n# port = 7000\n", [](const Config& c) { return c.Server.Port == 6379; }},
      {"[server]\nport = 7000\nport = x\nport = 7003\n", [](const Config& c) { return c.Server.Port == 7003; }},
      {"[server]\nport 7000\n", [](const Config& c) { return c.Server.Port == 6379; }},
      {"[persistence]\nenabled = yes\n", [](const Config& c) { return c.Persistence.Enabled; }},
      {"[persistence]\nenabled = F\n", [](const Config& c) { return !c.Persistence.Enabled; }},
      {"[persistence]\nenabled = False\nsave_interval = 5\nrdb_file = x.rdb\n",
       [](const Config& c) { return !c.Persistence.Enabled && c.Persistence.SaveInterval == 5 && c.Persistence.RDBFile == "x.rdb"; }},
      {"[web]\nusername = root\npassword = pw\nport = 9000\nhost = ::1\n",
       [](const Config& c) { return c.Web.Username == "root" && c.Web.Password == "pw" && c.Web.Port == 9000 && c.Web.Host == "::1"; }},
      {"[web]\nmetrics_token = s3cret t0ken\n", [](const Config& c) { return c.Web.MetricsToken == "s3cret t0ken"; }},
      {"[log]\nlevel = debug\nfile = x.log\n", [](const Config& c) { return c.Log.Level == "debug" && c.Log.File == "x.log"; }},
      // A byte-order mark is not white space: the first header is not recognised.
      {"\xEF\xBB\xBF[server]\nport = 7000\n[web]\nport = 9001\n",
       [](const Config& c) { return c.Server.Port == 6379 && c.Web.Port == 9001; }},
      // Unicode white space (an ideographic space) is trimmed.
      {"[server]\n\xE3\x80\x80port = 7004\xE3\x80\x80\n", [](const Config& c) { return c.Server.Port == 7004; }},
      {"[]\nport = 7000\n", [](const Config& c) { return c.Server.Port == 6379; }},
  };
  // Streaming the case text identifies which row failed.
  for (const auto& c : cases) EXPECT_TRUE(c.check(Load(c.text))) << c.text;
}

TEST(Config, ValidationMessages) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[server]\nport = 0\n", "服务器端口必须在 1-65535 之间"},
      {"[server]\nport = 70000\n", "服务器端口必须在 1-65535 之间"},
      {"[server]\nmax_connections = 0\n", "最大连接数必须大于 0"},
      {"[server]\nmax_memory = -1\n", "最大内存必须大于 0"},
      {"[web]\nport = 65536\n", "Web 端口必须在 1-65535 之间"},
      {"[persistence]\nsave_interval = 0\nenabled = false\n", "保存间隔必须大于 0"},
      {"[server]\nport = 0\n[persistence]\nsave_interval = 0\n", "服务器端口必须在 1-65535 之间"},  // first check wins
      {"[server]\nport = 65535\n", ""},
  };
  for (const auto& c : cases) {
    // An expected message of "" means the text must validate.
    EXPECT_EQ(ErrorOf(Validate(Load(c.text))), c.message) << c.text;
  }
  // An empty value in the text keeps the default, so fields that must be empty are cleared
  // directly on a Config.
  Config c;
  c.Web.Username.clear();
  EXPECT_EQ(ErrorOf(Validate(c)), "Web 用户名不能为空");
  // Resetting to defaults before each change leaves exactly one invalid field per check.
  c = Config{};
  c.Persistence.RDBFile.clear();
  EXPECT_EQ(ErrorOf(Validate(c)), "RDB 文件名不能为空");
  c = Config{};
  c.Log.Level.clear();
  EXPECT_EQ(ErrorOf(Validate(c)), "日志级别不能为空");
  // The snapshot must stay a file of its own inside the data directory.
  for (const std::string name : {"../dump.rdb", "sub/dump.rdb", "/etc/dump.rdb", "..", ".", "a..b"}) {
    c = Config{};
    c.Persistence.RDBFile = name;
    EXPECT_EQ(ErrorOf(Validate(c)), "RDB 文件名必须是普通文件名, 不能包含 / 或 ..") << name;
  }
  // A leading dot or a hyphen is accepted, while the loop above refuses any name containing "..",
  // even "a..b".
  for (const std::string name : {"dump.rdb", ".dump.rdb", "dump-1.rdb"}) {
    c = Config{};
    c.Persistence.RDBFile = name;
    EXPECT_EQ(ErrorOf(Validate(c)), "") << name;
  }
}

TEST(Config, FileErrors) {
  // An empty name is an error, but a missing file is not: it yields the defaults, for example port
  // 6379.
  EXPECT_EQ(ErrorOf(LoadFromFile("")), "配置文件名不能为空");
  auto missing = LoadFromFile("/nonexistent/dir/config.ini");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->Server.Port, 6379);

  // Naming the directory after the process id keeps concurrent runs from sharing files.
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string longLine = (dir / "long.ini").string();
  // A 70000-byte value exceeds the line limit. Only the message prefix is checked, through rfind
  // at position 0.
  std::ofstream(longLine) << "[server]\nhost = " << std::string(70000, 'x') << "\n";
  EXPECT_EQ(ErrorOf(LoadFromFile(longLine)).rfind("读取配置文件失败: ", 0), 0u);
  // Exactly 65536 bytes with the line end is still a line.
  const std::string fits = (dir / "fits.ini").string();
  // "password=" is 9 bytes, plus 65526 'y', plus "\n", which makes exactly 65536 bytes.
  std::ofstream(fits) << "[server]\n" << "password=" << std::string(65536 - 10, 'y') << "\n";
  auto fitting = LoadFromFile(fits);
  // On failure this compares 0, so the mismatch is reported without touching an empty result.
  EXPECT_EQ(fitting.ok() ? fitting->Server.Password.size() : 0u, 65536u - 10);
  // Passing a directory as the file name gives the same read-failure prefix.
  EXPECT_EQ(ErrorOf(LoadFromFile(dir.string())).rfind("读取配置文件失败: ", 0), 0u);  // a directory
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::config
