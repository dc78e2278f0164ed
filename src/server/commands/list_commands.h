/*
 * Declares the list command handlers. Each takes the request and a keyspace, passed as const to
 * the read-only LLEN, LRANGE and LINDEX. The six declared first reply WRONGTYPE for a key of
 * another kind.
 */
#pragma once

#include "cache/keyspace.h"
#include "server/request.h"

namespace quorvel::server {

void handleLPush(Request& req, cache::Keyspace& keyspace);
void handleRPush(Request& req, cache::Keyspace& keyspace);
void handleLPop(Request& req, cache::Keyspace& keyspace);
void handleRPop(Request& req, cache::Keyspace& keyspace);
void handleLLen(Request& req, const cache::Keyspace& keyspace);
void handleLRange(Request& req, const cache::Keyspace& keyspace);
// These answer a key of another kind as they answer a missing one.
void handleLPushX(Request& req, cache::Keyspace& keyspace);
void handleRPushX(Request& req, cache::Keyspace& keyspace);
void handleLSet(Request& req, cache::Keyspace& keyspace);
void handleLTrim(Request& req, cache::Keyspace& keyspace);
void handleLIndex(Request& req, const cache::Keyspace& keyspace);
void handleLRem(Request& req, cache::Keyspace& keyspace);

}  // namespace quorvel::server
