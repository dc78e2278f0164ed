// Writing and reading a snapshot: 1,000,000 string keys (14-byte keys,
// 16-byte values), and one value of each collection kind with 1,000,000
// elements. Reports the time per encode or decode and the file size.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "cache/rdb/snapshot_reader.h"
#include "cache/rdb/snapshot_writer.h"
#include "cache/types/hash_value.h"
#include "cache/types/list_value.h"
#include "cache/types/set_value.h"
#include "cache/types/string_value.h"
#include "cache/types/zset_value.h"

namespace quorvel::cache::rdb {
namespace {

// The element count for every case. kCases is indexed by the benchmark argument 0..4, in the same
// order as Build's switch.
constexpr int kCount = 1'000'000;
constexpr const char* kCases[] = {"strings", "list", "hash", "set", "zset"};

// Zero-pads to ten digits so every name has a fixed length: Numbered("key:", 42) is
// "key:0000000042" (14 bytes), and the "value:" form is 16.
std::string Numbered(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%010d", prefix, i);
  return buf;
}

// Case 0 sets one million keys key:i to value:i. Cases 1..4 put all elements into one collection
// under a single key. `words` owns the strings that `views` points into, so both live until the
// function returns. Lists use "value:" elements; the others use "key:".
std::unique_ptr<Cache> Build(int which) {
  auto cache = std::make_unique<Cache>();
  DBRef db = cache->GetDB(0);
  std::vector<std::string> words;
  if (which != 0) {
    words.reserve(kCount);
    for (int i = 0; i < kCount; ++i) words.push_back(Numbered(which == 1 ? "value:" : "key:", i));
  }
  const std::vector<std::string_view> views(words.begin(), words.end());
  switch (which) {
    case 0:
      for (int i = 0; i < kCount; ++i) db.Set(Numbered("key:", i), std::make_unique<StringValue>(Numbered("value:", i)), 0);
      break;
    case 1: {
      auto list = std::make_unique<ListValue>();
      list->RPush(views);
      db.Set("list", std::move(list), 0);
      break;
    }
    case 2: {
      auto hash = std::make_unique<HashValue>();
      for (int i = 0; i < kCount; ++i) hash->Set(views[i], Numbered("value:", i));
      db.Set("hash", std::move(hash), 0);
      break;
    }
    case 3: {
      auto set = std::make_unique<SetValue>();
      set->Add(views);
      db.Set("set", std::move(set), 0);
      break;
    }
    default: {
      auto zset = std::make_unique<ZSetValue>();
      std::mt19937_64 rng(1);
      // Scores are random integers below 100000 divided by 8, so they are multiples of 0.125 with
      // many ties; the fixed seed gives the same zset on every build.
      for (int i = 0; i < kCount; ++i) zset->Add(static_cast<double>(rng() % 100000) / 8, views[i]);
      db.Set("zset", std::move(zset), 0);
      break;
    }
  }
  return cache;
}

// Each case's keyspace is built on first use and kept for the whole process, so encode and decode
// runs share it and Build runs only once per case.
Cache& Keyspace(int which) {
  static std::array<std::unique_ptr<Cache>, 5> caches;
  if (!caches[which]) caches[which] = Build(which);
  return *caches[which];
}

const std::string& File(int which) {
  static std::array<std::string, 5> files;
  // An empty string marks "not yet encoded". The timestamp matches BM_Encode's, so decode reads
  // the bytes that encode produces. value() assumes the encode succeeds.
  if (files[which].empty()) files[which] = EncodeSnapshot(Keyspace(which), 1'735'689'600).value();
  return files[which];
}

void BM_Encode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Cache& cache = Keyspace(which);
  size_t size = 0;
  for (auto _ : state) {
    auto file = EncodeSnapshot(cache, 1'735'689'600);
    size = file->size();
    // Freeing the encoded file is kept out of the timed part.
    state.PauseTiming();
    file = std::string();
    state.ResumeTiming();
  }
  state.SetLabel(kCases[which]);
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
}

void BM_Decode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& file = File(which);
  for (auto _ : state) {
    auto snapshot = DecodeSnapshot(file);
    if (!snapshot.ok()) state.SkipWithError(snapshot.error().c_str());
    state.PauseTiming();
    snapshot = Snapshot();
    state.ResumeTiming();
  }
  state.SetLabel(kCases[which]);
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}

// For comparison: building the same keyspace directly, names formatted on the way.
void BM_Build(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto cache = Build(which);
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  state.SetLabel(kCases[which]);
}

// Each benchmark runs all five cases with a fixed number of iterations, since one iteration
// already handles a million elements.
BENCHMARK(BM_Build)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Encode)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Decode)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quorvel::cache::rdb
