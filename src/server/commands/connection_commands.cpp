#include "server/commands/connection_commands.h"

#include "cache/cache.h"
#include "resp/reply.h"
#include "util/numbers.h"

namespace quorvel::server {

// A wrong password leaves the session as it was, authenticated or not.
// Past its address's budget of failures, the answer (right or wrong) waits:
// it is deferred, and the connection holds it back for the budget's delay.
void handleAuth(Request& req, Session& session) {
  const SessionHost& host = session.host;
  // Without a password there is nothing to guess.
  const std::chrono::milliseconds delay =
      host.AuthRequired() ? host.AdmitAuth(session.peer) : std::chrono::milliseconds(0);
  const bool right = host.CheckPassword(req.args[0]);
  if (right) {
    session.authenticated = true;
  } else if (host.AuthRequired()) {
    host.AuthFailed(session.peer);
  }
  if (delay.count() == 0) return right ? resp::MarshalOK(req.out) : resp::MarshalError(req.out, "invalid password");
  std::string reply;
  right ? resp::MarshalOK(reply) : resp::MarshalError(reply, "invalid password");
  session.replyDelay = delay;
  req.deferred = [reply = std::move(reply)](ReplySink sink) mutable { sink(std::move(reply)); };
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
