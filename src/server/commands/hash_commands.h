#pragma once

#include "cache/keyspace.h"
#include "server/request.h"

namespace quorvel::server {

// Strict: a key of another kind is refused with WRONGTYPE.
void handleHSet(Request& req, cache::Keyspace& keyspace);
void handleHGet(Request& req, const cache::Keyspace& keyspace);
void handleHGetAll(Request& req, const cache::Keyspace& keyspace);
void handleHDel(Request& req, cache::Keyspace& keyspace);
void handleHExists(Request& req, const cache::Keyspace& keyspace);
void handleHLen(Request& req, const cache::Keyspace& keyspace);
void handleHKeys(Request& req, const cache::Keyspace& keyspace);
void handleHVals(Request& req, const cache::Keyspace& keyspace);

// Lenient: a key of another kind reads as missing, and writers replace it.
void handleHMGet(Request& req, const cache::Keyspace& keyspace);
void handleHMSet(Request& req, cache::Keyspace& keyspace);
void handleHIncrBy(Request& req, cache::Keyspace& keyspace);
void handleHSetNX(Request& req, cache::Keyspace& keyspace);
void handleHScan(Request& req, const cache::Keyspace& keyspace);

}  // namespace quorvel::server
