/*
 * Declares the handlers for key-level commands. Each takes the request and a keyspace, except
 * FLUSHALL, which takes the whole cache. Handlers that only read take the keyspace as const.
 */
#pragma once

#include "server/request.h"

namespace quorvel::server {

void handleDel(Request& req, cache::Keyspace& keyspace);
void handleExists(Request& req, const cache::Keyspace& keyspace);
void handleExpire(Request& req, cache::Keyspace& keyspace);
void handlePExpire(Request& req, cache::Keyspace& keyspace);
// Answers whole seconds rounded down (1999 ms gives 1) and passes PTTL's -1 and -2 markers through
// unchanged.
void handleTTL(Request& req, const cache::Keyspace& keyspace);
void handlePTTL(Request& req, const cache::Keyspace& keyspace);
void handlePersist(Request& req, cache::Keyspace& keyspace);
void handleType(Request& req, const cache::Keyspace& keyspace);
void handleRename(Request& req, cache::Keyspace& keyspace);
void handleRenameNX(Request& req, cache::Keyspace& keyspace);
void handleKeys(Request& req, const cache::Keyspace& keyspace);
void handleScan(Request& req, const cache::Keyspace& keyspace);
void handleDBSize(Request& req, const cache::Keyspace& keyspace);
void handleFlushDB(Request& req, cache::Keyspace& keyspace);
// Empties all sixteen databases, so it runs under no single database's lock.
void handleFlushAll(Request& req, cache::Cache& cache);

}  // namespace quorvel::server
