/*
 * Decides whether a query's full-text part holds a non-empty query or match string.
 */
#include "model/query.h"

namespace tarn_core::model {

bool Query::has_fts() const {
  if (!fts) return false;
  const auto non_empty = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  return non_empty(fts->query_string) || non_empty(fts->match_string);
}

}  // namespace tarn_core::model
