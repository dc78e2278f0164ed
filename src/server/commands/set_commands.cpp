#include "server/commands/set_commands.h"

#include <array>

#include "cache/types/set_value.h"
#include "server/commands/collection_access.h"
#include "server/commands/command_errors.h"

namespace quorvel::server {
namespace {

using cache::SetValue;
using collections::Find;
using collections::FoundOrCreated;
using collections::StoreBack;

constexpr std::array<std::string_view, 0> kNoMembers{};

}  // namespace

void handleSAdd(Request& req, cache::Keyspace& keyspace) {
  const auto key = req.args[0];
  auto found = Find<SetValue>(keyspace, key);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  const int64_t added = FoundOrCreated(keyspace, key, found).Add(req.args.subspan(1));
  StoreBack(keyspace, key, found);  // also when nothing was added
  resp::MarshalInteger(req.out, added);
}

void handleSRem(Request& req, cache::Keyspace& keyspace) {
  const auto key = req.args[0];
  auto found = Find<SetValue>(keyspace, key);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  if (found.missing()) return resp::MarshalInteger(req.out, 0);
  const int64_t removed = found.value->Rem(req.args.subspan(1));
  StoreBack(keyspace, key, found);  // also when nothing was removed
  resp::MarshalInteger(req.out, removed);
}

void handleSIsMember(Request& req, const cache::Keyspace& keyspace) {
  auto found = Find<SetValue>(keyspace, req.args[0]);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  resp::MarshalInteger(req.out, found.value && found.value->IsMember(req.args[1]) ? 1 : 0);
}

void handleSMembers(Request& req, const cache::Keyspace& keyspace) {
  auto found = Find<SetValue>(keyspace, req.args[0]);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  if (found.missing()) return resp::MarshalArray(req.out, kNoMembers);
  resp::MarshalArray(req.out, found.value->Data());
}

void handleSCard(Request& req, const cache::Keyspace& keyspace) {
  auto found = Find<SetValue>(keyspace, req.args[0]);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  resp::MarshalInteger(req.out, found.value ? found.value->Card() : 0);
}

// A count argument is accepted and ignored: one member at most.
void handleSPop(Request& req, cache::Keyspace& keyspace) {
  const auto key = req.args[0];
  auto found = Find<SetValue>(keyspace, key);
  const auto member = found.value ? found.value->SPop() : std::nullopt;
  if (!member) return resp::MarshalNull(req.out);
  StoreBack(keyspace, key, found);
  resp::MarshalBulkString(req.out, *member);
}

void handleSRandMember(Request& req, const cache::Keyspace& keyspace) {
  const SetValue* set = Find<SetValue>(keyspace, req.args[0]).value;
  const auto member = set ? set->SRandMember() : std::nullopt;
  if (!member) return resp::MarshalNull(req.out);
  resp::MarshalBulkString(req.out, *member);
}

// No incremental scan: every argument after the key is ignored and the whole
// set comes in one reply whose cursor "0" ends the client's iteration.
void handleSScan(Request& req, const cache::Keyspace& keyspace) {
  const SetValue* set = Find<SetValue>(keyspace, req.args[0]).value;
  if (set == nullptr) return resp::MarshalScanResponse(req.out, "0", kNoMembers);
  resp::MarshalScanResponse(req.out, "0", set->Data());
}

}  // namespace quorvel::server
