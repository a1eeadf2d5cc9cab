#pragma once
// Query records: one search (`Query`, with its full-text part `Fts`), a
// fused multi-search (`MultiQuery` of `SubQuery`s) and a grouped search
// (`GroupByQuery`). The Python layer builds them and the query engine reads
// them; they live only in memory and have no JSON form.
// All are plain values: a copy is deep and shares nothing with its source
// but the parse of a filter text, which never changes (FilterText).
// Thread safety: plain values; const methods are safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/doc.h"
#include "model/string_map.h"

// Named only through a pointer: the filter language builds on these records.
namespace tarn_core::filter {
class FilterExpr;
}

namespace tarn_core::model {

// A filter expression: its text as written and, when the caller parsed it
// (filter/parser.h), the expression it parses to. The edge of a call parses
// each text once and hands the tree down with the query, so a multi-query's
// sub-queries and a grouped query share one parse; the engine parses a text
// only when it comes without its tree. The tree is immutable, and shared by
// every copy.
struct FilterText {
  explicit FilterText(std::string text, std::shared_ptr<const filter::FilterExpr> tree = nullptr)
      : text(std::move(text)), tree(std::move(tree)) {}

  std::string text;
  // The parse of `text`, or null when the caller did not parse it.
  std::shared_ptr<const filter::FilterExpr> tree;
};

// The full-text part of a query.
struct Fts {
  // Terms, quoted phrases and +/- markers.
  std::optional<std::string> query_string;
  // Plain text whose tokens are matched.
  std::optional<std::string> match_string;
};

// One search on one column.
struct Query {
  // The column searched: a vector column, or a string field for full text.
  std::string field_name;
  // Search by the vector of the document with this id.
  std::optional<std::string> id;
  // A dense query vector, in the 32-bit floats every road scores with.
  std::optional<Dense> vector;
  std::optional<Sparse> sparse_vector;
  // The query's parameter object, merged over the column's index parameters.
  std::optional<JsonValue> param;
  std::optional<Fts> fts;
  // Exact-match conditions: field name to the value it must equal.
  std::optional<StringMap<JsonValue>> filter;
  // A filter expression.
  std::optional<FilterText> filter_expr;

  // True when `fts` holds a non-empty query or match string (a string of
  // spaces counts as non-empty); such a query takes the full-text road.
  bool has_fts() const;
};

// One member of a fused multi-search.
struct SubQuery {
  Query query;
  // Factor of this sub-query's contribution to a fused score.
  double weight = 1.0;
  // How many results this sub-query fetches.
  uint64_t topk = 0;
};

struct MultiQuery {
  // In caller order.
  std::vector<SubQuery> sub_queries;
  // Given to every sub-query that has none of its own.
  std::optional<FilterText> filter_expr;
  // Given to every sub-query that has none of its own.
  std::optional<StringMap<JsonValue>> filter;
  // "minmax" or "zscore" normalise each result list; anything else, or
  // absence, leaves scores unchanged.
  std::optional<std::string> normalization;
  // "rrf" fuses by reciprocal rank; anything else, or absence, by weighted
  // normalised scores.
  std::optional<std::string> fusion;
  // The reciprocal-rank constant; absent reads as 60.
  std::optional<double> rank_constant;
  // How many fused results are kept.
  uint64_t topk = 0;
};

// A search whose results are grouped by the value of one field.
struct GroupByQuery {
  Query query;
  std::string group_field;
  // Most documents kept per group.
  uint64_t group_topk = 0;
  // Most groups kept; 0 keeps every group.
  uint64_t max_groups = 0;
};

}  // namespace tarn_core::model
