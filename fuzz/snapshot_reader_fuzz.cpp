// Arbitrary bytes as a snapshot file: reading never crashes, hangs or
// exhausts memory, and whatever reads back is written again and reads back
// as the same snapshot (hash fields and set members in any order, the later
// of two equal keys kept, as loading does). Reading with short strings as
// views of the bytes gives the same entries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cache/rdb/snapshot_reader.h"
#include "cache/rdb/snapshot_writer.h"
#include "cache/types/string_value.h"
#include "snapshot_canon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::cache::rdb;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = DecodeSnapshot(bytes);
  auto viewed = DecodeSnapshot(bytes, ShortStrings::Viewed);
  if (read.ok() != viewed.ok()) std::abort();
  if (!read.ok()) return 0;
  if (read->databases.size() != viewed->databases.size()) std::abort();
  for (size_t d = 0; d < read->databases.size(); ++d) {
    const auto& objects = read->databases[d].second;
    const auto& views = viewed->databases[d].second;
    if (objects.size() != views.size()) std::abort();
    for (size_t i = 0; i < objects.size(); ++i) {
      const SnapshotEntry& o = objects[i];
      const SnapshotEntry& v = views[i];
      if (o.key != v.key || o.expiration != v.expiration || o.viewed) std::abort();
      const std::string expected = o.value ? quorvel::testing::Canon(*o.value) : "none";
      const std::string got = v.viewed ? quorvel::testing::Canon(quorvel::cache::StringValue(std::string(v.text)))
                                       : (v.value ? quorvel::testing::Canon(*v.value) : "none");
      if (expected != got) std::abort();
    }
  }
  TypeNumbers numbers;
  auto again = EncodeSnapshot(*read, numbers);
  if (!again.ok()) std::abort();
  auto back = DecodeSnapshot(*again);
  if (!back.ok()) std::abort();
  if (quorvel::testing::Canon(*back) != quorvel::testing::Canon(*read)) std::abort();
  return 0;
}
