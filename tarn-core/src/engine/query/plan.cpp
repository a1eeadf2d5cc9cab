/*
 * Turns a query and its column's index parameters into what the scan needs: the merged parameters
 * (as a copy or as the MergedParams view), the ScanPlan's window, skip and radius, the compiled
 * filter, and the per-document filter test. compute_scan_plan reads every key through
 * MergedParams, so a query key shadows the index key of the same name. matches_filter takes the
 * FilterState that compile_filter returns and checks the exact-match map before it.
 */
#include "engine/query/plan.h"

#include <algorithm>
#include <limits>

#include "engine/index_settings.h"
#include "filter/parser.h"

namespace tarn_core::engine::query::scan {

using model::JsonValue;

std::optional<JsonValue> merge_query_param(const std::optional<JsonValue>& query_param,
                                           const std::optional<JsonValue>& index_param) {
  if (!query_param && !index_param) return std::nullopt;
  if (!query_param) return *index_param;
  if (!index_param) return *query_param;
  // When either side is not an object there is nothing to merge key by key, so the query value
  // wins whole, even a scalar over an index object.
  if (!query_param->is_object() || !index_param->is_object()) return *query_param;
  JsonValue merged = *index_param;
  // Keys only the index has survive, e.g. index {type, ef:64} under query {ef:16} gives {type,
  // ef:16}.
  for (auto it = query_param->begin(); it != query_param->end(); ++it) merged[it.key()] = *it;
  return merged;
}

const JsonValue* MergedParams::find(std::string_view key) const {
  if (!top_) return nullptr;
  // The query object is searched first; base_ is set only when both sides are objects, so the
  // fallback reads only an object.
  if (const JsonValue* v = member(*top_, key)) return v;
  return base_ ? member(*base_, key) : nullptr;
}

bool MergedParams::from_index(std::string_view key) const {
  if (!top_) return false;
  // A key found on top_ comes from the index only when top_ is the index object itself, that is,
  // when no query value was given.
  if (member(*top_, key)) return top_is_index_;
  return base_ && member(*base_, key);
}

std::optional<JsonValue> MergedParams::copy() const {
  if (!top_) return std::nullopt;
  if (!base_) return *top_;
  JsonValue merged = *base_;
  for (auto it = top_->begin(); it != top_->end(); ++it) merged[it.key()] = *it;
  return merged;
}

bool MergedParams::type_is(std::string_view word, IndexType code) const {
  const JsonValue* type = find("type");
  // A missing "type" key never matches.
  return type != nullptr && read_type_key(type).type_is(word, code);
}

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Testing a against the room left above b decides the clamp without computing the overflowing
  // sum.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // When a is 0 the division is skipped and the product is 0.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

uint64_t non_negative_or_zero(const JsonValue* v) {
  // An absent key, or a value that is not a non-negative integer, reads as 0.
  return v ? non_negative_integer(*v).value_or(0) : 0;
}

bool is_true(const JsonValue* v) {
  // Only a JSON boolean true counts; a string "true" or the number 1 does not.
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

ScanPlan compute_scan_plan(const model::Query& query, uint64_t doc_count,
                           const MergedParams& merged) {
  ScanPlan plan;
  const uint64_t n = doc_count;
  // b is the collection size floored at 1 and bounds every window, so an empty collection still
  // gets window 1.
  const uint64_t b = std::max<uint64_t>(n, 1);
  plan.has_filter = (query.filter && !query.filter->empty()) ||
                    (query.filter_expr && !query.filter_expr->text.empty());
  // Without a parameter object, nothing can set a width, prefetch or radius, so the window covers
  // the whole collection.
  if (!merged.is_object()) {
    plan.window = b;
    return plan;
  }
  uint64_t base = b;
  if (merged.type_is("hnsw", IndexType::HNSW)) {
    const JsonValue* ef = merged.find("ef");
    // ef wins over ef_construction, and a value that is not a non-negative integer falls back to
    // n. E.g. ef 64 over 1000 documents gives base 64, ef 5000 is clamped to 1000, and ef 0
    // becomes 1.
    if (!ef) ef = merged.find("ef_construction");
    uint64_t v = n;
    if (ef) v = non_negative_integer(*ef).value_or(n);
    base = v == 0 ? 1 : std::min(v, b);
  }
  plan.is_linear = is_true(merged.find("is_linear"));
  plan.is_using_refiner = is_true(merged.find("is_using_refiner"));
  const uint64_t offset = non_negative_or_zero(merged.find("prefetch_offset"));
  const uint64_t lines = non_negative_or_zero(merged.find("prefetch_lines"));
  if (const JsonValue* r = merged.find("radius"); r && r->is_number()) {
    const double radius = r->get<double>();
    // A radius of exactly 0 is the parameter classes' default: no threshold.
    if (radius != 0.0) plan.radius = radius;
  }
  // The refiner widens the window to every document; otherwise each prefetch line adds 8 to n
  // (linear) or to base, saturating instead of wrapping. E.g. base 64 with 4 lines gives 96,
  // before the clamp to b.
  const uint64_t w = plan.is_using_refiner
                         ? n
                         : saturating_add(plan.is_linear ? n : base, saturating_mul(8, lines));
  // When w is 0 (n = 0 with refiner or is_linear, no lines), the window becomes 1.
  plan.window = w == 0 ? 1 : std::min(w, b);
  plan.skip = std::min(n, offset);
  // prefetch is true only when an offset or a line count is non-zero.
  plan.prefetch = offset != 0 || lines != 0;
  return plan;
}

ScanPlan compute_scan_plan(const model::Query& query, uint64_t doc_count,
                           const std::optional<JsonValue>& merged) {
  // Both overloads give the same plan: the materialised object becomes a view with no base.
  return compute_scan_plan(query, doc_count, MergedParams(merged ? &*merged : nullptr, nullptr));
}

FilterState compile_filter(const std::optional<model::FilterText>& filter_expr) {
  if (!filter_expr) return NoFilter{};
  // A tree the query already carries is shared as is, and its text is not parsed again.
  if (filter_expr->tree) return filter_expr->tree;
  auto parsed = filter::parse_filter(filter_expr->text);
  // Unparsable makes matches_filter refuse every document instead of admitting all.
  if (!parsed) return Unparsable{};
  return std::make_shared<const filter::FilterExpr>(std::move(*parsed));
}

bool json_equal_strict(const JsonValue& a, const JsonValue& b) {
  // Comparing kinds first keeps 1, 1u and 1.0 apart.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonValue::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!json_equal_strict(a[i], b[i])) return false;
      }
      return true;
    }
    case JsonValue::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both objects are walked in step, pairing members by iteration position, and each pair must
      // share its key.
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !json_equal_strict(*ia, *ib)) return false;
      }
      return true;
    }
    case JsonValue::value_t::number_float:
      return a.get<double>() == b.get<double>();
    default:
      return a == b;  // same kind: null, bool, string, u64, i64
  }
}

bool matches_filter(const model::Doc& doc,
                    const std::optional<model::StringMap<JsonValue>>& filter_map,
                    const FilterState& filter_state) {
  if (filter_map) {
    for (const auto& [name, value] : *filter_map) {
      const JsonValue* field = doc.field(name);
      // A missing field fails the test, as does an equal value of another numeric kind.
      if (!field || !json_equal_strict(*field, value)) return false;
    }
  }
  // The map runs first, so a document must pass both the map and the expression.
  if (std::holds_alternative<NoFilter>(filter_state)) return true;
  if (std::holds_alternative<Unparsable>(filter_state)) return false;
  return std::get<std::shared_ptr<const filter::FilterExpr>>(filter_state)->matches(doc);
}

}  // namespace tarn_core::engine::query::scan
