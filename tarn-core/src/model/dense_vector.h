#pragma once
// DenseVector: the float list of a plain dense vector, with the interface of
// a std::vector<float> subset.
//
// A vector either owns its floats or borrows them. The document store keeps
// the vectors of a vector column in blocks of rows (engine/dense_column.h)
// and lets each stored document's vector borrow its row, so a column is
// scanned row after row and its floats are held once. A documents file is
// read into vectors that borrow from a FloatArena (float_arena.h) until the
// store takes them; the store never keeps a borrowed vector that is not one
// of its rows.
//
// Copying always gives an owning vector, so a document copied out of the
// store stays valid after the store changes. Writing elements of a borrowed
// vector writes its row; anything that changes its length first gives the
// vector floats of its own (the row then no longer belongs to it, and the
// store, which made it, notices and takes the row back).
//
// Thread safety: a plain value; const members are safe from any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <span>
#include <utility>

namespace tarn_core::model {

class DenseVector {
 public:
  using value_type = float;
  using size_type = size_t;
  using iterator = float*;
  using const_iterator = const float*;

  DenseVector() noexcept = default;
  DenseVector(std::initializer_list<float> values) { append_range(values.begin(), values.size()); }
  template <class It>
  requires std::input_iterator<It> DenseVector(It first, It last) {
    if constexpr (std::contiguous_iterator<It> && std::is_same_v<std::iter_value_t<It>, float>) {
      append_range(std::to_address(first), static_cast<size_t>(last - first));
    } else {
      if constexpr (std::forward_iterator<It>)
        reserve(static_cast<size_t>(std::distance(first, last)));
      for (; first != last; ++first) push_back(static_cast<float>(*first));
    }
  }
  explicit DenseVector(std::span<const float> values) {
    append_range(values.data(), values.size());
  }
  // `n` elements of `value`.
  explicit DenseVector(size_t n, float value = 0.0f) { resize(n, value); }

  DenseVector(const DenseVector& other) { append_range(other.data_, other.size_); }
  DenseVector(DenseVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  DenseVector& operator=(const DenseVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  DenseVector& operator=(DenseVector&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  DenseVector& operator=(std::initializer_list<float> values) {
    assign(values.begin(), values.end());
    return *this;
  }
  ~DenseVector() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return is_borrowed() ? size_ : capacity_; }
  float* data() { return data_; }
  const float* data() const { return data_; }
  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  float& operator[](size_t i) { return data_[i]; }
  const float& operator[](size_t i) const { return data_[i]; }
  float& front() { return data_[0]; }
  const float& front() const { return data_[0]; }
  float& back() { return data_[size_ - 1]; }
  const float& back() const { return data_[size_ - 1]; }
  std::span<const float> span() const { return {data_, size_}; }

  void reserve(size_t n) {
    if (n > capacity() || is_borrowed()) grow_to(std::max(n, size_));
  }
  void push_back(float value) {
    if (size_ == capacity() || is_borrowed()) grow_to(size_ == 0 ? 4 : 2 * size_);
    data_[size_++] = value;
  }
  void emplace_back(float value) { push_back(value); }
  void pop_back() {
    own();
    --size_;
  }
  void resize(size_t n, float value = 0.0f) {
    if (n == size_) return;
    if (n > capacity() || is_borrowed()) grow_to(n);
    if (n > size_) std::fill(data_ + size_, data_ + n, value);
    size_ = n;
  }
  void clear() {
    own();
    size_ = 0;
  }
  // Replaces the content. A borrowed vector given as many values as it
  // holds keeps its row and writes them there.
  template <class It>
  void assign(It first, It last) {
    if constexpr (std::is_pointer_v<It> || std::contiguous_iterator<It>) {
      const size_t n = static_cast<size_t>(last - first);
      if (n != size_ || !is_borrowed()) {
        if (n > capacity() || is_borrowed()) grow_to(n, /*keep=*/false);
      }
      std::copy(first, last, data_);
      size_ = n;
    } else {
      DenseVector copy(first, last);
      *this = std::move(copy);
    }
  }
  void assign(size_t n, float value) {
    clear();
    resize(n, value);
  }

  friend bool operator==(const DenseVector& a, const DenseVector& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

  // ---- Borrowed floats.
  // A vector of `n` floats that reads and writes `row` and never frees it;
  // `row` must outlive the vector, or the vector must be made owning first.
  static DenseVector borrow(float* row, size_t n) {
    DenseVector v;
    v.data_ = row;
    v.size_ = n;
    v.capacity_ = BORROWED;
    return v;
  }
  bool is_borrowed() const { return capacity_ == BORROWED; }
  // Gives a borrowed vector floats of its own (a copy of what it reads).
  void make_owned() { own(); }

 private:
  static constexpr size_t BORROWED = SIZE_MAX;

  void append_range(const float* values, size_t n) {
    if (n == 0) return;
    grow_to(n);
    std::memcpy(data_ + size_, values, n * sizeof(float));
    size_ += n;
  }
  // Gives the vector floats of its own with room for `n`, keeping its
  // first min(size(), n) elements when `keep`, none otherwise.
  void grow_to(size_t n, bool keep = true) {
    if (n > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
    float* fresh = n == 0 ? nullptr : static_cast<float*>(std::malloc(n * sizeof(float)));
    if (n != 0 && fresh == nullptr) throw std::bad_alloc();
    const size_t kept = keep ? std::min(size_, n) : 0;
    if (kept != 0) std::memcpy(fresh, data_, kept * sizeof(float));
    release();
    data_ = fresh;
    size_ = kept;
    capacity_ = n;
  }
  void own() {
    if (is_borrowed()) grow_to(size_);
  }
  void release() {
    if (!is_borrowed()) std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

  float* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // BORROWED for a row of a column's storage
};

}  // namespace tarn_core::model
