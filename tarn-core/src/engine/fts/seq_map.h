#pragma once
// SeqMap: a map from sequence numbers to 32-bit values, held as a plain
// array indexed by the number while the numbers in use are dense (an index
// hands them out one after the other), with a hash map for the rest.
//
// The array never grows past twice the number of entries plus a constant,
// so a large number read from a file cannot make it allocate out of
// proportion to the entries actually held.
// Thread safety: none of its own; const members may run concurrently.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarn_core::engine::fts {

class SeqMap {
 public:
  static constexpr uint32_t NONE = 0xFFFFFFFFu;

  // The value of `seq`, or NONE.
  uint32_t find(uint32_t seq) const {
    if (seq < dense_.size()) return dense_[seq];
    if (sparse_.empty()) return NONE;
    const auto it = sparse_.find(seq);
    return it == sparse_.end() ? NONE : it->second;
  }

  // Sets `seq` to `value` (!= NONE); returns the value it replaced, or NONE.
  uint32_t set(uint32_t seq, uint32_t value) {
    if (seq >= dense_.size() && seq < 2 * size_ + DENSE_SLACK) grow_dense(seq + size_t{1});
    uint32_t previous;
    if (seq < dense_.size()) {
      previous = std::exchange(dense_[seq], value);
    } else {
      auto [it, inserted] = sparse_.try_emplace(seq, value);
      previous = inserted ? NONE : std::exchange(it->second, value);
    }
    if (previous == NONE) ++size_;
    return previous;
  }

  // Removes `seq`; returns its value, or NONE when it had none.
  uint32_t erase(uint32_t seq) {
    uint32_t previous = NONE;
    if (seq < dense_.size()) {
      previous = std::exchange(dense_[seq], NONE);
    } else if (const auto it = sparse_.find(seq); it != sparse_.end()) {
      previous = it->second;
      sparse_.erase(it);
    }
    if (previous != NONE) --size_;
    return previous;
  }

  size_t size() const { return size_; }

  // The entries in ascending order of sequence number.
  std::vector<std::pair<uint32_t, uint32_t>> sorted() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(size_);
    for (size_t seq = 0; seq < dense_.size(); ++seq) {
      if (dense_[seq] != NONE) out.emplace_back(static_cast<uint32_t>(seq), dense_[seq]);
    }
    const size_t dense_end = out.size();
    out.insert(out.end(), sparse_.begin(), sparse_.end());
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(dense_end), out.end());
    return out;
  }

 private:
  static constexpr size_t DENSE_SLACK = 1024;

  void grow_dense(size_t new_size) {
    // Doubling keeps appends amortised; the cap keeps the array in proportion.
    const size_t target = std::min(std::max(new_size, dense_.size() * 2), 2 * size_ + DENSE_SLACK);
    dense_.resize(std::max(target, new_size), NONE);
    for (auto it = sparse_.begin(); it != sparse_.end();) {
      if (it->first < dense_.size()) {
        dense_[it->first] = it->second;
        it = sparse_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::vector<uint32_t> dense_;
  std::unordered_map<uint32_t, uint32_t> sparse_;
  size_t size_ = 0;
};

}  // namespace tarn_core::engine::fts
