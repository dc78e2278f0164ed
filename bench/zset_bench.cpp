// Sorted sets: building one member at a time through ZADD, rank and range
// latency on the built set, and memory per member.
//
//   build-bench/bench/zset_bench
//
// BM_ZAddBuild reports the time to build a whole set of range(0) members with
// single-pair ZADDs (random or ascending scores) and fits the growth; the
// memory benchmarks report heap bytes per member (mallinfo2 deltas).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache/keyspace.h"
#include "cache/types/zset_value.h"
#include "config/config.h"
#include "server/commands/zset_commands.h"
#include "server/server.h"

namespace {

using namespace quorvel;

std::string MemberName(int i) {
  std::string name = "member:";
  name += std::to_string(i);
  return name;
}

// The arguments of `count` single-pair ZADDs, as a client would send them.
struct AddRequests {
  std::vector<std::string> scores;
  std::vector<std::string> members;
};

AddRequests MakeAdds(int count, bool ascending) {
  AddRequests adds;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> score(0, 1e6);
  for (int i = 0; i < count; ++i) {
    adds.scores.push_back(ascending ? std::to_string(i) : std::to_string(score(rng)));
    adds.members.push_back(MemberName(i));
  }
  return adds;
}

// One server-side context for calling handlers directly: a keyspace and the
// request fields a handler needs.
struct Harness {
  config::Config config = config::NewDefaultConfig();
  std::unique_ptr<server::Server> server = server::Server::NewServer(&config);
  util::Clock clock;
  cache::DB db{&clock};
  cache::Keyspace keyspace = db.UnguardedForTest();  // one thread
  std::string out;

  template <class Handler, class Keyspace>
  void Call(Handler handler, Keyspace& ks, std::span<const std::string_view> args) {
    out.clear();
    server::Request req{args, out, server->GetCache()->Counters()};
    handler(req, ks);
  }
};

void BuildThroughZAdd(Harness& h, const AddRequests& adds) {
  for (size_t i = 0; i < adds.members.size(); ++i) {
    const std::string_view args[] = {"z", adds.scores[i], adds.members[i]};
    h.Call(server::handleZAdd, h.keyspace, args);
  }
}

void BM_ZAddBuild(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const AddRequests adds = MakeAdds(count, state.range(1) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<Harness>();
    state.ResumeTiming();
    BuildThroughZAdd(*h, adds);
    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(count);
  state.SetItemsProcessed(state.iterations() * count);
  state.SetLabel(state.range(1) ? "ascending scores" : "random scores");
}
BENCHMARK(BM_ZAddBuild)
    ->ArgsProduct({{25'000, 50'000, 100'000, 200'000, 400'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

// Latency on a set of 200,000 members built as above.
struct BuiltSet {
  Harness harness;
  std::vector<std::string> members;
  BuiltSet() {
    const AddRequests adds = MakeAdds(200'000, false);
    BuildThroughZAdd(harness, adds);
    members = adds.members;
    std::shuffle(members.begin(), members.end(), std::mt19937(7));
  }
};

BuiltSet& Built() {
  static BuiltSet built;
  return built;
}

void BM_ZRank(benchmark::State& state) {
  BuiltSet& set = Built();
  const cache::Keyspace& ks = set.harness.keyspace;
  size_t i = 0;
  for (auto _ : state) {
    const std::string_view args[] = {"z", set.members[i++ % set.members.size()]};
    set.harness.Call(server::handleZRank, ks, args);
    benchmark::DoNotOptimize(set.harness.out.data());
  }
}
BENCHMARK(BM_ZRank);

void BM_ZRangeFirstTen(benchmark::State& state) {
  BuiltSet& set = Built();
  const cache::Keyspace& ks = set.harness.keyspace;
  const std::string_view args[] = {"z", "0", "9"};
  for (auto _ : state) {
    set.harness.Call(server::handleZRange, ks, args);
    benchmark::DoNotOptimize(set.harness.out.data());
  }
}
BENCHMARK(BM_ZRangeFirstTen);

void BM_ZRangeMiddleTenWithScores(benchmark::State& state) {
  BuiltSet& set = Built();
  const cache::Keyspace& ks = set.harness.keyspace;
  const std::string_view args[] = {"z", "100000", "100009", "WITHSCORES"};
  for (auto _ : state) {
    set.harness.Call(server::handleZRange, ks, args);
    benchmark::DoNotOptimize(set.harness.out.data());
  }
}
BENCHMARK(BM_ZRangeMiddleTenWithScores);

// Bytes handed out by malloc, including the large blocks it maps directly
// (a big hash table's array).
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Heap bytes per member of a set of range(0) members named "member:<i>"
// (7 to 13 bytes), scores random or ascending.
void BM_MemoryPerMember(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool ascending = state.range(1) != 0;
  std::vector<std::string> names;
  names.reserve(count);
  for (int i = 0; i < count; ++i) names.push_back(MemberName(i));
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> score(0, 1e6);
  double perMember = 0;
  double memberBytes = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = HeapInUse();
    auto set = std::make_unique<cache::ZSetValue>();
    for (int i = 0; i < count; ++i) set->Add(ascending ? i : score(rng), names[i]);
    const size_t after = HeapInUse();
    perMember = static_cast<double>(after - before) / count;
    memberBytes = static_cast<double>(set->Size()) / count - 8;
    set.reset();
  }
  state.counters["bytes_per_member"] = perMember;
  state.counters["member_bytes"] = memberBytes;
  state.counters["overhead_per_member"] = perMember - memberBytes;
  state.SetLabel(ascending ? "ascending scores" : "random scores");
}
BENCHMARK(BM_MemoryPerMember)->Args({1'000'000, 0})->Args({1'000'000, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
