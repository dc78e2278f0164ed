#include "server/commands/set_commands.h"

#include <array>

#include "cache/keyspace.h"
#include "cache/types/set_value.h"
#include "resp/reply.h"
#include "server/commands/command_errors.h"
#include "server/commands/remove_members.h"

namespace quorvel::server {
namespace {

using cache::AfterChange;
using cache::SetValue;

constexpr std::array<std::string_view, 0> kNoMembers{};

}  // namespace

void handleSAdd(Request& req, cache::Keyspace& keyspace) {
  auto found = keyspace.Find<SetValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  // Stored back, dropping any expiry, also when nothing was added.
  const int64_t added = found.Change(AfterChange::DropExpiry, [&](SetValue& set) { return set.Add(req.args.subspan(1)); });
  resp::MarshalInteger(req.out, added);
}

void handleSRem(Request& req, cache::Keyspace& keyspace) { RemoveMembers<SetValue, &SetValue::Rem>(req, keyspace); }

void handleSIsMember(Request& req, const cache::Keyspace& keyspace) {
  const auto found = keyspace.Find<SetValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  resp::MarshalInteger(req.out, found.Value() && found.Value()->IsMember(req.args[1]) ? 1 : 0);
}

void handleSMembers(Request& req, const cache::Keyspace& keyspace) {
  const auto found = keyspace.Find<SetValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  if (found.Missing()) return resp::MarshalArray(req.out, kNoMembers);
  resp::MarshalArray(req.out, found.Value()->Data());
}

void handleSCard(Request& req, const cache::Keyspace& keyspace) {
  const auto found = keyspace.Find<SetValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  resp::MarshalInteger(req.out, found.Value() ? found.Value()->Card() : 0);
}

// A count argument is accepted and ignored: one member at most. A key of
// another kind answers as a missing one. Stored back only when a member came out.
void handleSPop(Request& req, cache::Keyspace& keyspace) {
  auto found = keyspace.Find<SetValue>(req.args[0]);
  if (found.Value() == nullptr) return resp::MarshalNull(req.out);
  const auto member = found.Change(AfterChange::DropExpiryIfDone, [](SetValue& set) { return set.SPop(); });
  if (!member) return resp::MarshalNull(req.out);
  resp::MarshalBulkString(req.out, *member);
}

void handleSRandMember(Request& req, const cache::Keyspace& keyspace) {
  const SetValue* set = keyspace.Find<SetValue>(req.args[0]).Value();
  const auto member = set ? set->SRandMember() : std::nullopt;
  if (!member) return resp::MarshalNull(req.out);
  resp::MarshalBulkString(req.out, *member);
}

// No incremental scan: every argument after the key is ignored and the whole
// set comes in one reply whose cursor "0" ends the client's iteration.
void handleSScan(Request& req, const cache::Keyspace& keyspace) {
  const SetValue* set = keyspace.Find<SetValue>(req.args[0]).Value();
  if (set == nullptr) return resp::MarshalScanResponse(req.out, "0", kNoMembers);
  resp::MarshalScanResponse(req.out, "0", set->Data());
}

}  // namespace quorvel::server
