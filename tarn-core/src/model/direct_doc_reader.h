#pragma once
// Reading the documents of a run of array elements straight from the text,
// without a parse tree: the common shapes of a documents file (each Doc an
// object with "id", "score", "vectors" and "fields"; every vector a dense
// array of numbers; field values without string escapes) are read in one
// pass, numbers through json/number_parse.h.
//
// The reader either gives exactly the documents that the parse tree and
// read_doc (doc_json.h) give for the same text, or gives up: on anything
// outside its shapes (another record form, a member it does not know, a
// repeated member, an escape, a number it leaves undecided, a vector value
// that is not a finite 32-bit float, deep nesting, text that is not JSON)
// it answers false and the caller reads the text the full way, which also
// finds any error. So it never reports an error of its own.
// Thread safety: a DirectDocReader is used by one thread; distinct readers
// are independent.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/doc.h"
#include "model/float_arena.h"

namespace tarn_core::model {

class DirectDocReader {
 public:
  DirectDocReader() = default;
  ~DirectDocReader();  // where the lists' storage is given back
  DirectDocReader(const DirectDocReader&) = delete;
  DirectDocReader& operator=(const DirectDocReader&) = delete;

  // Appends to `out` the documents of `text`, one or more array elements
  // separated by commas (what lies between a "[" or a comma and a comma or
  // the "]" of a documents file), and answers true; answers false, with
  // `out` and `arena` unchanged, when it gives up. With an arena, plain
  // dense vectors borrow their floats from it as read_doc's do (doc_json.h):
  // a piece of the vector's name's lane per vector read, in text order.
  bool read(std::string_view text, FloatArena* arena, std::vector<Doc>& out);

 private:
  // A dense vector read into floats_ and not yet placed.
  struct PendingVector {
    std::string name;
    size_t offset = 0;
    size_t size = 0;
  };
  // A document read but for its vectors and fields, which wait in
  // vectors_ and fields_: kept beside the documents, not in a list of each
  // one's own, so that reading leaves no short-lived blocks between the
  // documents' lasting ones.
  struct PendingDoc {
    Doc doc;
    size_t first_vector = 0;  // in vectors_
    size_t vector_count = 0;
    size_t first_field = 0;  // in fields_
    size_t field_count = 0;
  };

  template <class Item>
  bool read_list(char close, Item item);
  bool read_doc(PendingDoc& pending);
  bool read_vectors(PendingDoc& pending);
  bool read_dense(PendingVector& v);
  bool read_fields(PendingDoc& pending);
  bool read_value(JsonValue& out, int depth);
  bool read_string(std::string_view& out);
  void skip_whitespace();
  bool expect(char c);

  // Storage of the lists below, mapped directly: they hold a chunk's worth
  // at a time and go when the read ends, and a heap block of that size
  // left between the documents' lasting ones would stay in the process
  // for good (some megabytes per reading thread).
  template <class T>
  struct Mapped {
    using value_type = T;
    Mapped() = default;
    template <class U>
    Mapped(const Mapped<U>&) {}
    T* allocate(size_t n);
    void deallocate(T* p, size_t n);
    friend bool operator==(const Mapped&, const Mapped&) { return true; }
  };
  template <class T>
  using List = std::vector<T, Mapped<T>>;

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  List<float> floats_;
  List<PendingVector> vectors_;
  List<std::pair<std::string, JsonValue>> fields_;
  List<PendingDoc> docs_;
};

}  // namespace tarn_core::model
