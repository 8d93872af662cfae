#pragma once
// The memory all sample and event rings of one cache may take together. Every ring's size
// comes from a descriptor the instrument sends, so the total is bounded here: a ring that
// would pass the budget is not created.
#include <cstddef>

class RingBudget {
 public:
  // Enough for a full instrument (16 front ends of 32 channels with every stream at its
  // highest rate, about 0.6 GB) with ample room to spare.
  static constexpr size_t kDefaultBytes = size_t{2} << 30;

  explicit RingBudget(size_t limit = kDefaultBytes) : limit_(limit) {}

  // Reserves `bytes`; false (and nothing reserved) when the budget would be passed.
  bool Take(size_t bytes) {
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
  }
  void Give(size_t bytes) { used_ = bytes > used_ ? 0 : used_ - bytes; }

  size_t Used() const { return used_; }
  size_t Limit() const { return limit_; }

 private:
  size_t limit_;
  size_t used_ = 0;
};
