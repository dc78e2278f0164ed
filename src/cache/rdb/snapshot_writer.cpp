#include "cache/rdb/snapshot_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "cache/rdb/wire.h"
#include "cache/visit.h"
#include "util/huge_pages.h"

namespace quorvel::cache::rdb {
namespace {

using wire::AppendInt;
using wire::AppendString;
using wire::AppendUint;
using namespace field;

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
    out_.push_back(Delta(kNone, kRdbDataDatabases));
  }

  size_t Size() const { return out_.size(); }

  // A point to go back to, and going back to it.
  struct Mark {
    size_t size;
    size_t gaps;
    size_t openMessage;
    std::array<bool, kTypeGroups> defined;
  };
  Mark MarkPosition() const { return {out_.size(), gaps_.size(), openMessage_, defined_}; }
  void Rewind(const Mark& mark) {
    out_.resize(mark.size);
    gaps_.resize(mark.gaps);
    openMessage_ = mark.openMessage;
    defined_ = mark.defined;
  }

  // Entries expected in the file in all, for sizing the buffer once the
  // first of them show how many bytes an entry takes.
  void ExpectEntries(uint64_t total) { expected_ = total; }
  void Expect(uint64_t writtenInDatabase) {
    if (sized_ || expected_ == 0 || writtenInDatabase == 0) return;
    sized_ = true;
    const double perEntry = static_cast<double>(out_.size()) / static_cast<double>(writtenInDatabase + entries_);
    const auto estimate = static_cast<size_t>(perEntry * static_cast<double>(expected_) * 1.1);
    Reserve(estimate);
  }
  void EndDatabase(uint64_t written) { entries_ += written; }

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

  // One entry's record, from an Entry or a value object; returns the work
  // it took (elements written).
  template <class Value>
  size_t Item(const Value& value, int64_t expiration) {
    out_.push_back(Delta(kNone, kCacheItemValue));
    const DataType kind = value.Type();
    AppendString(out_, KindName(kind));
    const TypeGroup group = GroupOf(kind);
    if (!defined_[static_cast<size_t>(group)]) DefineKind(group);
    AppendInt(out_, Id(DefinitionOrder(group).front()));
    // Room for the value length, as wide as a guess from the payload makes
    // it, so that a large record is seldom moved to widen it; and room in the
    // buffer for a large record, so that it is not copied as it grows.
    const auto payload = static_cast<uint64_t>(value.Size());
    if (payload > kLargeValue) {
      Reserve(out_.size() + Visit(value, [](const auto& v) { return RecordEstimate(v); }));
    }
    const size_t lengthAt = out_.size();
    const size_t room = wire::UintSize(payload * 5 / 4);
    out_.append(room, '\0');
    const size_t work = AppendValue(value);
    SetLength(lengthAt, room, out_.size() - lengthAt - room);
    if (expiration != 0) {
      out_.push_back(Delta(kCacheItemValue, kCacheItemExpiration));
      AppendInt(out_, expiration);
    }
    out_.push_back(0);
    return work;
  }

  // The rest of the rdbData record, then the file.
  util::Result<std::string> Finish(std::string_view version, int64_t saveTime) {
    int last = kRdbDataDatabases;
    if (!version.empty()) {
      out_.push_back(Delta(last, kRdbDataVersion));
      AppendString(out_, version);
      last = kRdbDataVersion;
    }
    if (saveTime != 0) {
      out_.push_back(Delta(last, kRdbDataSaveTime));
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

  // The `room` bytes at `at` stand for the value length; widen or narrow them
  // to its width.
  void SetLength(size_t at, size_t room, size_t length) {
    unsigned char buf[9];
    const size_t n = wire::PutUint(buf, length);
    if (n > room) out_.insert(at + room, n - room, '\0');
    if (n < room) out_.erase(at + n, room - n);
    std::memcpy(out_.data() + at, buf, n);
  }

  static constexpr uint64_t kLargeValue = 64 * 1024;

  // About the bytes of a value's record, from its payload and element count.
  static size_t RecordEstimate(const StringRef& v) { return v.Get().size() + 16; }
  static size_t RecordEstimate(const HashValue& v) { return Estimate(v.Size(), v.Len(), 2); }
  static size_t RecordEstimate(const ListValue& v) { return Estimate(v.Size(), v.Len(), 4); }
  static size_t RecordEstimate(const SetValue& v) { return Estimate(v.Size(), v.Card(), 2); }
  // Size() counts 8 bytes a member beside its name; each member is written
  // three times (Dict key, Dict node, List node) with about 27 bytes more.
  static size_t RecordEstimate(const ZSetValue& v) { return Estimate(3 * v.Size(), v.Card(), 3); }
  static size_t Estimate(int64_t payload, int64_t elements, int64_t perElement) {
    const auto bytes = static_cast<size_t>(payload + perElement * elements + 32);
    return bytes + bytes / 8;
  }

  // Capacity for at least `bytes`, growing by half at least.
  void Reserve(size_t bytes) {
    if (bytes <= out_.capacity()) return;
    out_.reserve(std::max(bytes, out_.capacity() + out_.capacity() / 2));
    util::AdviseHugePages(out_.data() + out_.size(), out_.capacity() - out_.size());
  }

  template <class Value>
  size_t AppendValue(const Value& value) {
    return Visit(value, [this](const auto& v) { return this->AppendRecord(v); });
  }

  size_t AppendRecord(const StringRef& v) {
    const std::string_view data = v.Get();
    if (!data.empty()) {
      out_.push_back(Delta(kNone, kStringValueData));
      AppendString(out_, data);
    }
    out_.push_back(0);
    return 1;
  }

  size_t AppendRecord(const HashValue& v) {
    out_.push_back(Delta(kNone, kHashValueData));  // written even when empty
    AppendUint(out_, static_cast<uint64_t>(v.Len()));
    v.ForEach([this](std::string_view field, std::string_view value) {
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
    out_.push_back(Delta(kNone, kListValueHead));
    size_t i = 0;
    v.ForEach([&](const std::string& element) {
      if (!element.empty()) {
        out_.push_back(Delta(kNone, kListNodeValue));
        AppendString(out_, element);
      }
      if (++i < n) out_.push_back(Delta(element.empty() ? kNone : kListNodeValue, kListNodeNext));
    });
    out_.append(n, '\0');
    out_.push_back(Delta(kListValueHead, kListValueTail));
    const std::string& last = v.At(n - 1);
    if (!last.empty()) {
      out_.push_back(Delta(kNone, kListNodeValue));
      AppendString(out_, last);
    }
    out_.push_back(0);
    out_.push_back(Delta(kListValueTail, kListValueLength));
    AppendInt(out_, static_cast<int64_t>(n));
    out_.push_back(0);
    return 1 + n;
  }

  size_t AppendRecord(const SetValue& v) {
    out_.push_back(Delta(kNone, kSetValueData));
    AppendUint(out_, static_cast<uint64_t>(v.Card()));
    v.ForEach([this](std::string_view member) {
      AppendString(out_, member);
      out_.push_back(0);  // the empty record
    });
    out_.push_back(0);
    return 1 + static_cast<size_t>(v.Card());
  }

  size_t AppendRecord(const ZSetValue& v) {
    const auto n = static_cast<uint64_t>(v.Card());
    out_.push_back(Delta(kNone, kZSetValueDict));  // written even when empty
    AppendUint(out_, n);
    // One walk over the members writes Dict and, aside, List.
    side_.clear();
    const auto sideBytes = static_cast<size_t>(v.Size() + 5 * v.Card());
    if (sideBytes > side_.capacity()) {
      side_.reserve(sideBytes);
      util::AdviseHugePages(side_.data(), side_.capacity());
    }
    v.ForEach([this](std::string_view member, double score) {
      AppendString(out_, member);
      AppendNode(out_, member, score);
      AppendNode(side_, member, score);
    });
    if (n != 0) {
      out_.push_back(Delta(kZSetValueDict, kZSetValueList));
      AppendUint(out_, n);
      out_.append(side_);
    }
    if (side_.capacity() > (size_t{1} << 20)) std::string().swap(side_);
    out_.push_back(0);
    return 1 + 2 * static_cast<size_t>(n);
  }

  // Only +0 counts as a zero score here: -0 is written, so it reads back as -0.
  static void AppendNode(std::string& out, std::string_view member, double score) {
    int last = kNone;
    if (!member.empty()) {
      out.push_back(Delta(kNone, kZSetNodeMember));
      AppendString(out, member);
      last = kZSetNodeMember;
    }
    const uint64_t bits = std::bit_cast<uint64_t>(score);
    if (bits != 0) {
      out.push_back(Delta(last, kZSetNodeScore));
      AppendUint(out, std::byteswap(bits));
    }
    out.push_back(0);
  }

  util::Result<std::string> CloseGaps() {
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
      if (length >= wire::kTooBig) return util::Error{"message too large"};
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
  std::string side_;  // a sorted set's List while its Dict is written
  std::vector<Gap> gaps_;
  size_t openMessage_ = 0;
  uint64_t expected_ = 0;  // entries in all, as counted before the walk
  uint64_t entries_ = 0;   // written in the databases before this one
  bool sized_ = false;
};

constexpr size_t kBatch = 32;
constexpr size_t kAhead = 4;

// Asks for the value object an entry's record points to, ahead of writing
// it; a short string is in the record itself.
void Prefetch(const Entry& entry) {
  if (!entry.HoldsString()) __builtin_prefetch(entry.Object());
}

// Writes the live entries of one stripe, a slice per read-lock hold.
// Returns how many it wrote; writtenBefore counts the database's earlier stripes.
uint64_t WriteStripe(Writer& writer, DB& db, size_t stripe, int index, const SliceOptions& slices,
                     uint64_t writtenBefore, bool& firstHold) {
  Stripe::Walk walk;
  // An empty stripe has nothing to walk (what is added from now on may or
  // may not be written, as during any walk).
  const bool begun = db.WithStripeWrite(stripe, [&](Stripe& s) {
    if (s.EntryCount() == 0) return false;
    s.BeginWalk(walk);
    return true;
  });
  if (!begun) return 0;
  struct EndWalk {
    DB& db;
    size_t stripe;
    Stripe::Walk& walk;
    ~EndWalk() {
      db.WithStripeWrite(stripe, [&](Stripe& s) { s.EndWalk(walk); });
    }
  } endWalk{db, stripe, walk};

  // A restart of the walk (the table was rehashed) starts this stripe over.
  const Writer::Mark start = writer.MarkPosition();
  uint64_t written = 0;
  uint64_t restarts = 0;
  bool more = true;
  while (more) {
    if (!firstHold && slices.between) slices.between(index);
    firstHold = false;
    more = db.WithStripeRead(stripe, [&](const Stripe& k) {
      if (walk.Restarts() != restarts) {
        restarts = walk.Restarts();
        writer.Rewind(start);
        written = 0;
      }
      const int64_t now = k.Now();
      size_t budget = std::max<size_t>(slices.work, 1);
      // Entries are taken a batch at a time and their values fetched from
      // memory ahead of use: the walk is over the table, the values are
      // scattered over the heap.
      struct Taken {
        std::string_view key;
        const Entry* item;
      };
      Taken batch[kBatch];
      bool rest = true;
      while (budget > 0 && rest) {
        size_t n = 0;
        rest = k.StepWalk(walk, [&](std::string_view key, const Entry& item) {
          batch[n++] = {key, &item};
          __builtin_prefetch(&item);
          return n < std::min(kBatch, budget);
        });
        for (size_t i = 0; i < n; ++i) {
          if (i + kAhead < n) Prefetch(*batch[i + kAhead].item);
          const auto& [key, item] = batch[i];
          size_t work = 1;
          if (!item->IsExpired(now)) {
            writer.Key(key);
            work += writer.Item(*item, item->Expiration());
            ++written;
          }
          budget -= std::min(budget, work);
        }
        // A writer waiting for this stripe gets in after this batch, not
        // after the whole slice; the next slice goes on from here.
        if (db.WriterWaiting(stripe)) break;
      }
      return rest;
    });
    writer.Expect(writtenBefore + written);
  }
  return written;
}

// Writes the live entries of one database, stripe by stripe. Returns how
// many it wrote.
uint64_t WriteDatabase(Writer& writer, DB& db, int index, const SliceOptions& slices) {
  uint64_t written = 0;
  bool firstHold = true;
  for (size_t stripe = 0; stripe < kStripes; ++stripe) {
    written += WriteStripe(writer, db, stripe, index, slices, written, firstHold);
  }
  return written;
}

template <class F>
util::Result<std::string> Guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return util::Error{"out of memory"};
  }
}

}  // namespace

util::Result<std::string> EncodeSnapshot(Cache& cache, int64_t saveTime) {
  return EncodeSnapshot(cache, saveTime, RunTypeNumbers());
}

util::Result<std::string> EncodeSnapshot(Cache& cache, int64_t saveTime, TypeNumbers& numbers,
                                                       const SliceOptions& slices) {
  return Guarded([&]() -> util::Result<std::string> {
    Writer writer(numbers);
    uint64_t total = 0;
    for (int index = 0; index < Cache::kDatabases; ++index) {
      if (DB* db = cache.GetDB(index).Get()) total += db->EntryCount();
    }
    writer.ExpectEntries(total);
    writer.Begin();
    const size_t databaseCount = writer.OpenCount();
    uint64_t databases = 0;
    for (int index = 0; index < Cache::kDatabases; ++index) {
      DB* db = cache.GetDB(index).Get();
      if (db == nullptr) continue;
      const size_t mark = writer.Size();
      writer.Index(index);
      const size_t entryCount = writer.OpenCount();
      const uint64_t entries = WriteDatabase(writer, *db, index, slices);
      writer.EndDatabase(entries);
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

util::Result<std::string> EncodeSnapshot(const Snapshot& snapshot, TypeNumbers& numbers) {
  return Guarded([&]() -> util::Result<std::string> {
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
        if (!entry.value) return util::Error{"entry without a value"};
        writer.Key(entry.key);
        writer.Item(*entry.value, entry.expiration);
      }
    }
    return writer.Finish(snapshot.version, snapshot.saveTime);
  });
}

}  // namespace quorvel::cache::rdb
