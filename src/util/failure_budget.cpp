#include "util/failure_budget.h"

#include <algorithm>
#include <chrono>

#include "util/console.h"

namespace quorvel::util {
namespace {

int64_t SteadyMillis(const void*) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Clock FailureBudget::SteadyClock() { return Clock{&SteadyMillis, nullptr}; }

FailureBudget::FailureBudget(std::string what, Limits limits, Clock clock, Warn warn)
    : what_(std::move(what)),
      limits_(limits),
      clock_(clock),
      warn_(warn ? std::move(warn) : Warn([](std::string_view line) { PrintLine(line); })) {}

size_t FailureBudget::RecentFailures(Address& entry, int64_t now) const {
  while (!entry.failures.empty() && now - entry.failures.front() >= limits_.window.count()) entry.failures.pop_front();
  return entry.failures.size();
}

std::chrono::milliseconds FailureBudget::Admit(std::string_view address) {
  const int64_t now = clock_.Now();
  MutexLock lock(mu_);
  SweepLocked(now);
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return std::chrono::milliseconds(0);
  Address& entry = it->second;
  const size_t recent = RecentFailures(entry, now);
  if (recent < limits_.failures) return std::chrono::milliseconds(0);
  const size_t steps = std::min(recent - limits_.failures, kDoublings);
  const int64_t delay = limits_.maxDelay.count() >> (kDoublings - steps);
  // One answer after another: parallel attempts queue behind each other.
  // The queue is cut at one window ahead, so an address that keeps giving
  // up on its answers does not push its own far into the future.
  const int64_t due = std::min(std::max(now, entry.nextFree) + delay, now + limits_.window.count());
  entry.nextFree = due;
  return std::chrono::milliseconds(due - now);
}

void FailureBudget::RecordFailure(std::string_view address) {
  const int64_t now = clock_.Now();
  std::string line;
  {
    MutexLock lock(mu_);
    SweepLocked(now);
    auto it = addresses_.find(address);
    if (it == addresses_.end()) it = addresses_.emplace(std::string(address), Address{}).first;
    Address& entry = it->second;
    RecentFailures(entry, now);
    entry.failures.push_back(now);
    if (entry.failures.size() > limits_.failures + kDoublings) entry.failures.pop_front();
    ++entry.unreported;
    const bool past = entry.failures.size() > limits_.failures;
    if (past && (entry.lastWarn == INT64_MIN || now - entry.lastWarn >= limits_.warnInterval.count())) {
      line = "Warning: " + std::to_string(entry.unreported) + " failed " + what_ + " attempts from " +
             std::string(address);
      entry.unreported = 0;
      entry.lastWarn = now;
    }
  }
  if (!line.empty()) warn_(line);
}

void FailureBudget::SweepLocked(int64_t now) {
  // An address is forgotten once its failures have left the window, its
  // queued answers are due and its warning interval is over; checked about
  // once a window, so the table holds only addresses that failed recently.
  if (now - lastSweep_ < limits_.window.count()) return;
  lastSweep_ = now;
  absl::erase_if(addresses_, [&](auto& item) {
    Address& entry = item.second;
    return RecentFailures(entry, now) == 0 && entry.nextFree <= now &&
           (entry.lastWarn == INT64_MIN || now - entry.lastWarn >= limits_.warnInterval.count());
  });
}

size_t FailureBudget::Tracked() const {
  MutexLock lock(mu_);
  return addresses_.size();
}

}  // namespace quorvel::util
