// Whether the heap is on huge pages, read from glibc's tunables the way glibc
// reads them: colon-separated pairs, the last setting of a name counting.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "util/huge_pages.h"

namespace quorvel::util {
namespace {

TEST(HugePageHeap, ReadFromTheTunables) {
  struct Case {
    const char* tunables;  // nullptr: GLIBC_TUNABLES unset
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"glibc.malloc.hugetlb=1", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=2", "glibc.malloc.hugetlb=2"},
      {"glibc.malloc.hugetlb=0", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=1:glibc.malloc.hugetlb=0", std::nullopt},
      {"glibc.malloc.hugetlb=0:glibc.malloc.hugetlb=1", "glibc.malloc.hugetlb=1"},
      {"xglibc.malloc.hugetlb=1", std::nullopt},
      {"glibc.malloc.hugetlb=12", std::nullopt},
  };
  const char* saved = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tunables ? c.tunables : "(unset)");
    c.tunables ? ::setenv("GLIBC_TUNABLES", c.tunables, 1) : ::unsetenv("GLIBC_TUNABLES");
    EXPECT_EQ(HugePageHeap(), c.want);
  }
  before ? ::setenv("GLIBC_TUNABLES", before->c_str(), 1) : ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace
}  // namespace quorvel::util
