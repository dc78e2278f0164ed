#pragma once

#include "cache/keyspace.h"
#include "server/request.h"

namespace quorvel::server {

void handleSAdd(Request& req, cache::Keyspace& keyspace);
void handleSRem(Request& req, cache::Keyspace& keyspace);
void handleSIsMember(Request& req, const cache::Keyspace& keyspace);
void handleSMembers(Request& req, const cache::Keyspace& keyspace);
void handleSCard(Request& req, const cache::Keyspace& keyspace);
// These answer a key of another kind as they answer a missing one.
void handleSPop(Request& req, cache::Keyspace& keyspace);
void handleSRandMember(Request& req, const cache::Keyspace& keyspace);
void handleSScan(Request& req, const cache::Keyspace& keyspace);

}  // namespace quorvel::server
