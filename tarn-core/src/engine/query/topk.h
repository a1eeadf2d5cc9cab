#pragma once
// TopK: the best k of a stream of scored candidates, exactly what a stable
// sort by score (highest first) followed by a cut to k would keep, without
// sorting the whole stream. A NaN score ranks below every number; equal
// scores (and NaNs among themselves) keep their arrival order.
// Memory grows with the candidates actually kept, never with k alone.
// Thread safety: a plain per-query value.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tarn_core::engine::query {

struct Scored {
  double score;
  uint64_t seq;      // arrival order
  uint64_t payload;  // a document position
};

// True when `a` ranks before `b`: the higher score, a number before a NaN,
// then the earlier arrival. A strict weak order even with NaN.
inline bool ranks_before(const Scored& a, const Scored& b) {
  const bool an = std::isnan(a.score), bn = std::isnan(b.score);
  if (an != bn) return bn;
  if (!an && a.score != b.score) return a.score > b.score;
  return a.seq < b.seq;
}

class TopK {
 public:
  explicit TopK(uint64_t k) : k_(k) {}

  // Offers the next candidate in arrival order.
  void push(double score, uint64_t payload) {
    const Scored s{score, next_seq_++, payload};
    if (k_ == 0) return;
    if (heap_.size() < k_) {
      // One allocation for the usual k instead of one per doubling.
      if (heap_.empty()) heap_.reserve(static_cast<size_t>(std::min<uint64_t>(k_, 64)));
      heap_.push_back(s);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    } else if (ranks_before(s, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = s;
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
  }
  // False when a candidate with this score, arriving now, could not be kept.
  bool may_keep(double score) const {
    if (k_ == 0) return false;
    if (heap_.size() < k_) return true;
    return ranks_before({score, next_seq_, 0}, heap_.front());
  }
  // A bound for rejecting candidates in bulk: every candidate arriving from
  // now on whose score is not greater than it (NaN included) could not be
  // kept. None while places are free or the last kept score is NaN.
  std::optional<double> keep_bar() const {
    if (k_ == 0) return std::numeric_limits<double>::infinity();
    if (heap_.size() < k_ || std::isnan(heap_.front().score)) return std::nullopt;
    return heap_.front().score;
  }
  uint64_t offered() const { return next_seq_; }

  // The kept candidates, best first.
  std::vector<Scored> take() {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    return std::move(heap_);
  }
  std::vector<uint64_t> take_positions() {
    std::vector<uint64_t> out;
    for (const Scored& s : take()) out.push_back(s.payload);
    return out;
  }

 private:
  uint64_t k_;
  uint64_t next_seq_ = 0;
  std::vector<Scored> heap_;  // a heap whose front ranks last
};

}  // namespace tarn_core::engine::query
