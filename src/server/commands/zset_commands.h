/*
 * Declares the sorted-set handlers: each reads req.args, looks its key up in the keyspace and
 * writes the reply into req.out; read-only ones take the keyspace as const.
 */
#pragma once

#include "cache/keyspace.h"
#include "server/request.h"

namespace quorvel::server {

// On a missing key a bad score creates no set; on an existing one the pairs before it stay
// applied.
void handleZAdd(Request& req, cache::Keyspace& keyspace);
void handleZRem(Request& req, cache::Keyspace& keyspace);
void handleZIncrBy(Request& req, cache::Keyspace& keyspace);
void handleZScore(Request& req, const cache::Keyspace& keyspace);
void handleZRank(Request& req, const cache::Keyspace& keyspace);
void handleZRevRank(Request& req, const cache::Keyspace& keyspace);
void handleZRange(Request& req, const cache::Keyspace& keyspace);
void handleZRevRange(Request& req, const cache::Keyspace& keyspace);
void handleZCard(Request& req, const cache::Keyspace& keyspace);
void handleZCount(Request& req, const cache::Keyspace& keyspace);
void handleZRangeByScore(Request& req, const cache::Keyspace& keyspace);
void handleZRevRangeByScore(Request& req, const cache::Keyspace& keyspace);
void handleZScan(Request& req, const cache::Keyspace& keyspace);

}  // namespace quorvel::server
