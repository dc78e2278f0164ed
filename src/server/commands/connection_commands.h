/*
 * Declares the connection command handlers: AUTH and SELECT change the session, while PING, ECHO
 * and QUIT only write a reply.
 */
#pragma once

#include "server/request.h"

namespace quorvel::server {

void handleAuth(Request& req, Session& session);
void handleSelect(Request& req, Session& session);
void handlePing(Request& req, cache::Cache& cache);
void handleEcho(Request& req, cache::Cache& cache);
void handleQuit(Request& req, cache::Cache& cache);

}  // namespace quorvel::server
