// Costs of the hash, list and set values: the per-operation times behind the
// commands, and heap bytes per small value, beside the plain standard
// containers they were chosen over.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <deque>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/types/hash_value.h"
#include "cache/types/list_value.h"
#include "cache/types/set_value.h"
#include "util/string_map.h"

namespace quorvel::cache {
namespace {

// Every member name in these benchmarks is "element:" plus the decimal index, 9 bytes for index 0.
std::string Element(int64_t i) { return "element:" + std::to_string(i); }

// Pushes one element per RPush call through a one-element span, so elements sit in index order
// 0..n-1 and the list grows as single pushes grow it.
std::unique_ptr<ListValue> ListOfSize(int64_t n) {
  auto list = std::make_unique<ListValue>();
  for (int64_t i = 0; i < n; ++i) {
    const std::string e = Element(i);
    const std::string_view one[] = {e};
    list->RPush(one);
  }
  return list;
}

// ---- lists ----

void BM_ListLIndexMiddle(benchmark::State& state) {
  const auto list = ListOfSize(state.range(0));
  // For n = 1,000 the index is 500, the same position BM_LinkedWalkMiddle reaches by stepping node
  // to node.
  for (auto _ : state) benchmark::DoNotOptimize(list->LIndex(state.range(0) / 2));
}
BENCHMARK(BM_ListLIndexMiddle)->Arg(1'000)->Arg(1'000'000);

// What walking a chain of nodes to the middle costs, for comparison.
void BM_LinkedWalkMiddle(benchmark::State& state) {
  std::list<std::string> chain;
  for (int64_t i = 0; i < state.range(0); ++i) chain.push_back(Element(i));
  for (auto _ : state) {
    auto it = chain.begin();
    // Steps n/2 nodes from the head on every iteration. This walk is the cost LIndex is compared
    // against.
    for (int64_t i = 0; i < state.range(0) / 2; ++i) ++it;
    benchmark::DoNotOptimize(*it);
  }
}
BENCHMARK(BM_LinkedWalkMiddle)->Arg(1'000)->Arg(1'000'000);

void BM_ListLSetMiddle(benchmark::State& state) {
  const auto list = ListOfSize(state.range(0));
  // The same middle slot is overwritten every iteration, so the list length never changes.
  // DoNotOptimize keeps the call from being dropped.
  for (auto _ : state) benchmark::DoNotOptimize(list->LSet(state.range(0) / 2, "replacement"));
}
BENCHMARK(BM_ListLSetMiddle)->Arg(1'000'000);

// LRANGE key 500000 500099 on a 1M list: the start is reached without a walk.
void BM_ListRange100FromMiddle(benchmark::State& state) {
  const auto list = ListOfSize(state.range(0));
  const int64_t start = state.range(0) / 2;
  for (auto _ : state) {
    // For n = 1,000,000, start is 500,000 and stop 500,099. The loop treats the bounds as [first,
    // last) and reads each element through At, summing sizes so the reads cannot be optimized
    // away.
    const auto bounds = list->RangeBounds(start, start + 99);
    size_t bytes = 0;
    for (size_t i = bounds.first; i < bounds.last; ++i) bytes += list->At(i).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ListRange100FromMiddle)->Arg(1'000'000);

// A queue at steady size: push at the head, pop at the tail.
void BM_ListLPushRPop(benchmark::State& state) {
  const auto list = ListOfSize(state.range(0));
  const std::string value = Element(7);
  const std::string_view one[] = {value};
  for (auto _ : state) {
    // One push and one pop per iteration keep the length at n. The 16 and 1,000,000 cases
    // therefore time identical operations on a short and a long list.
    list->LPush(one);
    benchmark::DoNotOptimize(list->RPop());
  }
}
BENCHMARK(BM_ListLPushRPop)->Arg(16)->Arg(1'000'000);

// Growth from empty, including every reallocation.
void BM_ListRPushFromEmpty(benchmark::State& state) {
  const std::string value = Element(7);
  const std::string_view one[] = {value};
  for (auto _ : state) {
    // A fresh list per iteration puts every reallocation from empty inside the timing. Items
    // processed is iterations × n, so the rate is per push.
    ListValue list;
    for (int64_t i = 0; i < state.range(0); ++i) list.RPush(one);
    benchmark::DoNotOptimize(list.Len());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListRPushFromEmpty)->Arg(1'000)->Arg(1'000'000);

void BM_DequePushBackFromEmpty(benchmark::State& state) {
  const std::string value = Element(7);
  for (auto _ : state) {
    // Baseline: a std::deque filled with the same value the same number of times.
    std::deque<std::string> list;
    for (int64_t i = 0; i < state.range(0); ++i) list.push_back(value);
    benchmark::DoNotOptimize(list.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DequePushBackFromEmpty)->Arg(1'000)->Arg(1'000'000);

void BM_ListLRemOneNearHead(benchmark::State& state) {
  const auto list = ListOfSize(state.range(0));
  const std::string value = Element(3);
  const std::string_view one[] = {value};
  for (auto _ : state) {
    // Each round removes one copy of element:3 and LPush puts one back at the head, so the list
    // stays at n elements across rounds.
    benchmark::DoNotOptimize(list->LRem(1, value));
    list->LPush(one);  // put one back near the head for the next round
  }
}
BENCHMARK(BM_ListLRemOneNearHead)->Arg(1'000'000);

// ---- heap bytes per small value ----

size_t HeapInUse() { return mallinfo2().uordblks; }

// Heap bytes per value, for `count` values each built by `make`.
template <class Make>
double BytesPer(int count, Make make) {
  // Reserving before the first reading keeps the holder vector's own buffer out of the measured
  // difference.
  std::vector<decltype(make())> values;
  values.reserve(static_cast<size_t>(count));
  const size_t before = HeapInUse();
  for (int i = 0; i < count; ++i) values.push_back(make());
  // All values are still held when the heap is read, so everything make() allocated is counted,
  // including the allocator's overhead as glibc reports it. The values are freed only after the
  // vector goes out of scope.
  return static_cast<double>(HeapInUse() - before) / count;
}

void BM_MemorySmallLists(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    // make() returns a unique_ptr, so the figure includes the container object itself, not only
    // its elements. Iterations(1) because the counters, not the timing, are the result.
    state.counters["ring_bytes"] = BytesPer(10'000, [&] { return ListOfSize(n); });
    state.counters["deque_bytes"] = BytesPer(10'000, [&] {
      auto d = std::make_unique<std::deque<std::string>>();
      for (int64_t i = 0; i < n; ++i) d->push_back(Element(i));
      return d;
    });
  }
}
BENCHMARK(BM_MemorySmallLists)->Arg(1)->Arg(8)->Arg(100)->Iterations(1);

void BM_MemorySets(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    // Each figure averages 1,000 sets built one Add per member, set against util::StringSet
    // holding the same members.
    state.counters["dense_bytes"] = BytesPer(1'000, [&] {
      auto set = std::make_unique<SetValue>();
      for (int64_t i = 0; i < n; ++i) {
        const std::string e = Element(i);
        const std::string_view one[] = {e};
        set->Add(one);
      }
      return set;
    });
    state.counters["hashset_bytes"] = BytesPer(1'000, [&] {
      auto set = std::make_unique<util::StringSet>();
      for (int64_t i = 0; i < n; ++i) set->insert(Element(i));
      return set;
    });
  }
}
BENCHMARK(BM_MemorySets)->Arg(8)->Arg(1000)->Iterations(1);

// ---- hashes ----

void BM_HashSetNewFields(benchmark::State& state) {
  std::vector<std::string> fields;
  for (int64_t i = 0; i < state.range(0); ++i) fields.push_back(Element(i));
  for (auto _ : state) {
    HashValue hash;
    // A fresh HashValue per iteration, so growth from empty is timed along with the n inserts.
    for (const auto& f : fields) hash.Set(f, "value");
    benchmark::DoNotOptimize(hash.Size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashSetNewFields)->Arg(1'000'000);

void BM_HashGet(benchmark::State& state) {
  HashValue hash;
  for (int64_t i = 0; i < state.range(0); ++i) hash.Set(Element(i), "value");
  // A present key: for n = 1,000,000 the probe is element:333333.
  const std::string probe = Element(state.range(0) / 3);
  for (auto _ : state) benchmark::DoNotOptimize(hash.Get(probe));
}
BENCHMARK(BM_HashGet)->Arg(1'000'000);

void BM_HashIncrBy(benchmark::State& state) {
  HashValue hash;
  // A single field is incremented on every iteration, so the hash holds one field throughout.
  for (auto _ : state) benchmark::DoNotOptimize(hash.HIncrBy("counter", 1));
}
BENCHMARK(BM_HashIncrBy);

// ---- sets ----

std::unique_ptr<SetValue> SetOfSize(int64_t n) {
  auto set = std::make_unique<SetValue>();
  for (int64_t i = 0; i < n; ++i) {
    const std::string e = Element(i);
    const std::string_view one[] = {e};
    set->Add(one);
  }
  return set;
}

void BM_SetAddNew(benchmark::State& state) {
  std::vector<std::string> members;
  for (int64_t i = 0; i < state.range(0); ++i) members.push_back(Element(i));
  // The views point into members, which outlives the loop. Each Add call takes all n members in
  // one batch.
  const std::vector<std::string_view> views(members.begin(), members.end());
  for (auto _ : state) {
    SetValue set;
    benchmark::DoNotOptimize(set.Add(views));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetAddNew)->Arg(1'000'000);

void BM_StringSetInsertNew(benchmark::State& state) {
  std::vector<std::string> members;
  for (int64_t i = 0; i < state.range(0); ++i) members.push_back(Element(i));
  for (auto _ : state) {
    util::StringSet set;
    // Baseline: the same members inserted one at a time into util::StringSet.
    for (const auto& m : members) set.insert(m);
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringSetInsertNew)->Arg(1'000'000);

void BM_SetIsMember(benchmark::State& state) {
  const auto set = SetOfSize(state.range(0));
  const std::string probe = Element(state.range(0) / 3);
  for (auto _ : state) benchmark::DoNotOptimize(set->IsMember(probe));
}
BENCHMARK(BM_SetIsMember)->Arg(1'000'000);

void BM_SetRandMember(benchmark::State& state) {
  const auto set = SetOfSize(state.range(0));
  // The set is read but never changed, so every iteration draws from the same 1,000,000 members.
  for (auto _ : state) benchmark::DoNotOptimize(set->SRandMember());
}
BENCHMARK(BM_SetRandMember)->Arg(1'000'000);

// Pop a random member and add it back, at steady size.
void BM_SetPopAndReAdd(benchmark::State& state) {
  const auto set = SetOfSize(state.range(0));
  for (auto _ : state) {
    // SPop's result is dereferenced unchecked. The set is never empty here because the popped
    // member is added straight back, keeping its size at n.
    const std::string member = *set->SPop();
    const std::string_view one[] = {member};
    set->Add(one);
  }
}
BENCHMARK(BM_SetPopAndReAdd)->Arg(1'000)->Arg(1'000'000);

// Draining a whole set, shrinking included.
void BM_SetPopAll(benchmark::State& state) {
  for (auto _ : state) {
    // Building the set is paused out of the timing, so only the n pops are measured. The loop ends
    // when SPop returns nothing.
    state.PauseTiming();
    auto set = SetOfSize(state.range(0));
    state.ResumeTiming();
    while (set->SPop()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Milliseconds, since one iteration drains a million members.
BENCHMARK(BM_SetPopAll)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::cache
