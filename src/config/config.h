#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace quorvel::config {

struct ServerConfig {
  std::string Host = "0.0.0.0";
  int64_t Port = 6379;
  int64_t MaxConnections = 10000;
  int64_t MaxMemory = 1024;  // MiB; a budget only when Eviction is not "off"
  std::string Password = "lantern846";
  // What keeps data within MaxMemory: "off" (nothing: the figure is only
  // checked), "reject", "any" or "volatile" (see config.ini.example).
  std::string Eviction = "off";
  // What the command port's event loops run on: "auto" (io_uring where the
  // kernel allows it, else epoll), "io_uring" (or fail to start) or "epoll".
  std::string EventLoop = "auto";
};

struct WebConfig {
  std::string Host = "0.0.0.0";
  int64_t Port = 8080;
  std::string Username = "admin";
  std::string Password = "tulip590";
  // When set, /metrics answers requests that carry "Authorization: Bearer
  // <token>"; empty: there is no /metrics.
  std::string MetricsToken;
};

struct PersistenceConfig {
  bool Enabled = true;
  int64_t SaveInterval = 300;  // seconds
  std::string RDBFile = "dump.rdb";
};

struct LogConfig {
  std::string Level = "info";
  std::string File = "quorvel.log";
};

struct Config {
  ServerConfig Server;
  WebConfig Web;
  PersistenceConfig Persistence;
  LogConfig Log;
};

Config NewDefaultConfig();

// Success when the record is usable, else the first failed check's message.
util::Result<void> Validate(const Config& config);

}  // namespace quorvel::config
