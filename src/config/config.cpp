/*
 * Checks a configuration record against a fixed table of rules and reports the first that fails.
 * Each rule pairs a captureless lambda, stored as a plain function pointer so the table can be
 * constexpr, with its error message. NewDefaultConfig yields the record built from the struct
 * member defaults.
 */
#include "config/config.h"

#include <functional>
#include <string_view>

namespace quorvel::config {
namespace {

// Port 0 is rejected as well as anything above the 16-bit range.
bool IsPort(int64_t port) { return port >= 1 && port <= 65535; }

bool IsEvictionMode(std::string_view mode) {
  return mode == "off" || mode == "reject" || mode == "any" || mode == "volatile";
}

bool IsEventLoopKind(std::string_view kind) { return kind == "auto" || kind == "io_uring" || kind == "epoll"; }

// The snapshot must be a file of its own inside the data directory.
bool IsPlainFileName(std::string_view name) {
  // Any ".." substring fails, so a name like "a..b" is rejected too; an empty name passes here but
  // an earlier check in the table rejects it.
  return name != "." && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

struct Check {
  bool (*ok)(const Config&);
  std::string_view message;
};

// Checked in this order; the first failure is reported.
constexpr Check kChecks[] = {
    {[](const Config& c) { return IsPort(c.Server.Port); }, "服务器端口必须在 1-65535 之间"},
    {[](const Config& c) { return c.Server.MaxConnections >= 1; }, "最大连接数必须大于 0"},
    {[](const Config& c) { return c.Server.MaxMemory >= 1; }, "最大内存必须大于 0"},
    {[](const Config& c) { return IsEvictionMode(c.Server.Eviction); },
     "淘汰策略 eviction 必须是 off、reject、any 或 volatile 之一"},
    {[](const Config& c) { return IsEventLoopKind(c.Server.EventLoop); },
     "事件循环 event_loop 必须是 auto、io_uring 或 epoll 之一"},
    {[](const Config& c) { return IsPort(c.Web.Port); }, "Web 端口必须在 1-65535 之间"},
    {[](const Config& c) { return !c.Web.Username.empty(); }, "Web 用户名不能为空"},
    {[](const Config& c) { return c.Persistence.SaveInterval >= 1; }, "保存间隔必须大于 0"},
    {[](const Config& c) { return !c.Persistence.RDBFile.empty(); }, "RDB 文件名不能为空"},
    {[](const Config& c) { return IsPlainFileName(c.Persistence.RDBFile); },
     "RDB 文件名必须是普通文件名, 不能包含 / 或 .."},
    {[](const Config& c) { return !c.Log.Level.empty(); }, "日志级别不能为空"},
};

}  // namespace

Config NewDefaultConfig() { return Config{}; }

// The message is copied into a std::string for the error; an empty result means every check
// passed.
util::Result<void> Validate(const Config& config) {
  for (const Check& check : kChecks) {
    if (!check.ok(config)) return util::Error{std::string(check.message)};
  }
  return {};
}

}  // namespace quorvel::config
