#pragma once
// Fusion: ranked result lists fused into one by document id, by reciprocal
// rank or by summed weighted scores (fuse_lists, the one rule that the
// multi-query and the reranker classes both use), and the multi-query:
// several sub-queries, each run on its own column with that column's
// metric, their lists fused.
// Thread safety: fuse_lists is a pure function; run_multi_query as the
// pipeline (the collection's shared lock held).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/query/scores.h"
#include "model/doc.h"
#include "model/query.h"

namespace tarn_core::engine {
struct CollectionState;
}

namespace tarn_core::engine::query {

class CacheSnapshot;

// How fuse_lists scores and orders. The callers differ where the rule has a
// parameter: a multi-query keeps the defaults; the reranker classes order
// equal scores by id, normalise a flat list to ones and start sums at +0.0.
struct FusionRule {
  // True: the document at rank r (from 0) of list i adds
  // weight_i / (rank_constant + r + 1), its score unused. False: it adds
  // its score after `normalization` times weight_i, an absent score
  // counting 0.0.
  bool by_rank = false;
  double rank_constant = 60.0;
  scoring::Normalization normalization = scoring::Normalization::NONE;
  // weight_i: weights[i], or 1.0 past the end.
  std::span<const double> weights;
  // What a document's sum starts from. -0.0 keeps a lone contribution as it
  // is (a -0.0 too); +0.0 turns a sum of -0.0 into +0.0.
  double empty_sum = -0.0;
  // The order of equal fused scores: the order in which the documents were
  // first met (list by list, rank by rank), or ascending id in byte order.
  enum class Ties { FIRST_MET, ID } ties = Ties::FIRST_MET;
  // How many fused documents are kept.
  uint64_t topk = 0;
};

// A fused document: where it was first met (lists[list][rank]) and its
// fused score.
struct FusedEntry {
  size_t list;
  size_t rank;
  double score;
};

// Fuses `lists` (each best first) by document id: every occurrence of an id
// adds its contribution (a repeated id in one list counts at each rank).
// Returns at most rule.topk entries, the higher fused score first, a NaN
// below every number, equal scores in rule.ties order. The documents'
// scores in `lists` are normalised in place; nothing else changes.
std::vector<FusedEntry> fuse_lists(std::vector<std::vector<model::Doc>>& lists,
                                   const FusionRule& rule);

// True when the column parameters of `field_name` hold a stored graph
// ("graph" an object whose "adj" is an object).
bool column_has_graph(const CollectionState& s, std::string_view field_name);

// Runs every sub-query (inheriting the multi-query's exact-match map and
// filter text, with its parse, when it has none of its own; a sub-query
// without parameters on a column with a stored graph gets {"type": "hnsw",
// "ef": max(topk, 1)}), each scored with its own column's metric, or
// `metric` where the column names none (column_metric), and fuses the
// results with fuse_lists, keeping the first copy met of each document: by
// rank for the fusion "rrf", else by score; the multi-query's normalisation
// (normalization_named), rank constant (60 when absent), topk and the
// sub-queries' weights; the rule's other defaults.
std::vector<model::Doc> run_multi_query(const CollectionState& s, const model::MultiQuery& m,
                                        uint32_t metric, CacheSnapshot* snapshot);

}  // namespace tarn_core::engine::query
