#include "server/commands/connection_commands.h"

#include "cache/cache.h"
#include "resp/reply.h"
#include "server/server.h"
#include "util/numbers.h"

namespace quorvel::server {

// A wrong password leaves the session as it was, authenticated or not.
void handleAuth(Request& req, Session& session) {
  if (!session.server.CheckPassword(req.args[0])) return resp::MarshalError(req.out, "invalid password");
  session.authenticated = true;
  resp::MarshalOK(req.out);
}

void handleSelect(Request& req, Session& session) {
  const auto index = util::ParseInt64(req.args[0]);
  if (!index || *index < 0 || *index >= cache::Cache::kDatabases) {
    return resp::MarshalError(req.out, "invalid DB index");
  }
  session.db = static_cast<int>(*index);
  resp::MarshalOK(req.out);
}

void handlePing(Request& req, cache::Cache&) { resp::MarshalPong(req.out); }  // arguments are not echoed

void handleEcho(Request& req, cache::Cache&) { resp::MarshalBulkString(req.out, req.args[0]); }

// The client closes the connection; the server only acknowledges.
void handleQuit(Request& req, cache::Cache&) { resp::MarshalOK(req.out); }

}  // namespace quorvel::server
