#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "cache/keyspace.h"
#include "resp/reply.h"
#include "server/commands/command_errors.h"
#include "server/request.h"

namespace quorvel::server {

// HDEL, SREM and ZREM: removes the fields or members named after the key from
// its collection of kind V and answers how many went. The collection is
// stored back, dropping its expiry, also when nothing was removed.
template <class V, int64_t (V::*Remove)(std::span<const std::string_view>)>
void RemoveMembers(Request& req, cache::Keyspace& keyspace) {
  auto found = keyspace.Find<V>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  if (found.Missing()) return resp::MarshalInteger(req.out, 0);
  const int64_t removed =
      found.Change(cache::AfterChange::DropExpiry, [&](V& value) { return (value.*Remove)(req.args.subspan(1)); });
  resp::MarshalInteger(req.out, removed);
}

}  // namespace quorvel::server
