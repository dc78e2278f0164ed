#pragma once

// Runs command handlers the way a connection does (through the dispatch
// table, under the database's lock) against a keyspace whose clock the test
// sets, so expiry instants can be hit to the millisecond. The server behind
// the session is a stand-in: no event loops, no sockets.

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "fake_clock.h"
#include "server/command_table.h"
#include "server/request.h"

namespace quorvel::testing {

// What AUTH and the saves ask of the server: a password (none when empty),
// the AUTH budget's answer and the failures it was told of, and a snapshot
// manager (none unless the test gives one).
class FakeHost : public server::SessionHost {
 public:
  bool AuthRequired() const override { return !password.empty(); }
  bool CheckPassword(std::string_view given) const override { return given == password; }
  std::chrono::milliseconds AdmitAuth(std::string_view) const override { return authDelay; }
  void AuthFailed(std::string_view address) const override { failedFrom.emplace_back(address); }
  cache::rdb::RDBManager* GetRDBManager() const override { return manager; }

  std::string password;
  std::chrono::milliseconds authDelay{0};
  mutable std::vector<std::string> failedFrom;
  cache::rdb::RDBManager* manager = nullptr;
};

class HandlerHarness {
 public:
  // The reply bytes of one request in the current database, the command
  // found by its exact name and run as the session is (authenticated or not).
  std::string Call(const std::vector<std::string>& words) {
    const server::CommandSpec* spec = server::FindCommand(words.front());
    if (!spec) return "no such command: " + words.front();
    return Reply(words, [&](server::Request& req) { server::RunCommand(*spec, req, session, cache); });
  }

  // The reply bytes of one request as a connection runs it, with every rule
  // before the handler: lookup in any case, counting, NOAUTH, unknown names.
  std::string Execute(const std::vector<std::string>& words, server::Executed* executed = nullptr) {
    return Reply(words, [&](server::Request& req) {
      const server::Executed result = server::ExecuteCommand(words.front(), req, session, cache, named);
      if (executed) *executed = result;
    });
  }

  // A database's entries, for setting up and inspecting state around calls;
  // handler tests are single-threaded.
  cache::Keyspace Database(int index) { return cache.GetDB(index)->UnguardedForTest(); }
  cache::Keyspace CurrentDB() { return Database(session.db); }

  FakeClock time;
  cache::Cache cache{server::AllCommandNames(), time.clock()};
  FakeHost host;
  server::Session session{host, /*authenticated=*/true};
  server::NamedCommand named;

 private:
  // Runs the request; a deferred reply is waited for and taken as the reply.
  template <class Run>
  std::string Reply(const std::vector<std::string>& words, Run run) {
    const std::vector<std::string_view> args(words.begin() + 1, words.end());
    std::string out;
    server::Request req{args, out, cache.Counters()};
    run(req);
    if (!req.deferred) return out;
    std::promise<std::string> later;
    req.deferred([&later](std::string reply) { later.set_value(std::move(reply)); });
    return out + later.get_future().get();
  }
};

}  // namespace quorvel::testing
