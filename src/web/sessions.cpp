/*
 * Keeps console login sessions as a map from a random hex identifier to its last use, read from
 * the injected clock, under one shared mutex. Create draws an identifier with NewSessionId and
 * stamps it. Check accepts an entry within kIdleLifetime and re-stamps it, while Sweep and Remove
 * drop entries.
 */
#include "web/sessions.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

namespace quorvel::web {

SessionTable::SessionTable(Clock now) : now_(std::move(now)) {}

std::optional<std::string> SessionTable::Create() {
  auto id = NewSessionId();
  if (!id) return std::nullopt;
  std::unique_lock lock(mu_);
  // The random source is read before the lock is taken, so a slow read holds no other caller up.
  sessions_.insert_or_assign(*id, now_());
  return id;
}

bool SessionTable::Check(std::string_view id) {
  if (id.empty()) return false;
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  const auto now = now_();
  if (now - it->second > kIdleLifetime) return false;
  it->second = now;
  return true;
}

void SessionTable::Remove(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) sessions_.erase(it);
}

size_t SessionTable::Sweep() {
  std::unique_lock lock(mu_);
  const auto now = now_();
  return absl::erase_if(sessions_, [&](const auto& entry) { return now - entry.second > kIdleLifetime; });
}

size_t SessionTable::Count() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

std::optional<std::string> NewSessionId() {
  unsigned char bytes[16];
  size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted, so the loop keeps the filled
  // count and retries on EINTR; any other error gives nothing.
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

}  // namespace quorvel::web
