// The load generator's pieces: latency percentiles, reply framing and
// request templates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "latency_histogram.h"
#include "resp_reply.h"
#include "workload.h"

namespace quorvel::bench {
namespace {

TEST(LatencyHistogramTest, BucketsTileTheValuesWithBoundedWidth) {
  std::vector<uint64_t> values = {0, 1, 127, 128, 255, 256, 257, 1000, 123456789, UINT64_MAX - 1, UINT64_MAX};
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t p = uint64_t{1} << bit;
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  for (uint64_t v : values) {
    const size_t i = LatencyHistogram::Index(v);
    EXPECT_GE(LatencyHistogram::UpperBound(i), v) << v;
    if (i > 0) {
      EXPECT_LT(LatencyHistogram::UpperBound(i - 1), v) << v;
    }
    // Values under 256 are exact; the bucket is at most 1/128 of its values wide.
    EXPECT_LE(LatencyHistogram::UpperBound(i) - v, v >> LatencyHistogram::kSubBits) << v;
  }
}

TEST(LatencyHistogramTest, PercentilesWithinTheBucketErrorOfTheExactOnes) {
  std::mt19937_64 rng(7);
  std::exponential_distribution<double> slow(1.0 / 2e6);  // mean 2 ms in nanoseconds
  const struct {
    const char* name;
    std::vector<uint64_t> values;
  } cases[] = {
      {"one value", {50000}},
      {"ramp", [] {
         std::vector<uint64_t> v;
         for (uint64_t i = 1; i <= 100000; ++i) v.push_back(i * 37);
         return v;
       }()},
      {"long tail", [&] {
         std::vector<uint64_t> v;
         for (int i = 0; i < 200000; ++i) v.push_back(20000 + static_cast<uint64_t>(slow(rng)));
         return v;
       }()},
  };
  for (const auto& c : cases) {
    // Recorded into two histograms and merged, as the worker threads do.
    LatencyHistogram a, b;
    for (size_t i = 0; i < c.values.size(); ++i) (i % 2 ? a : b).Record(c.values[i]);
    a.Merge(b);
    std::vector<uint64_t> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(a.count(), sorted.size());
    EXPECT_EQ(a.max(), sorted.back()) << c.name;
    for (double p : {50.0, 99.0, 99.9, 100.0}) {
      const size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
      const uint64_t exact = sorted[std::max<size_t>(rank, 1) - 1];
      const uint64_t got = a.Percentile(p);
      EXPECT_GE(got, exact) << c.name << " p" << p;
      EXPECT_LE(static_cast<double>(got), static_cast<double>(exact) * (1 + 1.0 / 128)) << c.name << " p" << p;
    }
  }
  EXPECT_EQ(LatencyHistogram().Percentile(99), 0u);
}

TEST(ScanReplyTest, FindsWholeRepliesOnly) {
  const struct {
    std::string reply;
    bool error;
  } complete[] = {
      {"+OK\r\n", false},
      {"-ERR no\r\n", true},
      {":42\r\n", false},
      {"$3\r\nabc\r\n", false},
      {"$0\r\n\r\n", false},
      {"$-1\r\n", false},
      {"$4\r\na\r\nb\r\n", false},  // CRLF inside a bulk string
      {"*0\r\n", false},
      {"*-1\r\n", false},
      {"*3\r\n$1\r\na\r\n:1\r\n*2\r\n+x\r\n$-1\r\n", false},
      {"*2\r\n+OK\r\n-ERR inner\r\n", true},
      {"%1\r\n+k\r\n+v\r\n", false},
  };
  for (const auto& c : complete) {
    const ReplyScan scan = ScanReply(c.reply + "+NEXT\r\n");
    EXPECT_EQ(scan.status, ReplyScan::Status::kComplete) << c.reply;
    EXPECT_EQ(scan.length, c.reply.size()) << c.reply;
    EXPECT_EQ(scan.error, c.error) << c.reply;
    for (size_t cut = 0; cut < c.reply.size(); ++cut) {
      EXPECT_EQ(ScanReply(c.reply.substr(0, cut)).status, ReplyScan::Status::kIncomplete) << c.reply << " cut " << cut;
    }
  }
  for (const std::string bad : {"?x\r\n", "\r\n", "$abc\r\n", "$-2\r\n", "$1\r\nabc\r\n", "*x\r\n"}) {
    EXPECT_EQ(ScanReply(bad).status, ReplyScan::Status::kMalformed) << bad;
  }
}

TEST(RequestTemplateTest, PlaceholdersBecomeTwelveDigitNumbers) {
  const RequestTemplate request({"MSET", "k:__rand__", "__seq__", "x__rand__y", "plain"});
  std::string out = "prefix";
  uint64_t next = 5;
  request.AppendTo(out, 123456789012345, [&] { return next++; });
  EXPECT_EQ(out,
            "prefix*5\r\n$4\r\nMSET\r\n$14\r\nk:000000000005\r\n$12\r\n456789012345\r\n"
            "$14\r\nx000000000006y\r\n$5\r\nplain\r\n");
}

}  // namespace
}  // namespace quorvel::bench
