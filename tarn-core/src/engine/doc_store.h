#pragma once
// DocStore: the document list of a collection and everything kept in step
// with it. It is the only code that changes the list, so these invariants
// hold by construction after every member returns:
//
// - the id index (id_index.h) records the first position of every id;
// - every document has a number that stays the same while it is stored
//   (moves inside the list keep it; a number is reused only after its
//   document left), and position_of(number) finds it: the inverted
//   indexes refer to documents by number;
// - for every dense vector column of the schema given to set_columns, the
//   column's storage (dense_column.h) holds exactly the vectors of that
//   name that are plain dense vectors of the column's dimension, and those
//   documents' vectors borrow their rows; no other stored vector borrows
//   its floats (a document may come in with vectors that borrow a caller's
//   memory, model/float_arena.h: they are copied in);
// - the generation counter grew since any earlier reading if anything of
//   the above changed. Caches derived from the documents record the
//   generation they were built from. (The collection also bumps it for
//   changes of the schema and the indexes.)
// - every document carries a vector stamp that grew whenever one of its
//   vectors was set to something new (see vector_stamp), so the queries can
//   tell which documents an index built earlier holds with old vectors.
//
// Repeated ids are allowed; lookups answer with the first document of an id.
//
// Thread safety: none of its own. Const members may run concurrently under
// the collection's shared lock; the others need it exclusively.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dense_column.h"
#include "engine/id_index.h"
#include "model/doc.h"
#include "model/float_arena.h"
#include "model/schema.h"
#include "model/string_map.h"

namespace tarn_core::engine {

class DocStore {
 public:
  DocStore() = default;
  // A store over `docs` in their order; the schema's dense columns get
  // their storage. With `arenas` (those the documents were read into), each
  // column takes over the blocks of its vectors' lane as rows instead of
  // copying them (model/float_arena.h); the arenas keep the rest.
  DocStore(std::vector<model::Doc> docs, const model::CollectionSchema& schema,
           std::vector<model::FloatArena>* arenas = nullptr);

  DocStore(DocStore&&) noexcept;
  DocStore& operator=(DocStore&&) noexcept;
  DocStore(const DocStore&) = delete;
  DocStore& operator=(const DocStore&) = delete;
  ~DocStore();

  // Every document in list order.
  const std::vector<model::Doc>& docs() const { return docs_; }
  size_t size() const { return docs_.size(); }
  const model::Doc& at(size_t pos) const { return docs_[pos]; }

  uint64_t generation() const { return generation_; }
  // Marks a change the store does not see itself (schema, indexes).
  void bump_generation() {
    ++generation_;
    forget_writes();
  }
  // Marks a change of the field maps alone (or of a scalar column's schema
  // or index): no document, position or vector changed, so caches of
  // positions and vectors stay good.
  void bump_generation_for_field_maps() { ++generation_; }

  // ---- Writes since a generation, for caches that follow the store
  // (query/cache.h) instead of starting over after each write.
  // The positions appended or modified (modify) after `generation`, in
  // write order, when nothing else changed since (no erase, reorder,
  // column change, whole-store modify, index build or bump_generation, and
  // no modify gave a document a row or took one away in any column); none
  // otherwise, or when `generation` is not one of this store's past.
  std::optional<std::vector<uint64_t>> written_since(uint64_t generation) const;

  // Position of the first document with `id`; the second form takes
  // IdIndex::hash_of(id) computed beforehand.
  std::optional<size_t> find(std::string_view id) const { return id_index_.find(docs_, id); }
  std::optional<size_t> find(std::string_view id, uint64_t hash) const {
    return id_index_.find(docs_, id, hash);
  }
  // For cache hints of batched lookups (IdIndex::prefetch_slot, peek).
  const IdIndex& id_index() const { return id_index_; }
  // True when no id occurs twice.
  bool ids_unique() const { return id_index_.size() == docs_.size(); }

  uint32_t number_of(size_t pos) const { return number_of_[pos]; }
  // The position of the document numbered `number`, or none.
  std::optional<size_t> position_of(uint32_t number) const {
    if (number >= position_of_.size() || position_of_[number] == NONE) return std::nullopt;
    return position_of_[number];
  }
  // Every document number in use is below this.
  uint32_t number_bound() const { return static_cast<uint32_t>(position_of_.size()); }

  // The storage of dense column `name`, or nullptr when the column has
  // none (no such column, a sparse one, or dimension 0).
  const DenseColumn* dense_column(std::string_view name) const;

  // ---- Vector stamps.
  // A counter that every append, and every modify that changes a vector of
  // its document, advances; the document takes the new value as its stamp.
  // A vector changes when it is added or its value differs (floats bit for
  // bit, or another form); a removed vector leaves nothing to find, so it
  // takes no stamp. The documents a store is made with have stamp 0, as has
  // a new store's counter. modify_all (a whole column quantised, backfilled,
  // renamed or dropped) changes a column's form, not a document's vector,
  // and takes none.
  uint64_t vector_clock() const { return vector_clock_; }
  uint64_t vector_stamp(size_t pos) const { return vector_stamp_[number_of_[pos]]; }
  // Records that the index of vector column `name` was built from the
  // vectors as they are now: a document whose stamp is above
  // index_built_at(name) changed (or came) after that build.
  void mark_index_built(std::string_view name);
  // The counter at the last mark of `name`, or, for a column never marked,
  // the counter as the store was made (or restored): an index the store was
  // made with holds the vectors the store was made with.
  uint64_t index_built_at(std::string_view name) const;
  // The documents at `positions` changed after the index of vector column
  // `column` was built.
  struct ChangedSinceBuild {
    std::string column;
    std::vector<size_t> positions;
  };
  // Gives the store's documents the stamps, and the columns the build marks,
  // that make index_built_at and vector_stamp tell exactly the listed
  // documents changed for each listed column, and none for any other
  // column: how a reopened collection learns what the process that saved
  // it knew (persistence/changed_vectors.h). Exact whenever the lists nest,
  // as stamps always make them (an index built earlier counts every
  // document a later one counts, and more); lists that do not nest make a
  // document count as changed for more columns than list it, never fewer.
  // A column listed twice counts the documents of both lists.
  // REQUIRES: no change since the store was made.
  void restore_changed(std::vector<ChangedSinceBuild> changed);

  // ---- Changes.
  // Room for `n` more documents without moving the list again.
  void reserve_more(size_t n);
  // Appends `doc`; returns its position.
  size_t append(model::Doc doc);
  // Calls change(doc) on the document at `pos`, then brings the column
  // storage up to date with it. REQUIRES: change keeps the id.
  template <class Change>
  void modify(size_t pos, Change&& change) {
    const uint64_t rows_before = row_mask(pos);
    // The vectors as they were: change may write new floats straight into
    // a row, so they are kept aside to tell whether any changed.
    keep_vectors_before(pos);
    change(docs_[pos]);
    if (vectors_changed(pos)) vector_stamp_[number_of_[pos]] = ++vector_clock_;
    after_change(pos);
    // A document that gained or lost a row may resolve an id anew for a
    // cache that follows the writes: it starts over.
    if (columns_.size() <= 64 && row_mask(pos) == rows_before) {
      note_write(pos);
    } else {
      forget_writes();
    }
  }
  // Calls change(doc) on every document in list order, then brings the
  // column storage up to date. REQUIRES: change keeps every id.
  template <class Change>
  void modify_all(Change&& change) {
    for (model::Doc& doc : docs_) change(doc);
    for (size_t pos = 0; pos < docs_.size(); ++pos) after_change(pos);
    forget_writes();
  }
  // Removes the documents at the ascending, distinct positions `removed`;
  // the others keep their order.
  void erase(std::span<const uint64_t> removed);
  // Keeps the documents whose flag is set, in their order; returns how many
  // left. REQUIRES: keep.size() == size().
  uint64_t keep_only(const std::vector<bool>& keep);
  // Stable sort by id bytes; false (and nothing changes) when sorted already.
  bool stable_sort_by_id();

  // Gives the schema's dense vector columns (data type dense, dimension
  // above 0) their storage: a new column takes the documents' matching
  // vectors, a column gone or of another dimension gives its vectors back
  // to the documents.
  void set_columns(const model::CollectionSchema& schema);
  // Moves every document's vector `old_name` to `new_name` (replacing what
  // a document held there) together with the column storage.
  void rename_vectors(std::string_view old_name, std::string_view new_name);

 private:
  static constexpr uint32_t NONE = UINT32_MAX;

  struct Column {
    std::string name;
    DenseColumn storage;
  };

  Column* find_column(std::string_view name);
  void set_columns(const model::CollectionSchema& schema, std::vector<model::FloatArena>* arenas);
  // Gives the new column `column` the blocks of its lane in `arenas`, and
  // the documents' vectors read into them as its rows.
  void adopt_arena_rows(Column& column, std::vector<model::FloatArena>& arenas);
  // Makes every column's row of `pos` match the document there.
  void after_change(size_t pos);
  void sync_row(Column& column, size_t pos);
  // Gives every borrowed vector of the document at `pos` that is not its
  // column's row floats of its own. Runs after sync_row.
  void own_loose_vectors(size_t pos);
  // Gives the vectors of `column` back to their documents as owned floats.
  void release_column(Column& column);
  // Copies the rows of `column` into fresh blocks in position order and
  // points the documents' vectors at them.
  void repack(Column& column);
  // The values of the document's vectors, into before_.
  void keep_vectors_before(size_t pos);
  // True when the document at `pos` holds a vector that before_ does not
  // hold with the same value.
  bool vectors_changed(size_t pos) const;
  uint32_t new_number();
  // The write log of written_since: note_write records one write at the
  // current generation; forget_writes starts the log over from it.
  void note_write(size_t pos);
  // Bit i: the document at `pos` has a row in column i (of the first 64).
  uint64_t row_mask(size_t pos) const;
  void forget_writes() {
    writes_.clear();
    writes_from_ = generation_;
  }
  // Applies the permutation `order` (new position -> old position) to the
  // list and everything kept by position.
  void permute(const std::vector<uint32_t>& order);
  void rebuild_positions();

  std::vector<model::Doc> docs_;
  IdIndex id_index_;
  std::vector<uint32_t> number_of_;    // by position
  std::vector<uint32_t> position_of_;  // by number; NONE for a free number
  std::vector<uint32_t> free_numbers_;
  std::vector<Column> columns_;
  uint64_t generation_ = 0;
  std::vector<uint64_t> vector_stamp_;  // by number
  uint64_t vector_clock_ = 0;
  model::StringMap<uint64_t> index_built_at_;
  uint64_t unmarked_built_at_ = 0;  // index_built_at of a column never marked
  // One document's vectors before a modify: reused, so that a write of
  // plain vectors allocates nothing here.
  struct VectorsBefore {
    size_t count = 0;
    std::vector<std::string> names;
    std::vector<model::StoredVector> values;
  };
  VectorsBefore before_;
  // (generation after the write, position), oldest first; it covers every
  // change after generation writes_from_.
  std::vector<std::pair<uint64_t, uint64_t>> writes_;
  uint64_t writes_from_ = 0;
};

}  // namespace tarn_core::engine
