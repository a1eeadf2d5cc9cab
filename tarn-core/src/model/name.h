#pragma once
// Name: the name of a field or vector as a document's maps (field_map.h)
// hold it, in 8 bytes.
//
// A collection holds millions of documents that use the same few names. A
// std::string per entry would cost 32 bytes each, more than most values it
// names. A Name instead points at one shared copy of its text, kept in a
// process-wide table of names: every document naming "title" points at the
// same bytes. The table keeps each name it takes for the life of the
// process, so it takes a bounded number of them (the first
// Name::SHARED_MAX distinct names, each at most Name::SHARED_LEN_MAX
// bytes); any other name is a string of the Name's own, copied with it. The
// two kinds behave alike: a Name is its text, and compares as it.
//
// A Name reads as a const std::string& (and a std::string_view), so code
// written for std::string keys keeps working.
//
// Thread safety: a plain value; making Names from any number of threads is
// safe (the table takes a lock only for a name its thread has not seen
// lately).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace tarn_core::model {

class Name {
 public:
  // The table shares this many distinct names at most, over the process's
  // life; names beyond are copied per Name. A process that meets more names
  // than that (documents with generated field names) keeps its memory
  // bounded, at the cost of sharing nothing for those names.
  static constexpr size_t SHARED_MAX = size_t{1} << 16;
  // Longer names are copied per Name: few documents use them, and a bound on
  // the length bounds the table's memory.
  static constexpr size_t SHARED_LEN_MAX = 256;

  // The empty name.
  Name() noexcept : bits_(reinterpret_cast<uintptr_t>(empty_text())) {}
  Name(std::string_view text) : bits_(make(text)) {}               // NOLINT: reads as a string
  Name(const std::string& text) : Name(std::string_view(text)) {}  // NOLINT
  Name(const char* text) : Name(std::string_view(text)) {}         // NOLINT
  Name(const Name& other) : bits_(other.is_own() ? copy_own(other.str()) : other.bits_) {}
  Name(Name&& other) noexcept : bits_(std::exchange(other.bits_, Name().bits_)) {}
  Name& operator=(const Name& other) {
    if (this != &other) {
      Name copy(other);
      swap(copy);
    }
    return *this;
  }
  Name& operator=(Name&& other) noexcept {
    if (this != &other) {
      Name gone(std::move(*this));
      swap(other);
    }
    return *this;
  }
  ~Name() { release(); }

  void swap(Name& other) noexcept { std::swap(bits_, other.bits_); }

  const std::string& str() const { return *reinterpret_cast<const std::string*>(bits_ & ~OWN); }
  operator const std::string&() const { return str(); }  // NOLINT: reads as a string
  operator std::string_view() const { return str(); }    // NOLINT
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  size_t size() const { return str().size(); }
  size_t length() const { return str().size(); }
  bool empty() const { return str().empty(); }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  char operator[](size_t i) const { return str()[i]; }
  char front() const { return str().front(); }
  char back() const { return str().back(); }

  // True when the text is held in the shared table (for tests).
  bool is_shared() const { return !is_own(); }

  friend bool operator==(const Name& a, const Name& b) {
    // Shared texts are unique: two of them are equal only as one pointer.
    if (!a.is_own() && !b.is_own()) return a.bits_ == b.bits_;
    return a.str() == b.str();
  }
  friend bool operator==(const Name& a, std::string_view b) { return std::string_view(a) == b; }
  friend bool operator==(const Name& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const Name& a, const char* b) { return std::string_view(a) == b; }
  friend std::strong_ordering operator<=>(const Name& a, const Name& b) {
    return std::string_view(a) <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Name& a, std::string_view b) {
    return std::string_view(a) <=> b;
  }
  friend std::strong_ordering operator<=>(const Name& a, const std::string& b) {
    return std::string_view(a) <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Name& a, const char* b) {
    return std::string_view(a) <=> std::string_view(b);
  }
  friend std::string operator+(const Name& a, std::string_view b) {
    return std::string(a.str()).append(b);
  }
  friend std::string operator+(std::string_view a, const Name& b) {
    return std::string(a).append(b.str());
  }
  friend std::string operator+(const std::string& a, const Name& b) { return a + b.str(); }
  friend std::string operator+(const char* a, const Name& b) { return a + b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const Name& name);

 private:
  static constexpr uintptr_t OWN = 1;  // low bit: a string of this Name's own

  bool is_own() const { return (bits_ & OWN) != 0; }
  static const std::string* empty_text();
  // The shared text of `text`, or a copy of its own when the table takes no
  // more.
  static uintptr_t make(std::string_view text);
  static uintptr_t copy_own(std::string_view text);
  void release() noexcept {
    if (is_own()) delete reinterpret_cast<std::string*>(bits_ & ~OWN);
  }

  uintptr_t bits_;  // a const std::string*, OWN set when owned
};

}  // namespace tarn_core::model

template <>
struct std::hash<tarn_core::model::Name> {
  size_t operator()(const tarn_core::model::Name& n) const noexcept {
    return std::hash<std::string_view>{}(n);
  }
};
