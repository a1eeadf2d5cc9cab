#include "model/direct_doc_reader.h"

#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include <simdjson.h>

#include "json/number_parse.h"
#include "json/reader.h"

namespace tarn_core::model {

namespace {

// Field values nested deeper than this are left to the full parser, which
// also holds the limit on nesting.
constexpr int MAX_VALUE_DEPTH = 32;

inline bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace

template <class T>
T* DirectDocReader::Mapped<T>::allocate(size_t n) {
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  void* p =
      ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<T*>(p);
}

template <class T>
void DirectDocReader::Mapped<T>::deallocate(T* p, size_t n) {
  ::munmap(p, n * sizeof(T));
}

DirectDocReader::~DirectDocReader() = default;

void DirectDocReader::skip_whitespace() {
  while (p_ < end_) {
    // The pretty layout indents every vector element: runs of spaces are
    // passed over eight bytes at a time.
    if (*p_ == ' ' && end_ - p_ >= 8) {
      uint64_t spaces;
      std::memcpy(&spaces, p_, sizeof spaces);
      const uint64_t other = spaces ^ 0x2020202020202020;
      // Bytes in memory order: the first is the lowest on little-endian.
      if constexpr (std::endian::native == std::endian::little) {
        p_ += other == 0 ? 8 : std::countr_zero(other) >> 3;
        continue;
      }
    }
    if (!is_space(*p_)) return;
    ++p_;
  }
}

bool DirectDocReader::expect(char c) {
  skip_whitespace();
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

// The items of a list whose opening bracket was just read, up to `close`:
// `item()` reads each (false gives up), commas between them.
template <class Item>
bool DirectDocReader::read_list(char close, Item item) {
  skip_whitespace();
  if (p_ < end_ && *p_ == close) {
    ++p_;
    return true;
  }
  for (;;) {
    if (!item()) return false;
    skip_whitespace();
    if (p_ == end_) return false;
    const char c = *p_++;
    if (c == close) return true;
    if (c != ',') return false;
  }
}

// A string without escapes or control characters; its bytes checked as
// UTF-8 when any is not ASCII. `out` views the text.
bool DirectDocReader::read_string(std::string_view& out) {
  if (!expect('"')) return false;
  const char* begin = p_;
  bool ascii = true;
  for (;; ++p_) {
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return false;
    if (c >= 0x80) ascii = false;
  }
  out = std::string_view(begin, static_cast<size_t>(p_ - begin));
  ++p_;
  return ascii || simdjson::validate_utf8(out.data(), out.size());
}

bool DirectDocReader::read_value(JsonValue& out, int depth) {
  skip_whitespace();
  if (p_ == end_) return false;
  switch (*p_) {
    case '"': {
      std::string_view s;
      if (!read_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case 'n':
      if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
      p_ += 4;
      out = nullptr;
      return true;
    case 't':
      if (end_ - p_ < 4 || std::memcmp(p_, "true", 4) != 0) return false;
      p_ += 4;
      out = true;
      return true;
    case 'f':
      if (end_ - p_ < 5 || std::memcmp(p_, "false", 5) != 0) return false;
      p_ += 5;
      out = false;
      return true;
    case '[': {
      if (depth >= MAX_VALUE_DEPTH) return false;
      ++p_;
      out = JsonValue::array();
      auto& items = out.get_ref<JsonValue::array_t&>();
      return read_list(']', [&] { return read_value(items.emplace_back(), depth + 1); });
    }
    case '{': {
      if (depth >= MAX_VALUE_DEPTH) return false;
      ++p_;
      out = JsonValue::object();
      auto& members = out.get_ref<JsonValue::object_t&>();
      return read_list('}', [&] {
        std::string_view key;
        JsonValue v;
        if (!read_string(key) || !expect(':') || !read_value(v, depth + 1)) return false;
        // A repeated key keeps its last value, as json::to_json_value does.
        members.insert_or_assign(std::string(key), std::move(v));
        return true;
      });
    }
    default: {
      json::ScannedNumber n;
      const char* after = json::scan_number(p_, end_, n);
      if (after == nullptr) return false;
      p_ = after;
      if (n.is_float) {
        out = n.real;
      } else if (n.integer >= 0) {
        // One kind per integer, as json::to_json_value gives them.
        out = static_cast<uint64_t>(n.integer);
      } else {
        out = n.integer;
      }
      return true;
    }
  }
}

// The numbers of a dense vector, each narrowed as json::read_f32 does, into
// floats_. The hot loop of a load: one number per line of the file.
bool DirectDocReader::read_dense(PendingVector& v) {
  ++p_;  // '['
  v.offset = floats_.size();
  const bool read = read_list(']', [&] {
    skip_whitespace();
    double d;
    const char* after = json::scan_f64(p_, end_, d);
    if (after == nullptr) return false;
    p_ = after;
    const float f = json::narrow_to_f32(d);
    // Not a finite 32-bit float: the value may still match another form.
    if (std::isinf(f)) return false;
    floats_.push_back(f);
    return true;
  });
  v.size = floats_.size() - v.offset;
  return read;
}

bool DirectDocReader::read_vectors(PendingDoc& pending) {
  if (!expect('{')) return false;
  pending.first_vector = vectors_.size();
  return read_list('}', [&] {
    std::string_view name;
    if (!read_string(name) || !expect(':')) return false;
    skip_whitespace();
    // Other forms of StoredVector are objects, or arrays that fail as Dense.
    if (p_ == end_ || *p_ != '[') return false;
    PendingVector& v = vectors_.emplace_back();
    v.name.assign(name);
    if (!read_dense(v)) return false;
    ++pending.vector_count;
    return true;
  });
}

bool DirectDocReader::read_fields(PendingDoc& pending) {
  if (!expect('{')) return false;
  pending.first_field = fields_.size();
  return read_list('}', [&] {
    std::string_view name;
    if (!read_string(name) || !expect(':')) return false;
    auto& field = fields_.emplace_back(std::string(name), JsonValue());
    ++pending.field_count;
    return read_value(field.second, 0);
  });
}

// One Doc in object form with only the members it knows, each once.
bool DirectDocReader::read_doc(PendingDoc& pending) {
  if (!expect('{')) return false;
  enum : unsigned { ID = 1, SCORE = 2, VECTORS = 4, FIELDS = 8 };
  unsigned seen = 0;
  skip_whitespace();
  if (p_ < end_ && *p_ == '}') return false;  // missing members: the full reader says which
  const bool read = read_list('}', [&] {
    std::string_view key;
    if (!read_string(key) || !expect(':')) return false;
    unsigned member;
    if (key == "id") {
      member = ID;
    } else if (key == "score") {
      member = SCORE;
    } else if (key == "vectors") {
      member = VECTORS;
    } else if (key == "fields") {
      member = FIELDS;
    } else {
      return false;
    }
    if (seen & member) return false;
    seen |= member;
    switch (member) {
      case ID: {
        std::string_view id;
        if (!read_string(id)) return false;
        pending.doc.id.assign(id);
        break;
      }
      case SCORE: {
        skip_whitespace();
        if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
          p_ += 4;
          pending.doc.score.reset();
          break;
        }
        double d;
        const char* after = json::scan_f64(p_, end_, d);
        if (after == nullptr) return false;
        p_ = after;
        pending.doc.score = d;
        break;
      }
      case VECTORS:
        if (!read_vectors(pending)) return false;
        break;
      default:
        if (!read_fields(pending)) return false;
        break;
    }
    return true;
  });
  if (!read) return false;
  return seen == (ID | SCORE | VECTORS | FIELDS) || seen == (ID | VECTORS | FIELDS);
}

bool DirectDocReader::read(std::string_view text, FloatArena* arena, std::vector<Doc>& out) {
  p_ = text.data();
  end_ = text.data() + text.size();
  // Room for a chunk of the usual size at once: every growth is a mapping.
  floats_.reserve(text.size() / 8);
  docs_.reserve(text.size() / 2048);
  floats_.clear();
  vectors_.clear();
  fields_.clear();
  docs_.clear();
  for (;;) {
    if (!read_doc(docs_.emplace_back())) return false;
    skip_whitespace();
    if (p_ == end_) break;
    if (*p_++ != ',') return false;
  }
  // Every document read: only now do vectors take their floats, so that a
  // text given up on leaves nothing taken from the arena.
  out.reserve(out.size() + docs_.size());
  for (PendingDoc& pending : docs_) {
    Doc& doc = pending.doc;
    doc.vectors.reserve(pending.vector_count);
    for (size_t i = 0; i < pending.vector_count; ++i) {
      PendingVector& v = vectors_[pending.first_vector + i];
      const float* floats = floats_.data() + v.offset;
      Dense dense;
      if (arena == nullptr || v.size == 0) {
        dense.reserve(v.size);
        dense.assign(floats, floats + v.size);
      } else {
        float* piece = arena->take(v.name, v.size);
        std::memcpy(piece, floats, v.size * sizeof(float));
        dense = Dense::borrow(piece, v.size);
      }
      doc.vectors.insert_or_assign(std::move(v.name), StoredVector(std::move(dense)));
    }
    doc.fields.reserve(pending.field_count);
    for (size_t i = 0; i < pending.field_count; ++i) {
      auto& [name, value] = fields_[pending.first_field + i];
      doc.fields.insert_or_assign(std::move(name), std::move(value));
    }
    out.push_back(std::move(doc));
  }
  docs_.clear();
  fields_.clear();
  return true;
}

}  // namespace tarn_core::model
