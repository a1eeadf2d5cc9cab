#pragma once
// The per-query plan: the query's parameter object written over the
// column's index parameters, the scan plan derived from the result, and the
// per-document filter test.
// Thread safety: pure functions; a MergedParams view is read-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "filter/expr.h"
#include "model/doc.h"
#include "model/query.h"
#include "model/string_map.h"
#include "types.h"

namespace tarn_core::engine::query::scan {

// The query's parameter object written over a copy of the index parameter
// object: both absent -> absent; one absent -> a copy of the other; both
// objects -> the index object with every query key written over it; both
// present but not both objects -> a copy of the query value.
std::optional<model::JsonValue> merge_query_param(
    const std::optional<model::JsonValue>& query_param,
    const std::optional<model::JsonValue>& index_param);

// The same merge as a view that copies nothing: lookups read the query
// object first and fall back to the index object. Stored graphs, centroids
// and postings are reached in place. Both pointers may be null; the objects
// must outlive the view.
class MergedParams {
 public:
  MergedParams(const model::JsonValue* query_param, const model::JsonValue* index_param)
      : top_(query_param ? query_param : index_param),
        base_(query_param && index_param && query_param->is_object() && index_param->is_object()
                  ? index_param
                  : nullptr),
        top_is_index_(!query_param && index_param) {}

  bool present() const { return top_ != nullptr; }
  bool is_object() const { return top_ && top_->is_object(); }
  // The merged value of `key`, or nullptr when absent or not an object.
  const model::JsonValue* find(std::string_view key) const;
  // True when find(key) comes from the index object (not from the query's).
  bool from_index(std::string_view key) const;
  // A materialised copy, equal to merge_query_param.
  std::optional<model::JsonValue> copy() const;
  // True when "type" is the string `word` or the non-negative integer `code`.
  bool type_is(std::string_view word, IndexType code) const;

 private:
  const model::JsonValue* top_;
  const model::JsonValue* base_;  // set only when both are objects
  bool top_is_index_;             // no query object: everything comes from the index
};

struct ScanPlan {
  // Score threshold; a "radius" of exactly 0 is no threshold.
  std::optional<double> radius;
  // How many candidates a road may produce; at least 1.
  uint64_t window = 1;
  // Documents a linear road passes over at the front of the list.
  uint64_t skip = 0;
  bool is_linear = false;
  bool has_filter = false;
  bool is_using_refiner = false;
  bool prefetch = false;
  friend bool operator==(const ScanPlan&, const ScanPlan&) = default;
};

// The plan of `query` over a collection of `doc_count` documents.
ScanPlan compute_scan_plan(const model::Query& query, uint64_t doc_count,
                           const MergedParams& merged);
ScanPlan compute_scan_plan(const model::Query& query, uint64_t doc_count,
                           const std::optional<model::JsonValue>& merged);

// The compiled filter expression: none (every document passes),
// unparsable (none passes) or parsed (the tree, shared with the query).
struct NoFilter {};
struct Unparsable {};
using FilterState = std::variant<NoFilter, Unparsable, std::shared_ptr<const filter::FilterExpr>>;

// The tree `filter_expr` comes with, or, without one, its text parsed here;
// a parse failure gives Unparsable, silently.
FilterState compile_filter(const std::optional<model::FilterText>& filter_expr);

// JSON equality where numbers are equal only when of the same kind
// (unsigned, signed, float) and value: 1, 1u and 1.0 all differ.
bool json_equal_strict(const model::JsonValue& a, const model::JsonValue& b);

// The exact-match map (each named field present and strictly equal), then
// the filter state.
bool matches_filter(const model::Doc& doc,
                    const std::optional<model::StringMap<model::JsonValue>>& filter_map,
                    const FilterState& filter_state);

}  // namespace tarn_core::engine::query::scan
