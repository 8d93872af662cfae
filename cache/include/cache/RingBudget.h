#pragma once
// The memory all sample and event rings of one cache may take together. Every ring's size
// comes from a descriptor the instrument sends, so the total is bounded here: a ring that
// would pass the budget is not created.
#include <cstddef>

class RingBudget {
 public:
  // About twice what a full instrument's rings take (16 front ends of 32 channels: about
  // 280 MB with the streams a Tavu processor describes; 590 MB for the simulator's, which
  // describes every stream at its highest rate), so that descriptors claiming more than any
  // instrument has cannot take a MATLAB process's memory.
  static constexpr size_t kDefaultBytes = size_t{640} << 20;

  // The budget a new cache gets: kDefaultBytes, or the megabytes given by the environment
  // variable KIVO_RING_BUDGET_MB (a whole number from 16 to 1048576) for an instrument that
  // needs more. Read once per process.
  static size_t DefaultBytes();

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
