#pragma once

// Runs command handlers the way a connection does (through the dispatch
// table, under the database's lock) against a keyspace whose clock the test
// sets, so expiry instants can be hit to the millisecond.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "config/config.h"
#include "fake_clock.h"
#include "server/command_table.h"
#include "server/request.h"
#include "server/server.h"

namespace quorvel::testing {

class HandlerHarness {
 public:
  // The reply bytes of one request in the current database.
  std::string Call(const std::vector<std::string>& words) {
    const std::vector<std::string_view> args(words.begin() + 1, words.end());
    std::string out;
    const server::CommandSpec* spec = server::FindCommand(words.front());
    if (!spec) return "no such command: " + words.front();
    server::Request req{args, out, cache.Counters()};
    server::RunCommand(*spec, req, session, cache);
    return out;
  }

  // A database's entries, for setting up and inspecting state around calls;
  // handler tests are single-threaded.
  cache::Keyspace& Database(int index) {
    return cache.GetDB(index)->WithWrite([](cache::Keyspace& k) -> cache::Keyspace& { return k; });
  }
  cache::Keyspace& CurrentDB() { return Database(session.db); }

  FakeClock time;
  cache::Cache cache{server::AllCommandNames(), time.clock()};

 private:
  config::Config config_;
  std::unique_ptr<server::Server> server_ = server::Server::NewServer(&config_);

 public:
  server::Session session{*server_, /*authenticated=*/true};
};

}  // namespace quorvel::testing
