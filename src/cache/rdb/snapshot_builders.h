#pragma once

// Building the value of an entry from what the decoder reads inside the
// value's record: one builder per value kind. The decoder walks the file and
// reports the parts of a value; the builder of its kind decides what becomes
// of them. Types and field numbers are the table's (snapshot_types.h).

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "cache/rdb/snapshot_reader.h"
#include "cache/rdb/snapshot_types.h"

namespace quorvel::cache::rdb {

class ValueBuilder {
 public:
  virtual ~ValueBuilder() = default;

  // A new value of the kind for `entry`, which has none yet.
  virtual void Start(SnapshotEntry& entry) = 0;

  // A record or map field `field` of a `record` of the kind, whose frame
  // holds `ctx`: whether to read it (else it is decoded and dropped), and
  // the ctx its own frame holds. A record that is the last field of a record
  // of its own type shares its parent's frame, which then holds `childCtx`.
  virtual bool Enter(SnapType /*record*/, int /*field*/, uint64_t /*ctx*/, uint64_t& /*childCtx*/) { return true; }

  // A primitive field of a record.
  virtual void Text(SnapType /*at*/, int /*field*/, uint64_t /*ctx*/, std::string_view /*s*/) {}
  virtual void Integer(SnapType /*at*/, int /*field*/, uint64_t /*ctx*/, int64_t /*v*/) {}
  virtual void Float(SnapType /*at*/, int /*field*/, uint64_t /*ctx*/, double /*v*/) {}

  // A map of the kind announces `count` elements with `bytesLeft` bytes of
  // the file left to hold them.
  virtual void Room(SnapType /*map*/, uint64_t /*count*/, uint64_t /*bytesLeft*/) {}
  // A key of a map whose elements are records: whether to read its element.
  virtual bool Key(SnapType /*map*/, std::string_view /*key*/) { return true; }
  // A key and its element, of a map whose elements are strings.
  virtual void Pair(SnapType /*map*/, std::string_view /*key*/, std::string_view /*value*/) {}

  // A record or map of the kind ends.
  virtual void End(SnapType /*type*/, uint64_t /*ctx*/) {}
};

// The builders of the value kinds, by TypeGroup; none for the snapshot
// record's own group.
using Builders = std::array<std::unique_ptr<ValueBuilder>, kTypeGroups>;
Builders MakeBuilders(ShortStrings shortStrings);

}  // namespace quorvel::cache::rdb
