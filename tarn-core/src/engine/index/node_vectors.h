#pragma once
// NodeVectors: the input of an index build - one row per qualifying
// document, in document list order, with the document id (borrowed) beside
// each row. The builders run every inner loop on these rows, so where the
// vectors come from is decided here alone: plain vectors are read in place
// (from the column storage, where the document store keeps them row after
// row, or from the document), decoded forms are held in a buffer of their
// own.
//
// Rows may differ in length (a column can hold vectors of another length
// after a backfill); most code takes the fast path when all rows share one.
// Borrowed rows are valid while the collection is not changed: the caller
// holds its lock for the whole build.
// Thread safety: const members are safe from any thread.

namespace tarn_core::model {
struct CollectionSchema;
}
namespace tarn_core::engine {
class DocStore;
}

namespace tarn_core::engine::index {

class NodeVectors {
 public:
  NodeVectors() = default;
  NodeVectors(NodeVectors&&) noexcept = default;
  NodeVectors& operator=(NodeVectors&&) noexcept = default;
  NodeVectors(const NodeVectors&) = delete;
  NodeVectors& operator=(const NodeVectors&) = delete;

  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  std::span<const float> row(size_t i) const { return {rows_[i], lens_[i]}; }
  size_t len(size_t i) const { return lens_[i]; }
  // The document id of row i; it points into the collection's documents
  // (or the caller's strings) and lives as long as they do.
  const std::string& id(size_t i) const { return *ids_[i]; }
  // True when every row has the same length.
  bool uniform() const { return uniform_; }
  // The common length when uniform(), else 0.
  size_t dim() const { return uniform_ && !ids_.empty() ? lens_[0] : 0; }

  // Adds a row that stays where it is: `v` and `id` must outlive this
  // object.
  void push_borrowed(const std::string* id, std::span<const float> v);
  // Adds a copy of `v`.
  void push(const std::string* id, std::span<const float> v);

 private:
  void add(const std::string* id, const float* row, size_t len);

  std::vector<const std::string*> ids_;
  std::vector<const float*> rows_;
  std::vector<size_t> lens_;
  // Copied rows, one buffer each, so that their addresses never move.
  std::vector<std::unique_ptr<float[]>> owned_;
  bool uniform_ = true;
};

// The vector of column `field` of every document that holds a dense form of
// it, in document list order: plain 32-bit vectors as they are, fp16, int8
// and int4 forms decoded, so a quantised column still builds its index.
// Documents without the column or with a sparse vector there are left out.
NodeVectors gather_dense_rows(const DocStore& store, std::string_view field);

// The length a build measures other rows against: the column's declared
// dimension when some row has exactly that length, else the length of row
// 0 (0 when there are no rows). A stray vector of another length at the
// front of the list therefore never decides which rows count.
size_t reference_length(const NodeVectors& rows, uint32_t declared_dim);

// The declared dimension of vector column `field` of `schema` (0 when
// there is no such column or it has no dimension).
uint32_t declared_dimension(const model::CollectionSchema& schema, std::string_view field);

}  // namespace tarn_core::engine::index
