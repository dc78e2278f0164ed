#include "cache/rdb/snapshot_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <optional>

#include <absl/container/flat_hash_set.h>

#include "cache/rdb/wire.h"
#include "cache/visit.h"

namespace quorvel::cache::rdb {
namespace {

using wire::AppendInt;
using wire::AppendString;
using wire::AppendUint;

// Builds the file in one buffer. Lengths and counts that are only known later
// (a message's byte count, a map's entry count) get a 9-byte gap where they
// belong; Finish fills the gaps and closes them up in one pass.
class Writer {
 public:
  explicit Writer(TypeNumbers& numbers) : numbers_(numbers) {}

  // The definitions of the snapshot record's own types, each a message, then
  // the start of the value message up to the database map's count.
  void Begin() {
    ids_ = numbers_.Assign(TypeGroup::Snapshot);
    for (SnapType type : DefinitionOrder(TypeGroup::Snapshot)) AppendDefinitionMessage(type);
    OpenMessage();
    AppendInt(out_, Id(SnapType::RdbData));
    out_.push_back(1);  // field Databases
  }

  size_t Size() const { return out_.size(); }
  const std::string& Buffer() const { return out_; }

  // A count to be filled in later; returns its handle.
  size_t OpenCount() {
    gaps_.push_back({out_.size(), 0, 0, false});
    out_.append(kGap, '\0');
    return gaps_.size() - 1;
  }
  void SetCount(size_t gap, uint64_t count) { gaps_[gap].value = count; }
  // Forgets everything from `mark` on, the last count included.
  void Truncate(size_t mark) {
    while (!gaps_.empty() && gaps_.back().pos >= mark) gaps_.pop_back();
    out_.resize(mark);
  }

  void Index(int64_t index) { AppendInt(out_, index); }
  void Key(std::string_view key) { AppendString(out_, key); }

  // One CacheItem record; returns the work it took (elements written).
  size_t Item(const CacheValue& value, int64_t expiration) {
    out_.push_back(1);  // field Value
    const DataType kind = value.Type();
    AppendString(out_, KindName(kind));
    const TypeGroup group = GroupOf(kind);
    if (!defined_[static_cast<size_t>(group)]) DefineKind(group);
    AppendInt(out_, Id(DefinitionOrder(group).front()));
    const size_t lengthAt = out_.size();
    out_.push_back(0);
    const size_t work = AppendValue(value);
    SetLength(lengthAt, out_.size() - lengthAt - 1);
    if (expiration != 0) {
      out_.push_back(1);  // field Expiration
      AppendInt(out_, expiration);
    }
    out_.push_back(0);
    return work;
  }

  // The rest of the rdbData record, then the file.
  util::Expected<std::string, std::string> Finish(std::string_view version, int64_t saveTime) {
    int last = 0;  // Databases
    if (!version.empty()) {
      out_.push_back(static_cast<char>(1 - last));
      AppendString(out_, version);
      last = 1;
    }
    if (saveTime != 0) {
      out_.push_back(static_cast<char>(2 - last));
      AppendInt(out_, saveTime);
    }
    out_.push_back(0);
    CloseMessage();
    return CloseGaps();
  }

 private:
  static constexpr size_t kGap = 9;

  struct Gap {
    size_t pos;
    uint64_t value;
    size_t end;  // a message's: where its body ends
    bool message;
  };

  int64_t Id(SnapType type) const { return ids_[static_cast<size_t>(type)]; }

  void OpenMessage() {
    gaps_.push_back({out_.size(), 0, 0, true});
    out_.append(kGap, '\0');
    openMessage_ = gaps_.size() - 1;
  }
  void CloseMessage() { gaps_[openMessage_].end = out_.size(); }

  void AppendDefinitionMessage(SnapType type) {
    std::string body;
    AppendDefinition(body, type, ids_);
    AppendUint(out_, body.size());
    out_.append(body);
  }

  // A kind met for the first time in this file: its first definition ends the
  // current message, each further one is a message, and the value goes on in
  // a new message.
  void DefineKind(TypeGroup group) {
    ids_ = numbers_.Assign(group);
    const auto types = DefinitionOrder(group);
    AppendDefinition(out_, types.front(), ids_);
    CloseMessage();
    for (SnapType type : types.subspan(1)) AppendDefinitionMessage(type);
    OpenMessage();
    defined_[static_cast<size_t>(group)] = true;
  }

  // The byte at `at` stands for the value length; widen it when it needs more.
  void SetLength(size_t at, size_t length) {
    if (length < 128) {
      out_[at] = static_cast<char>(length);
      return;
    }
    unsigned char buf[9];
    const size_t n = wire::PutUint(buf, length);
    out_.insert(at + 1, n - 1, '\0');
    std::memcpy(out_.data() + at, buf, n);
  }

  size_t AppendValue(const CacheValue& value) {
    return Visit(value, [this](const auto& v) { return AppendRecord(v); });
  }

  size_t AppendRecord(const StringValue& v) {
    const std::string& data = v.Get();
    if (!data.empty()) {
      out_.push_back(1);
      AppendString(out_, data);
    }
    out_.push_back(0);
    return 1;
  }

  size_t AppendRecord(const HashValue& v) {
    out_.push_back(1);  // Data, written even when empty
    AppendUint(out_, static_cast<uint64_t>(v.Len()));
    v.ForEach([this](const std::string& field, const std::string& value) {
      AppendString(out_, field);
      AppendString(out_, value);
    });
    out_.push_back(0);
    return 1 + static_cast<size_t>(v.Len());
  }

  // Head carries the chain along Next with every Prev left out; Tail is the
  // last element's value alone. Written flat: each node's fields up to its
  // Next, then all the end bytes at once.
  size_t AppendRecord(const ListValue& v) {
    const auto n = static_cast<size_t>(v.Len());
    if (n == 0) {
      out_.push_back(0);
      return 1;
    }
    out_.push_back(1);  // Head
    size_t i = 0;
    v.ForEach([&](const std::string& element) {
      if (!element.empty()) {
        out_.push_back(1);  // Value
        AppendString(out_, element);
      }
      if (++i < n) out_.push_back(element.empty() ? 3 : 2);  // Next
    });
    out_.append(n, '\0');
    out_.push_back(1);  // Tail
    const std::string& last = v.At(n - 1);
    if (!last.empty()) {
      out_.push_back(1);
      AppendString(out_, last);
    }
    out_.push_back(0);
    out_.push_back(1);  // Length
    AppendInt(out_, static_cast<int64_t>(n));
    out_.push_back(0);
    return 1 + n;
  }

  size_t AppendRecord(const SetValue& v) {
    out_.push_back(1);
    AppendUint(out_, static_cast<uint64_t>(v.Card()));
    v.ForEach([this](const std::string& member) {
      AppendString(out_, member);
      out_.push_back(0);  // the empty record
    });
    out_.push_back(0);
    return 1 + static_cast<size_t>(v.Card());
  }

  size_t AppendRecord(const ZSetValue& v) {
    const auto n = static_cast<uint64_t>(v.Card());
    out_.push_back(1);  // Dict, written even when empty
    AppendUint(out_, n);
    v.ForEach([this](std::string_view member, double score) {
      AppendString(out_, member);
      AppendNode(member, score);
    });
    if (n != 0) {
      out_.push_back(1);  // List
      AppendUint(out_, n);
      v.ForEach([this](std::string_view member, double score) { AppendNode(member, score); });
    }
    out_.push_back(0);
    return 1 + 2 * static_cast<size_t>(n);
  }

  // Only +0 counts as a zero score here: -0 is written, so it reads back as -0.
  void AppendNode(std::string_view member, double score) {
    int last = -1;
    if (!member.empty()) {
      out_.push_back(1);
      AppendString(out_, member);
      last = 0;
    }
    const uint64_t bits = std::bit_cast<uint64_t>(score);
    if (bits != 0) {
      out_.push_back(static_cast<char>(1 - last));
      AppendUint(out_, std::byteswap(bits));
    }
    out_.push_back(0);
  }

  util::Expected<std::string, std::string> CloseGaps() {
    std::vector<uint8_t> widths(gaps_.size());
    for (size_t i = 0; i < gaps_.size(); ++i) {
      if (!gaps_[i].message) widths[i] = static_cast<uint8_t>(wire::UintSize(gaps_[i].value));
    }
    for (size_t i = 0; i < gaps_.size(); ++i) {
      Gap& message = gaps_[i];
      if (!message.message) continue;
      uint64_t length = message.end - (message.pos + kGap);
      for (size_t j = i + 1; j < gaps_.size() && gaps_[j].pos < message.end; ++j) {
        if (!gaps_[j].message) length -= kGap - widths[j];
      }
      if (length >= wire::kTooBig) return util::Unexpected<std::string>("message too large");
      message.value = length;
    }
    char* data = out_.data();
    size_t write = gaps_.empty() ? out_.size() : gaps_.front().pos;
    size_t read = write;
    for (const Gap& gap : gaps_) {
      std::memmove(data + write, data + read, gap.pos - read);
      write += gap.pos - read;
      write += wire::PutUint(reinterpret_cast<unsigned char*>(data + write), gap.value);
      read = gap.pos + kGap;
    }
    std::memmove(data + write, data + read, out_.size() - read);
    out_.resize(write + (out_.size() - read));
    return std::move(out_);
  }

  TypeNumbers& numbers_;
  TypeNumbers::Numbers ids_{};
  std::array<bool, kTypeGroups> defined_{};
  std::string out_;
  std::vector<Gap> gaps_;
  size_t openMessage_ = 0;
};

// The key written at `offset` of the writer's buffer.
std::string_view KeyAt(const std::string& buffer, size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + offset);
  uint64_t length = p[0];
  size_t header = 1;
  if (length >= 128) {
    const size_t n = 256 - length;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | p[1 + i];
    header += n;
  }
  return std::string_view(buffer).substr(offset + header, length);
}

// Keys already written for one database, held as their offsets in the buffer.
struct SeenHash {
  using is_transparent = void;
  const std::string* buffer;
  size_t operator()(std::string_view key) const { return util::StringHash()(key); }
  size_t operator()(size_t offset) const { return (*this)(KeyAt(*buffer, offset)); }
};
struct SeenEq {
  using is_transparent = void;
  const std::string* buffer;
  std::string_view View(std::string_view key) const { return key; }
  std::string_view View(size_t offset) const { return KeyAt(*buffer, offset); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return View(a) == View(b);
  }
};
using SeenKeys = absl::flat_hash_set<size_t, SeenHash, SeenEq>;

// Writes the live entries of one database, a slice per read-lock hold.
// Returns how many it wrote.
uint64_t WriteDatabase(Writer& writer, DB& db, int index, const SliceOptions& slices) {
  Keyspace::Walk walk;
  db.WithWrite([&](Keyspace& k) { k.BeginWalk(walk); });
  struct EndWalk {
    DB& db;
    Keyspace::Walk& walk;
    ~EndWalk() {
      db.WithWrite([&](Keyspace& k) { k.EndWalk(walk); });
    }
  } endWalk{db, walk};

  // Offsets of the keys written, and after a restart of the walk the set of
  // them, so that no key is written twice.
  std::vector<size_t> written;
  std::optional<SeenKeys> seen;
  uint64_t restarts = 0;
  bool more = true;
  for (bool first = true; more; first = false) {
    if (!first && slices.between) slices.between(index);
    more = db.WithRead([&](const Keyspace& k) {
      if (walk.Restarts() != restarts) {
        restarts = walk.Restarts();
        if (!seen) {
          seen.emplace(written.size(), SeenHash{&writer.Buffer()}, SeenEq{&writer.Buffer()});
          seen->insert(written.begin(), written.end());
        }
      }
      const int64_t now = k.Now();
      size_t budget = std::max<size_t>(slices.work, 1);
      return k.StepWalk(walk, [&](const std::string& key, const CacheItem& item) {
        size_t work = 1;
        if (item.Value && !item.IsExpired(now) && !(seen && seen->contains(key))) {
          const size_t offset = writer.Size();
          writer.Key(key);
          work += writer.Item(*item.Value, item.Expiration);
          written.push_back(offset);
          if (seen) seen->insert(offset);
        }
        budget -= std::min(budget, work);
        return budget > 0;
      });
    });
  }
  return written.size();
}

template <class F>
util::Expected<std::string, std::string> Guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return util::Unexpected<std::string>("out of memory");
  }
}

}  // namespace

util::Expected<std::string, std::string> EncodeSnapshot(Cache& cache, int64_t saveTime) {
  return EncodeSnapshot(cache, saveTime, RunTypeNumbers());
}

util::Expected<std::string, std::string> EncodeSnapshot(Cache& cache, int64_t saveTime, TypeNumbers& numbers,
                                                       const SliceOptions& slices) {
  return Guarded([&]() -> util::Expected<std::string, std::string> {
    Writer writer(numbers);
    writer.Begin();
    const size_t databaseCount = writer.OpenCount();
    uint64_t databases = 0;
    for (int index = 0; index < Cache::kDatabases; ++index) {
      DB* db = cache.GetDB(index).get();
      if (db == nullptr) continue;
      const size_t mark = writer.Size();
      writer.Index(index);
      const size_t entryCount = writer.OpenCount();
      const uint64_t entries = WriteDatabase(writer, *db, index, slices);
      if (entries == 0) {
        writer.Truncate(mark);
        continue;
      }
      writer.SetCount(entryCount, entries);
      ++databases;
    }
    writer.SetCount(databaseCount, databases);
    return writer.Finish("1.0", saveTime);
  });
}

util::Expected<std::string, std::string> EncodeSnapshot(const Snapshot& snapshot, TypeNumbers& numbers) {
  return Guarded([&]() -> util::Expected<std::string, std::string> {
    Writer writer(numbers);
    writer.Begin();
    uint64_t databases = 0;
    for (const auto& [index, entries] : snapshot.databases) databases += entries.empty() ? 0 : 1;
    writer.SetCount(writer.OpenCount(), databases);
    for (const auto& [index, entries] : snapshot.databases) {
      if (entries.empty()) continue;
      writer.Index(index);
      writer.SetCount(writer.OpenCount(), entries.size());
      for (const SnapshotEntry& entry : entries) {
        if (!entry.value) return util::Unexpected<std::string>("entry without a value");
        writer.Key(entry.key);
        writer.Item(*entry.value, entry.expiration);
      }
    }
    return writer.Finish(snapshot.version, snapshot.saveTime);
  });
}

}  // namespace quorvel::cache::rdb
