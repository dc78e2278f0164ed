/*
 * Writes text to standard output under one process-wide lock, so text passed through Print from
 * different threads never interleaves; short writes continue and interrupted ones are retried.
 */
#include "util/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace quorvel::util {
namespace {

std::mutex& ConsoleMutex() {
  static std::mutex mu;
  return mu;
}

void WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // stdout gone: nothing better to do with a log line
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Print(std::string_view text) {
  std::lock_guard lock(ConsoleMutex());
  WriteAll(text);
}

// Line and newline go out in one locked call, so no other thread's text lands between them.
void PrintLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  Print(text);
}

}  // namespace quorvel::util
