// Arbitrary bytes as a snapshot file: reading never crashes, hangs or
// exhausts memory, and whatever reads back is written again and reads back
// as the same snapshot (hash fields and set members in any order, the later
// of two equal keys kept, as loading does).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cache/rdb/snapshot_reader.h"
#include "cache/rdb/snapshot_writer.h"
#include "snapshot_canon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::cache::rdb;
  auto read = DecodeSnapshot(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read.ok()) return 0;
  TypeNumbers numbers;
  auto again = EncodeSnapshot(*read, numbers);
  if (!again.ok()) std::abort();
  auto back = DecodeSnapshot(*again);
  if (!back.ok()) std::abort();
  if (quorvel::testing::Canon(*back) != quorvel::testing::Canon(*read)) std::abort();
  return 0;
}
