#include "server/commands/admin_commands.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cache/rdb/rdb_manager.h"
#include "resp/reply.h"
#include "util/text.h"

namespace quorvel::server {
namespace {

// INFO's answer is fixed: nothing in it is measured.
constexpr std::string_view kInfoText =
    "# Server\r\n"
    "redis_version:1.0.0\r\n"
    "redis_git_sha1:00000000\r\n"
    "redis_git_dirty:0\r\n"
    "redis_build_id:0000000000000000\r\n"
    "redis_mode:standalone\r\n"
    "os:Windows\r\n"
    "arch_bits:64\r\n"
    "multiplexing_api:unknown\r\n"
    "atomicvar_api:unknown\r\n"
    "gcc_version:0.0.0\r\n"
    "process_id:0\r\n"
    "process_supervised:no\r\n"
    "uptime_in_seconds:0\r\n"
    "uptime_in_days:0\r\n"
    "hz:10\r\n"
    "lru_clock:0\r\n"
    "config_file:\r\n"
    "\r\n"
    "# Clients\r\n"
    "connected_clients:1\r\n"
    "client_recent_max_input_buffer:0\r\n"
    "client_recent_max_output_buffer:0\r\n"
    "blocked_clients:0\r\n"
    "\r\n";
static_assert(kInfoText.size() == 459);

constexpr std::string_view kNoManager = "RDBManager is nil";

}  // namespace

// The arguments are ignored.
void handleInfo(Request& req, const SessionHost&) { resp::MarshalBulkString(req.out, kInfoText); }

// Settings come only from config.ini: GET finds nothing, SET changes nothing.
void handleConfig(Request& req, const SessionHost&) {
  const std::string sub = util::ToUpper(req.args[0]);
  if (sub == "GET") {
    if (req.args.size() < 2) return resp::MarshalError(req.out, "wrong number of arguments for 'CONFIG GET' command");
    return resp::MarshalArrayHeader(req.out, 0);
  }
  if (sub == "SET") return resp::MarshalOK(req.out);
  resp::MarshalError(req.out, "unknown subcommand");
}

// The save runs on the snapshot manager's save thread; this connection waits
// for it while the event loop goes on serving the others.
void handleSave(Request& req, const SessionHost& host) {
  cache::rdb::RDBManager* manager = host.GetRDBManager();
  if (manager == nullptr) return resp::MarshalError(req.out, kNoManager);
  req.deferred = [manager](ReplySink reply) {
    manager->SaveInBackground([reply = std::move(reply)](const util::Result<void>& saved) mutable {
      std::string out;
      if (!saved.ok()) {
        resp::MarshalError(out, saved.error());
      } else {
        resp::MarshalOK(out);
      }
      reply(std::move(out));
    });
  };
}

// Replies at once; the save's result reaches no client, so a failure goes to the console.
void handleBGSave(Request& req, const SessionHost& host) {
  if (cache::rdb::RDBManager* manager = host.GetRDBManager()) manager->BackgroundSave();
  resp::MarshalSimpleString(req.out, "Background saving started");
}

}  // namespace quorvel::server
