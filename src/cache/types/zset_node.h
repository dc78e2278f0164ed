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

// One member of a sorted set: its score and its bytes in a single allocation,
// so a member costs one copy of its bytes plus a 12-byte header.
class ZSetNode {
 public:
  static ZSetNode* Create(std::string_view member, double score) {
    if (member.size() > UINT32_MAX) throw std::length_error("sorted-set member over 4 GiB");
    const size_t bytes = std::max(sizeof(ZSetNode), offsetof(ZSetNode, bytes_) + member.size());
    void* memory = std::malloc(bytes);
    if (memory == nullptr) throw std::bad_alloc();
    auto* node = new (memory) ZSetNode(score, static_cast<uint32_t>(member.size()));
    if (!member.empty()) std::memcpy(node->bytes_, member.data(), member.size());
    return node;
  }
  static void Destroy(ZSetNode* node) { std::free(node); }

  std::string_view Member() const { return {bytes_, size_}; }
  double Score() const { return score_; }
  // The index orders nodes by score: change it only while the node is out of
  // the index, or to a score that compares equal (0 and -0).
  void SetScore(double score) { score_ = score; }

 private:
  ZSetNode(double score, uint32_t size) : score_(score), size_(size) {}

  double score_;
  uint32_t size_;
  char bytes_[];  // the member, `size_` bytes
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
