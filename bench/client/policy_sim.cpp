// quorvel-policy-sim: miss ratios of eviction policies on the benchmark
// tool's cache-aside traces (steady Zipf, with one-time scans, popularity
// shifted halfway), with a capacity in keys and one in bytes. Prints Markdown
// tables; bench/README.md has the figures and the command behind them.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cache_policies.h"
#include "trace.h"

namespace quorvel::bench {
namespace {

// Printed to stdout with exit status 0 for --help, and to stderr after the problem line for every
// rejected argument.
constexpr std::string_view kUsage =
    "Usage: quorvel-policy-sim [options]\n"
    "\n"
    "  -r <keys>              keys the Zipf requests choose from (default 200000)\n"
    "  -n <requests>          requests per trace (default 5 x keys)\n"
    "  --capacity <keys>      room in keys (default a tenth of the keys); the byte\n"
    "                         capacity is the same share of the keys' bytes\n"
    "  --zipf <exponent>      default 0.99\n"
    "  --scan <every>:<count> the scan trace's scans (default 20000:5000)\n"
    "  --seed <n>             default 1\n"
    "\n"
    "Miss ratios are over the requests after the first tenth (the warm-up).\n";

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "quorvel-policy-sim: %s\n\n%s", problem.c_str(), kUsage.data());
  std::exit(2);
}

// Accepts only when the whole text is a decimal number from 1 to 2^32-1. For example, "12x" fails
// because the parse stops before 'x', "0" fails the zero test, and "4294967296" fails the upper
// bound. A leading sign or space is never accepted.
uint64_t Number(std::string_view option, std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value >= (uint64_t{1} << 32)) {
    Usage(std::string(option) + " needs a whole number from 1 to 2^32-1, not \"" + std::string(text) + "\"");
  }
  return value;
}

// A capacity of 0 means it was not given, and Parse fills in the default. The scan settings are
// kept outside shape so that Main can give them to the scan trace only.
struct Options {
  TraceShape shape;
  uint64_t capacity = 0;
  uint64_t scanEvery = 20000;
  uint64_t scanCount = 5000;
};

// Every option except --help uses the next argument as its value, and a repeated option overrides
// the earlier one. The defaults for requests and capacity are filled in after the loop, so they
// follow the final -r wherever it appears. For example, "-r 1000" alone gives 5000 requests and a
// capacity of 100.
Options Parse(int argc, char** argv) {
  Options o;
  o.shape.keys = 200000;
  // Zero marks "not given", which works because Number never returns 0.
  o.shape.requests = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    }
    // The next argument is consumed even if it looks like an option, so "-r --help" is reported as
    // a bad number.
    if (i + 1 >= argc) Usage(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    if (arg == "-r") {
      o.shape.keys = Number(arg, value);
    } else if (arg == "-n") {
      o.shape.requests = Number(arg, value);
    } else if (arg == "--capacity") {
      o.capacity = Number(arg, value);
    } else if (arg == "--zipf") {
      char* end = nullptr;
      // strtod needs a NUL-terminated copy of the string_view. The check rejects trailing text and
      // anything outside (0, 10), and the negated comparison also rejects NaN.
      o.shape.zipf = std::strtod(std::string(value).c_str(), &end);
      if (*end != '\0' || !(o.shape.zipf > 0 && o.shape.zipf < 10)) Usage("--zipf needs a number above 0");
    } else if (arg == "--scan") {
      // The split is at the first colon, so "20000:5000:1" fails because the count part "5000:1"
      // has trailing text.
      const size_t colon = value.find(':');
      if (colon == std::string_view::npos) Usage("--scan needs <every>:<count>");
      o.scanEvery = Number(arg, value.substr(0, colon));
      o.scanCount = Number(arg, value.substr(colon + 1));
    } else if (arg == "--seed") {
      o.shape.seed = Number(arg, value);
    } else {
      Usage("unknown option " + std::string(arg));
    }
  }
  if (o.shape.requests == 0) o.shape.requests = 5 * o.shape.keys;
  // The max with 1 keeps one slot when there are fewer than 10 keys.
  if (o.capacity == 0) o.capacity = std::max<uint64_t>(o.shape.keys / 10, 1);
  return o;
}

// Holds one table entry for a policy on one trace. examinedPerEviction is filled only for the
// capacity-in-keys runs, since it is printed only for them.
struct Cell {
  double miss = 0;
  double examinedPerEviction = 0;
  double lruMiss = 0;  // exact LRU with as many keys as the policy held at the end
  uint64_t keysHeld = 0;
};

// Output longer than 63 characters is cut off by snprintf.
std::string Format(const char* format, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

int Main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  struct Variant {
    const char* name;
    TraceShape shape;
  };
  // All three traces share keys, requests, Zipf exponent and seed. Only scans gets the scan
  // settings and only shifted sets shift.
  TraceShape scans = options.shape, shifted = options.shape;
  scans.scanEvery = options.scanEvery;
  scans.scanCount = options.scanCount;
  shifted.shift = true;
  const Variant variants[] = {{"steady", options.shape}, {"scans", scans}, {"shift", shifted}};

  // The byte budget is the same fraction of all Zipf keys' bytes as the key capacity is of the
  // keys. For example, 20000 of 200000 keys gives a tenth of dataBytes. The product is taken in
  // double so that dataBytes times capacity cannot overflow uint64_t. Scan keys are not counted in
  // dataBytes.
  uint64_t dataBytes = 0;
  for (uint64_t k = 0; k < options.shape.keys; ++k) dataBytes += EntryBytes(k);
  const uint64_t capacityBytes =
      static_cast<uint64_t>(static_cast<double>(dataBytes) * options.capacity / options.shape.keys);

  std::printf(
      "%llu keys, %llu requests per trace, Zipf %.2f, scans of %llu new keys after every %llu requests, "
      "seed %llu; room for %llu keys, or %llu bytes (the same share of the keys' %llu bytes).\n"
      "Miss ratios after the warm-up (the first tenth of the requests).\n\n",
      static_cast<unsigned long long>(options.shape.keys), static_cast<unsigned long long>(options.shape.requests),
      options.shape.zipf, static_cast<unsigned long long>(options.scanCount),
      static_cast<unsigned long long>(options.scanEvery), static_cast<unsigned long long>(options.shape.seed),
      static_cast<unsigned long long>(options.capacity), static_cast<unsigned long long>(capacityBytes),
      static_cast<unsigned long long>(dataBytes));

  constexpr size_t kPolicies = std::size(kAllPolicies);
  // Both arrays are indexed [policy][variant], and variants are in the steady, scans, shift order
  // of the table columns.
  Cell byKeys[kPolicies][3], byBytes[kPolicies][3];
  const auto started = std::chrono::steady_clock::now();
  // Each trace is expanded once into keys so that every policy replays the identical request
  // sequence. costs spans the whole key space, including scan keys, so the byte runs can charge
  // for them.
  for (size_t v = 0; v < 3; ++v) {
    const Trace trace(variants[v].shape);
    std::vector<uint32_t> keys(trace.shape().requests);
    for (uint64_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint32_t>(trace.KeyAt(i));
    std::vector<uint32_t> costs(trace.KeySpace());
    for (uint64_t k = 0; k < costs.size(); ++k) costs[k] = EntryBytes(k);
    // Builds a fresh exact LRU with the given key capacity and replays without costs. It serves as
    // the baseline both at the key capacity and at the number of keys a byte-limited policy ended
    // with.
    auto lruWith = [&](uint64_t keysHeld) {
      auto lru = MakeCache(Policy::kLru, keysHeld, trace.KeySpace());
      return Replay(*lru, keys, {}).AfterWarmup();
    };
    // This baseline depends only on the trace, so it is computed once per variant.
    const double lruAtCapacity = lruWith(options.capacity);
    for (size_t p = 0; p < kPolicies; ++p) {
      auto byKey = MakeCache(kAllPolicies[p], options.capacity, trace.KeySpace());
      const double miss = Replay(*byKey, keys, {}).AfterWarmup();
      // The ratio is the total keys examined divided by the total evictions for this run.
      byKeys[p][v] = {miss, static_cast<double>(byKey->Examined()) / static_cast<double>(byKey->Evictions()),
                      lruAtCapacity, byKey->Keys()};
      auto byByte = MakeCache(kAllPolicies[p], capacityBytes, trace.KeySpace());
      const double byteMiss = Replay(*byByte, keys, costs).AfterWarmup();
      // The byte-limited run is compared with an LRU of equal final key count, so a policy is not
      // credited merely for keeping more small keys.
      byBytes[p][v] = {byteMiss, 0, lruWith(byByte->Keys()), byByte->Keys()};
    }
  }

  std::printf(
      "Capacity in keys (%llu): miss ratio (÷ exact LRU)\n\n| policy | steady | scans | shift |\n|---|---|---|---|\n",
      static_cast<unsigned long long>(options.capacity));
  for (size_t p = 0; p < kPolicies; ++p) {
    std::printf("| %s |", std::string(PolicyName(kAllPolicies[p])).c_str());
    // The parenthesised figure is miss / lruMiss, so below 1 means fewer misses than exact LRU.
    for (const Cell& c : byKeys[p]) std::printf(" %s |", Format("%.3f (%.3f)", c.miss, c.miss / c.lruMiss).c_str());
    std::printf("\n");
  }
  std::printf(
      "\nCapacity in bytes (%llu): miss ratio (÷ exact LRU with as many keys as the policy held at the end), "
      "keys held\n\n| policy | steady | scans | shift |\n|---|---|---|---|\n",
      static_cast<unsigned long long>(capacityBytes));
  for (size_t p = 0; p < kPolicies; ++p) {
    std::printf("| %s |", std::string(PolicyName(kAllPolicies[p])).c_str());
    for (const Cell& c : byBytes[p]) {
      std::printf(" %s, %llu |", Format("%.3f (%.3f)", c.miss, c.miss / c.lruMiss).c_str(),
                  static_cast<unsigned long long>(c.keysHeld));
    }
    std::printf("\n");
  }
  std::printf(
      "\nKeys looked at per eviction, capacity in keys (the victim, and each key sent round again, "
      "cleared or moved on)\n\n| policy | steady | scans | shift |\n|---|---|---|---|\n");
  for (size_t p = 0; p < kPolicies; ++p) {
    std::printf("| %s |", std::string(PolicyName(kAllPolicies[p])).c_str());
    for (const Cell& c : byKeys[p]) std::printf(" %.2f |", c.examinedPerEviction);
    std::printf("\n");
  }
  // The time covers trace generation, every replay and the table printing, but not the header
  // printed before started.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("\n(%.1f s)\n", seconds);
  return 0;
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) { return quorvel::bench::Main(argc, argv); }
