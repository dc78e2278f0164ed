#pragma once

namespace quorvel::util {

// Lowers the calling thread's scheduling priority by `steps` nice levels
// (Linux keeps one per thread). For long background work that shares CPUs
// with threads serving clients: a client's request, woken, then runs at once
// instead of after the background thread's turn. The background work still
// runs whenever a CPU has time left, and keeps a share of a busy one.
// Failure (a limit on nice values) leaves the priority as it was.
void LowerThreadPriority(int steps);

}  // namespace quorvel::util
