#include "server/commands/connection_commands.h"

#include "resp/reply.h"

namespace quorvel::server {

void handlePing(Request& req) { resp::MarshalPong(req.out); }  // arguments are not echoed

void handleEcho(Request& req) {
  if (req.args.size() != 1) return resp::MarshalError(req.out, "wrong number of arguments for 'ECHO' command");
  resp::MarshalBulkString(req.out, req.args[0]);
}

// The client closes the connection; the server only acknowledges.
void handleQuit(Request& req) { resp::MarshalOK(req.out); }

}  // namespace quorvel::server
