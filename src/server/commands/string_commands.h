/*
 * Declares the string command handlers: each reads its arguments from the Request and writes its
 * reply into it, and the read-only ones (GET, STRLEN, MGET) take the keyspace as const.
 */
#pragma once

#include "server/request.h"

namespace quorvel::server {

void handleSet(Request& req, cache::Keyspace& keyspace);
void handleGet(Request& req, const cache::Keyspace& keyspace);
void handleIncr(Request& req, cache::Keyspace& keyspace);
void handleDecr(Request& req, cache::Keyspace& keyspace);
void handleIncrBy(Request& req, cache::Keyspace& keyspace);
void handleDecrBy(Request& req, cache::Keyspace& keyspace);
void handleAppend(Request& req, cache::Keyspace& keyspace);
void handleStrLen(Request& req, const cache::Keyspace& keyspace);
void handleMSet(Request& req, cache::Keyspace& keyspace);
void handleMGet(Request& req, const cache::Keyspace& keyspace);

}  // namespace quorvel::server
