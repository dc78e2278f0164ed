#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

namespace quorvel::cache {

// One member of a sorted set: its score and its bytes in a single allocation.
// The length takes one byte for members under 255 bytes and five otherwise,
// so a member costs one copy of its bytes plus a 9-byte header.
class ZSetNode {
 public:
  static ZSetNode* Create(std::string_view member, double score) {
    if (member.size() > UINT32_MAX) throw std::length_error("sorted-set member over 4 GiB");
    const bool isLong = member.size() >= kLongSize;
    const size_t header = isLong ? 5 : 1;
    void* memory = std::malloc(std::max(sizeof(ZSetNode), offsetof(ZSetNode, data_) + header + member.size()));
    if (memory == nullptr) throw std::bad_alloc();
    auto* node = new (memory) ZSetNode(score);
    if (isLong) {
      const auto size = static_cast<uint32_t>(member.size());
      node->data_[0] = kLongSize;
      std::memcpy(node->data_ + 1, &size, sizeof size);
    } else {
      node->data_[0] = static_cast<unsigned char>(member.size());
    }
    if (!member.empty()) std::memcpy(node->data_ + header, member.data(), member.size());
    return node;
  }
  static void Destroy(ZSetNode* node) { std::free(node); }

  std::string_view Member() const {
    if (data_[0] != kLongSize) return {reinterpret_cast<const char*>(data_ + 1), data_[0]};
    uint32_t size;
    std::memcpy(&size, data_ + 1, sizeof size);
    return {reinterpret_cast<const char*>(data_ + 5), size};
  }
  double Score() const { return score_; }
  // The index orders nodes by score: change it only while the node is out of
  // the index, or to a score that compares equal (0 and -0).
  void SetScore(double score) { score_ = score; }

 private:
  static constexpr unsigned char kLongSize = 0xFF;  // a 4-byte length follows

  explicit ZSetNode(double score) : score_(score) {}

  double score_;
  unsigned char data_[];  // the length, then the member bytes
};

// The order of the index: ascending score, NaN after +inf, equal scores
// (including -0 and 0) by member bytes. A total order, so every member has
// exactly one place.
inline int CompareScores(double a, double b) {
  const bool aNaN = std::isnan(a), bNaN = std::isnan(b);
  if (aNaN || bNaN) return aNaN == bNaN ? 0 : (aNaN ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

inline int CompareKeys(double aScore, std::string_view aMember, double bScore, std::string_view bMember) {
  const int byScore = CompareScores(aScore, bScore);
  if (byScore != 0) return byScore;
  const int byMember = aMember.compare(bMember);
  return byMember < 0 ? -1 : (byMember > 0 ? 1 : 0);
}

}  // namespace quorvel::cache
