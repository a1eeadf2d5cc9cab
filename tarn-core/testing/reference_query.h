/*
 * Computes query results by a slow, literal route that serves as the expected answer.
 * reference_query merges the column's stored index parameters with the query's, builds the scan
 * plan and compiled filter, and hands full-text queries to full_text. Otherwise it derives a dense
 * or sparse query vector and builds an allow-set from inverted indexes. It then tries a graph
 * walk, then IVF probing over stored lists or clusters built on the fly, and falls back to exact
 * scoring of admitted documents or a linear window. The candidates are scored, cut by radius, then
 * sorted and cut to topk by finish, which fixes the order everywhere.
 */
#pragma once
// A literal, slow implementation of the query steps (as amended for
// quantised columns, documents newer than the index or changed since its
// build, filters on the graph and IVF roads, graph windows without a graph,
// the zero radius, full-text operators on the indexed road tested on the
// returned document's own text, and NaN
// ordering), written for clarity only: per-query
// maps, JSON read in place, full sorts, the scalar kernels. The pipeline's
// fast paths must give exactly its ids, scores and order.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/collection.h"
#include "engine/fts/tokenizer.h"
#include "engine/index_settings.h"
#include "engine/query/plan.h"
#include "engine/query/scores.h"
#include "engine/simd/kernels.h"
#include "unicode/unicode.h"

namespace tarn_core::engine::query::reference {

using model::Dense;
using model::Doc;
using model::JsonValue;

// Metric 1 is negated squared L2, so higher means closer; metric 3 is cosine; any other metric is
// the dot product. For a=(1,0), b=(0,1): metric 1 gives -2, and the others give 0.
inline float ref_score(const Dense& a, const Dense& b, uint32_t metric) {
  if (metric == 1) return -simd::l2sq_scalar(a, b);
  const float d = simd::dot_scalar(a, b);
  if (metric == 3) {
    const float A = simd::sumsq_scalar(a), B = simd::sumsq_scalar(b);
    // A zero-norm side scores 0 rather than dividing by zero.
    if (A == 0.0f || B == 0.0f) return 0.0f;
    return d / (std::sqrt(A) * std::sqrt(B));
  }
  return d;
}

// Stable, highest first, NaN after every number.
template <class T, class Score>
void sort_desc(std::vector<T>& v, Score score) {
  // Stable, so equal scores keep their input order. When exactly one side is NaN, a goes first
  // only if b is NaN; e.g. [NaN, 1, 2] becomes [2, 1, NaN].
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) {
    const double sa = score(a), sb = score(b);
    if (std::isnan(sa) != std::isnan(sb)) return std::isnan(sb);
    return !std::isnan(sa) && sa > sb;
  });
}

// `doc` points into the collection's document list and is only valid while that list is unchanged.
struct Pair {
  double score;
  const Doc* doc;
};

inline std::vector<Doc> finish(std::vector<Pair> pairs, uint64_t topk) {
  sort_desc(pairs, [](const Pair& p) { return p.score; });
  std::vector<Doc> out;
  // Copies each kept document and sets its score; a topk of 0 gives an empty result.
  for (size_t i = 0; i < pairs.size() && i < topk; ++i) {
    out.push_back(*pairs[i].doc);
    out.back().score = pairs[i].score;
  }
  return out;
}

// A vector column without parameters does not return: the search goes on to the scalar fields of
// the same name.
inline const JsonValue* ref_column_params(const Collection& c, const std::string& name) {
  for (const auto& v : c.schema().vectors) {
    if (v.name == name) {
      if (v.index_param) return &*v.index_param;
      break;
    }
  }
  for (const auto& f : c.schema().fields) {
    if (f.name == name) return f.index_param ? &*f.index_param : nullptr;
  }
  return nullptr;
}

// Gives null for an empty optional, a non-object or a missing key.
inline const JsonValue* get(const std::optional<JsonValue>& obj, const char* key) {
  if (!obj || !obj->is_object() || !obj->contains(key)) return nullptr;
  return &obj->at(key);
}

inline bool graph_type(const std::optional<JsonValue>& m) {
  const JsonValue* t = get(m, "type");
  if (!t) return false;
  if (t->is_string()) {
    const std::string s = t->get<std::string>();
    return s == "hnsw" || s == "hnsw_rabitq" || s == "vamana" || s == "diskann";
  }
  // Numeric codes must pass non_negative_integer and be in the listed set; any other type value is
  // not a graph.
  const auto code = non_negative_integer(*t);
  return code && (*code == 1 || *code == 4 || *code == 5 || *code == 6 || *code == 12 ||
                  *code == 13 || *code == 14);
}

inline std::vector<Doc> full_text(const Collection& c, const model::Query& q,
                                  const query::scan::ScanPlan& plan,
                                  const query::scan::FilterState& fs, uint64_t topk) {
  const auto& docs = c.docs();
  std::vector<Pair> pairs;
  auto it = c.fts_indexes().find(q.field_name);
  // Without a full-text index on the field, the document texts are scanned and scored one by one.
  if (it == c.fts_indexes().end()) {
    // A window from graph parameters does not cut the scan; explicit linear
    // windows do.
    const bool explicit_window = plan.is_linear || plan.is_using_refiner || plan.prefetch;
    const uint64_t window = explicit_window ? plan.window : docs.size();
    // Starts at plan.skip, and `p - skip` counts how many positions the window has used.
    for (uint64_t p = plan.skip; p < docs.size() && p - plan.skip < window; ++p) {
      const Doc& d = docs[p];
      if (!query::scan::matches_filter(d, q.filter, fs)) continue;
      const JsonValue* t = d.field(q.field_name);
      if (!t || !t->is_string()) continue;
      const auto s = scoring::fts_score(t->get<std::string>(), q);
      // Documents without a score or with a score of 0 or less are dropped.
      if (s && *s > 0) pairs.push_back({*s, &d});
    }
    return finish(pairs, topk);
  }
  const auto& index = it->second;
  std::vector<std::string> terms, tokens;
  bool all = false;
  if (q.fts->match_string) {
    terms = fts::tokenize_with(*q.fts->match_string, index.tokenizer());
    all = scoring::operator_is_and(q);
  } else {
    // Excluded ('-') tokens add no terms. A '+' token marks every term as required and loses its
    // sign; e.g. "+red -pie" gives terms {red} with all = true.
    tokens = scoring::parse_query_string_tokens(*q.fts->query_string);
    for (const auto& t : tokens) {
      if (t[0] == '-') continue;
      std::string word = t;
      if (t[0] == '+') {
        all = true;
        word = t.substr(1);
      }
      for (auto& w : fts::tokenize_with(word, index.tokenizer())) terms.push_back(w);
    }
  }
  // No terms, e.g. a match string of only separators, gives no results.
  if (terms.empty()) return {};
  model::StringMap<const Doc*> by_id;
  // A repeated id maps to its last document.
  for (const auto& d : docs) by_id[d.id] = &d;
  for (const auto& id : index.posting_candidates(terms, all)) {
    auto d = by_id.find(id);
    if (d == by_id.end()) continue;
    if (!query::scan::matches_filter(*d->second, q.filter, fs)) continue;
    // The term-count road's tests on the returned document (the id's last),
    // each term cut by the index's tokenizer into words (pieces with a
    // letter or digit; a match string's pieces as they are): each word among
    // the pieces of the document's own text cut the same way, and several
    // words also as a run of the text's words; no word never.
    auto words_of = [&](const std::string& text) {
      std::vector<std::string> words;
      for (auto& piece : fts::tokenize_with(text, index.tokenizer())) {
        bool word = false;
        // A piece counts as a word when any code point is a letter or digit, so a lone "," piece
        // is dropped.
        for (size_t pos = 0; pos < piece.size();)
          word |= unicode::is_alphanumeric(unicode::next_code_point(piece, pos));
        if (word) words.push_back(std::move(piece));
      }
      return words;
    };
    const JsonValue* t = d->second->field(q.field_name);
    // A missing or non-string field reads as empty text, which holds no word.
    const std::string text = t && t->is_string() ? t->get<std::string>() : "";
    const auto doc_pieces = fts::tokenize_with(text, index.tokenizer());
    const auto doc_tokens = words_of(text);
    auto holds = [&](const std::string& word) {
      return std::find(doc_pieces.begin(), doc_pieces.end(), word) != doc_pieces.end();
    };
    // Every word of the term must be a piece of the text. With several words they must also form a
    // run; e.g. "apple pie" fails on the text "pie apple", whose words are held but in the other
    // order.
    auto present = [&](const std::string& term) {
      const auto words = words_of(term);
      for (const auto& w : words)
        if (!holds(w)) return false;
      if (words.size() == 1) return true;
      for (size_t at = 0; words.size() > 1 && at + words.size() <= doc_tokens.size(); ++at) {
        if (std::equal(words.begin(), words.end(), doc_tokens.begin() + at)) return true;
      }
      return false;
    };
    bool ok = true, any_required = false, any_optional = false;
    for (const auto& tok : tokens) {
      // A bare sign carries no term and is ignored.
      if (tok == "+" || tok == "-") continue;
      if (tok[0] == '+' || tok[0] == '-') {
        any_required |= tok[0] == '+';
        // A required term must be present and an excluded one absent; either failure rejects the
        // document.
        if ((tok[0] == '+') != present(tok.substr(1))) ok = false;
      } else {
        any_optional |= present(tok);
      }
    }
    // A query string with no required term passes only if some optional term is present; e.g. "tea
    // -green" needs "tea".
    if (!tokens.empty() && !any_required && !any_optional) ok = false;
    if (tokens.empty()) {  // a match string
      // Match-string terms are tested as single pieces, without the run test: "and" needs every
      // term and "or" needs at least one.
      const auto held = std::count_if(terms.begin(), terms.end(), holds);
      ok = all ? held == static_cast<std::ptrdiff_t>(terms.size()) : held > 0;
    }
    if (!ok) continue;
    // The index's BM25 score must be positive for the document to be kept.
    const double s = index.bm25_score(id, terms, all);
    if (s <= 0) continue;
    pairs.push_back({s, d->second});
  }
  return finish(pairs, topk);
}

inline std::vector<Doc> reference_query(const Collection& c, const model::Query& q, uint64_t topk,
                                        uint32_t metric) {
  const auto& docs = c.docs();
  const uint64_t N = docs.size();
  const JsonValue* cp = ref_column_params(c, q.field_name);
  const std::optional<JsonValue> merged =
      query::scan::merge_query_param(q.param, cp ? std::optional<JsonValue>(*cp) : std::nullopt);
  // The plan and the compiled filter are computed before routing, so full-text queries share the
  // same window and filter.
  const auto plan = query::scan::compute_scan_plan(q, N, merged);
  const auto fs = query::scan::compile_filter(q.filter_expr);
  if (q.has_fts()) return full_text(c, q, plan, fs, topk);

  // The query vector.
  std::optional<Dense> dense;
  std::optional<model::Sparse> sparse_copy;
  const model::Sparse* sparse = nullptr;
  if (q.vector) {
    dense.emplace();
    for (double x : *q.vector) dense->push_back(static_cast<float>(x));
  } else if (q.sparse_vector) {
    sparse = &*q.sparse_vector;
  } else if (q.id) {
    const Doc* src = nullptr;
    for (const auto& d : docs) {
      if (d.id == *q.id) {
        src = &d;
        break;
      }
    }
    if (!src || !src->vector(q.field_name)) return {};
    if (auto* sp = std::get_if<model::Sparse>(src->vector(q.field_name))) {
      sparse_copy = *sp;
      sparse = &*sparse_copy;
    } else {
      dense = src->decode_dense_f32(q.field_name);
    }
  } else {
    // A query with no vector, sparse vector or id returns nothing.
    return {};
  }

  // The allow-set.
  std::optional<model::StringSet> allow;
  // The allow-set exists only when every key of the exact-match filter has an inverted index. It
  // is the intersection of each key's lookup_eq ids; e.g. {cat:1, tag:"b"} keeps ids with both. If
  // any key is unindexed, there is no allow-set and every id is admitted.
  if (q.filter && !q.filter->empty()) {
    bool all_indexed = true;
    for (const auto& [k, v] : *q.filter) all_indexed &= c.inverted_indexes().contains(k);
    if (all_indexed) {
      for (const auto& [k, v] : *q.filter) {
        model::StringSet s;
        for (uint32_t number : c.inverted_indexes().find(k)->second.lookup_eq(v)) {
          // Index entries hold store numbers, which position_of maps back to document positions
          // for their ids.
          s.insert(docs[*c.store().position_of(number)].id);
        }
        if (!allow) {
          allow = s;
        } else {
          model::StringSet both;
          for (const auto& id : *allow) {
            if (s.contains(id)) both.insert(id);
          }
          allow = both;
        }
      }
    }
  }
  auto admits = [&](const std::string& id) { return !allow || allow->contains(id); };
  // Under a filter, the documents the walk and probe roads admit: by the
  // allow-set's ids when the exact-match map through its indexes is the
  // whole filter, else the documents that pass the whole filter (among the
  // allow-set's ids, when there is one).
  const bool filtered = (q.filter && !q.filter->empty()) || q.filter_expr.has_value();
  const bool whole_filter = filtered && !(allow && !q.filter_expr);
  auto admitted_doc = [&](const Doc& d) {
    if (!filtered) return true;
    if (!admits(d.id)) return false;
    return !whole_filter || query::scan::matches_filter(d, q.filter, fs);
  };
  auto all_admitted = [&] {
    std::vector<const Doc*> out;
    for (const auto& d : docs) {
      if (admitted_doc(d)) out.push_back(&d);
    }
    return out;
  };

  // A document whose vector changed (or came) after the column's stored
  // index was built: that index holds it with an old vector or not at all.
  auto changed = [&](const Doc& d) {
    // The document's position comes from its pointer's offset in the list. Only documents with a
    // decodable dense vector count as changed.
    const uint64_t pos = static_cast<uint64_t>(&d - docs.data());
    return c.store().vector_stamp(pos) > c.store().index_built_at(q.field_name) &&
           d.decode_dense_f32(q.field_name).has_value();
  };
  // Whether the query's own parameters give `key` (else the index does).
  auto from_query = [&](const char* key) {
    return q.param && q.param->is_object() && q.param->contains(key);
  };

  std::vector<const Doc*> candidates;
  bool answered = false;
  // The road scores every admitted document instead of walking or probing.
  bool exact = false;
  // The walk and probe roads serve only dense queries without is_linear; sparse queries go to the
  // linear window.
  if (dense && !plan.is_linear) {
    // Maps of this query: id -> decoded vector (the later document wins),
    // id -> document (the later wins).
    model::StringMap<Dense> idmap;
    model::StringMap<const Doc*> by_id;
    for (const auto& d : docs) {
      by_id[d.id] = &d;
      if (auto v = d.decode_dense_f32(q.field_name)) idmap[d.id] = *v;
    }
    // An id is admitted when its last document is.
    auto admitted_id = [&](const std::string& id) {
      if (!filtered) return true;
      auto it = by_id.find(id);
      return it != by_id.end() && admitted_doc(*it->second);
    };
    uint64_t admitted_count = 0;
    // Counts documents, not ids, so each repeat of an id counts.
    if (filtered) admitted_count = all_admitted().size();
    const JsonValue* graph = get(merged, "graph");
    // The graph road needs a graph type and an object "adj" in the merged parameters.
    if (graph_type(merged) && graph && graph->is_object() && graph->contains("adj") &&
        graph->at("adj").is_object()) {
      const JsonValue& adj = graph->at("adj");
      uint64_t ef = plan.window;
      // The first key present, in this order, sets ef; a value that is not a non-negative integer
      // falls back to the window.
      for (const char* key : {"ef", "ef_construction", "search_list_size", "list_size"}) {
        if (const JsonValue* v = get(merged, key)) {
          ef = non_negative_integer(*v).value_or(plan.window);
          break;
        }
      }
      std::vector<std::string> seeds;
      // Seeds come from entry_ids that have a decoded vector, then from entry_id, then from the
      // first document with a decodable vector.
      if (!idmap.empty() && graph->contains("entry_ids") && graph->at("entry_ids").is_array() &&
          !graph->at("entry_ids").empty()) {
        for (const auto& e : graph->at("entry_ids")) {
          if (e.is_string() && idmap.contains(e.get<std::string>())) seeds.push_back(e);
        }
      }
      if (seeds.empty() && graph->contains("entry_id") && graph->at("entry_id").is_string() &&
          idmap.contains(graph->at("entry_id").get<std::string>())) {
        seeds.push_back(graph->at("entry_id"));
      }
      if (seeds.empty()) {
        for (const auto& d : docs) {
          if (d.decode_dense_f32(q.field_name)) {
            seeds.push_back(d.id);
            break;
          }
        }
      }
      if (!seeds.empty()) {
        answered = true;
        const uint64_t e = std::max<uint64_t>(ef, 1);
        // visit_max is the larger of 8·ef (saturating) and 4 per seed. For example, ef 10 with 2
        // seeds gives 80; with N = 100 and 50 admitted documents, 50·50 = 2500 ≤ 80·100, so exact
        // scoring is chosen.
        const uint64_t visit_max =
            std::max<uint64_t>(e > UINT64_MAX / 8 ? UINT64_MAX : 8 * e, 4 * seeds.size());
        // Scoring the admitted documents costs no more than a walk that
        // scores about visit_max x N / admitted documents.
        exact = filtered && static_cast<long double>(admitted_count) * admitted_count <=
                                static_cast<long double>(visit_max) * N;
      }
      if (!seeds.empty() && !exact) {
        const uint64_t e = std::max<uint64_t>(ef, 1);
        // pops_max is the larger of 4·ef (saturating) and the seed count.
        const uint64_t pops_max =
            std::max<uint64_t>(e > UINT64_MAX / 4 ? UINT64_MAX : 4 * e, seeds.size());
        const uint64_t visit_max =
            std::max<uint64_t>(e > UINT64_MAX / 8 ? UINT64_MAX : 8 * e, 4 * seeds.size());
        // The walk passes through refused ids (visits and expands them);
        // only admitted ids count toward its limits.
        std::vector<std::string> visited;
        model::StringSet seen;
        uint64_t admitted_visits = 0;
        std::vector<std::pair<std::string, double>> heap;
        auto sc = [&](const std::string& id) { return ref_score(*dense, idmap.at(id), metric); };
        for (const auto& s : seeds) {
          // A repeated seed is visited once.
          if (!seen.insert(s).second) continue;
          visited.push_back(s);
          if (admitted_id(s)) ++admitted_visits;
          if (idmap.contains(s)) heap.push_back({s, sc(s)});
        }
        // Pops the highest score (NaN lowest), ties to the larger id.
        auto pop = [&] {
          size_t best = 0;
          for (size_t i = 1; i < heap.size(); ++i) {
            const auto& a = heap[i];
            const auto& b = heap[best];
            const bool an = std::isnan(a.second), bn = std::isnan(b.second);
            bool better;
            if (an != bn) {
              better = bn;
            } else if (!an && a.second != b.second) {
              better = a.second > b.second;
            } else {
              better = a.first > b.first;
            }
            if (better) best = i;
          }
          auto out = heap[best];
          heap.erase(heap.begin() + best);
          return out;
        };
        uint64_t pops = 0;
        bool full = false;
        // The walk stops when the heap empties, when admitted visits reach visit_max, or when pops
        // reach pops_max at the end of a step.
        while (!heap.empty() && admitted_visits < visit_max && !full) {
          const auto [id, s] = pop();
          if (admitted_id(id)) ++pops;
          if (adj.contains(id) && adj.at(id).is_array()) {
            for (const auto& nb : adj.at(id)) {
              if (!nb.is_string()) continue;
              const std::string n = nb;
              // Neighbours already seen, or without a decoded vector, are neither visited nor
              // scored; non-string entries are skipped just above.
              if (seen.contains(n) || !idmap.contains(n)) continue;
              seen.insert(n);
              visited.push_back(n);
              heap.push_back({n, sc(n)});
              // The cap can stop the expansion in the middle of a neighbour list.
              if (admitted_id(n) && ++admitted_visits >= visit_max) {
                full = true;
                break;
              }
            }
          }
          if (pops >= pops_max) break;
        }
        // The stored graph does not hold documents changed since its build.
        const bool stored = !from_query("graph");
        auto held = [&](const Doc& d) { return adj.contains(d.id) && !(stored && changed(d)); };
        std::vector<Pair> pairs;
        for (const auto& id : visited) {
          if (!admitted_id(id) || !idmap.contains(id) || !by_id.contains(id)) continue;
          if (!held(*by_id.at(id))) continue;  // added below, with the others the graph lacks
          pairs.push_back({sc(id), by_id.at(id)});
        }
        sort_desc(pairs, [](const Pair& p) { return p.score; });
        // Only the best max(window, 1) visited documents are kept; documents added below bypass
        // this cut.
        for (size_t i = 0; i < pairs.size() && i < std::max<uint64_t>(plan.window, 1); ++i) {
          candidates.push_back(pairs[i].doc);
        }
        // Documents the graph does not hold.
        for (const auto& d : docs) {
          // Documents missing from the graph, or changed after a stored build, join as long as
          // they are admitted and have a vector.
          if ((!adj.contains(d.id) || (stored && changed(d))) && d.decode_dense_f32(q.field_name) &&
              admitted_doc(d)) {
            candidates.push_back(&d);
          }
        }
      }
    }
    const JsonValue* type = get(merged, "type");
    // IVF is the string "ivf" or the code 2.
    const bool ivf_type = type && ((type->is_string() && type->get<std::string>() == "ivf") ||
                                   non_negative_integer(*type) == 2u);
    uint64_t n_list = 0, nprobe = 0;
    if (const JsonValue* v = get(merged, "n_list")) n_list = non_negative_integer(*v).value_or(0);
    if (const JsonValue* v = get(merged, "nprobe")) nprobe = non_negative_integer(*v).value_or(0);
    // Probing is tried only when the graph road did not answer and there are at least 2 lists.
    if (!answered && ivf_type && n_list >= 2) {
      // The default nprobe is ceil(sqrt(n_list)); e.g. n_list 4 gives 2, and n_list 3 gives 2.
      if (nprobe == 0) nprobe = static_cast<uint64_t>(std::ceil(std::sqrt(double(n_list))));
      const uint64_t cap = std::max<uint64_t>(plan.window, 1);
      // Ranks centroids by ascending squared L2 to the query, with NaN last and ties kept in index
      // order, and returns at most `limit` of them.
      auto probes = [&](const std::vector<Dense>& cents, uint64_t limit) {
        std::vector<std::pair<float, size_t>> p;
        for (size_t i = 0; i < cents.size(); ++i) {
          p.push_back({simd::l2sq_scalar(cents[i], *dense), i});
        }
        std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) {
          if (std::isnan(a.first) != std::isnan(b.first)) return std::isnan(b.first);
          return a.first < b.first;
        });
        if (p.size() > limit) p.resize(limit);
        return p;
      };
      // parse
      std::optional<std::vector<Dense>> cents;
      // An empty array, any non-array row or any non-number element leaves no centroids at all.
      if (const JsonValue* cj = get(merged, "coarse_centroids");
          cj && cj->is_array() && !cj->empty()) {
        cents.emplace();
        for (const auto& row : *cj) {
          if (!row.is_array()) {
            cents.reset();
            break;
          }
          Dense d;
          bool ok = true;
          for (const auto& x : row) {
            if (!x.is_number())
              ok = false;
            else
              d.push_back(static_cast<float>(x.get<double>()));
          }
          if (!ok) {
            cents.reset();
            break;
          }
          cents->push_back(d);
        }
      }
      std::optional<std::vector<std::vector<std::string>>> posts;
      // Any non-string id discards every list; an empty array gives zero lists, which still counts
      // as present.
      if (const JsonValue* pj = get(merged, "postings"); pj && pj->is_array()) {
        posts.emplace();
        for (const auto& row : *pj) {
          if (!row.is_array()) {
            posts.reset();
            break;
          }
          std::vector<std::string> ids;
          bool ok = true;
          for (const auto& x : row) {
            if (!x.is_string())
              ok = false;
            else
              ids.push_back(x);
          }
          if (!ok) {
            posts.reset();
            break;
          }
          posts->push_back(ids);
        }
      }
      if (cents && posts) {
        std::vector<Dense> usable;
        std::vector<size_t> where;
        // Usable centroids are the first n_list whose length equals the query's, and `where` maps
        // each back to its list index. In variant 2 an 8-element query uses the first four
        // centroids; a 5-element query uses only the fifth, whose index 4 has no list.
        for (size_t i = 0; i < cents->size() && usable.size() < n_list; ++i) {
          if ((*cents)[i].size() == dense->size()) {
            usable.push_back((*cents)[i]);
            where.push_back(i);
          }
        }
        if (!usable.empty()) {
          answered = true;
          // Lists from the query's own parameters are taken as current; stored lists exclude
          // documents changed since their build.
          const bool stored = !from_query("coarse_centroids") && !from_query("postings");
          // A listed id that names a document the lists hold as it is now.
          auto listed = [&](const std::string& id) {
            return by_id.contains(id) && !(stored && changed(*by_id.at(id)));
          };
          const auto order = probes(usable, usable.size());
          const uint64_t read = std::min<uint64_t>(usable.size(), nprobe);
          // How many documents the first `read` lists give, at most the window.
          uint64_t unfiltered = 0;
          // Duplicate entries are counted each time, and a centroid with no list contributes
          // nothing.
          for (uint64_t k = 0; k < read && unfiltered < cap; ++k) {
            if (where[order[k].second] >= posts->size()) continue;
            for (const auto& id : (*posts)[where[order[k].second]]) {
              if (listed(id) && ++unfiltered >= cap) break;
            }
          }
          // If the filter admits no more documents than the unfiltered read would give, every
          // admitted document is scored instead.
          if (filtered && admitted_count <= unfiltered) {
            exact = true;
          } else {
            // Without a filter: the first `read` lists, up to the window.
            // With one: admitted documents of the lists in order, until as
            // many as without it.
            const uint64_t want = filtered ? unfiltered : cap;
            // With a filter, every list is read in probe order, until the filtered count matches
            // the unfiltered one.
            const uint64_t lists = filtered ? order.size() : read;
            uint64_t got = 0;
            for (uint64_t k = 0; k < lists && got < want; ++k) {
              if (where[order[k].second] >= posts->size()) continue;
              for (const auto& id : (*posts)[where[order[k].second]]) {
                if (!listed(id) || !admitted_id(id)) continue;
                candidates.push_back(by_id.at(id));
                if (++got >= want) break;
              }
            }
            model::StringSet held;
            // Ids from all lists count as held, including lists of unusable centroids.
            for (const auto& l : *posts) held.insert(l.begin(), l.end());
            for (const auto& d : docs) {
              if ((!held.contains(d.id) || (stored && changed(d))) &&
                  d.decode_dense_f32(q.field_name) && admitted_doc(d)) {
                candidates.push_back(&d);
              }
            }
          }
        }
      } else if (filtered) {
        // Clustering on the fly costs more than scoring the admitted documents.
        answered = true;
        exact = true;
      } else {
        // IVF without usable stored lists and without a filter builds clusters from the documents
        // at and after plan.skip.
        answered = true;
        std::vector<const Doc*> members;
        std::vector<Dense> vecs;
        for (uint64_t p = std::min(plan.skip, N); p < N; ++p) {
          if (!idmap.contains(docs[p].id)) continue;
          members.push_back(&docs[p]);
          // Each member takes its id's latest vector, so every document of a repeated id shares
          // one vector.
          vecs.push_back(idmap.at(docs[p].id));
        }
        if (!members.empty()) {
          // Farthest-point seeding starts from member 0 and adds the member whose nearest seed is
          // farthest, with ties to the earlier member. NaN distances are ignored, so a member with
          // only NaN distances keeps infinity and is chosen.
          const uint64_t k = std::min<uint64_t>(members.size(), n_list);
          std::vector<size_t> seeds = {0};
          while (seeds.size() < k) {
            size_t best = SIZE_MAX;
            float bd = 0;
            for (size_t j = 0; j < vecs.size(); ++j) {
              if (std::find(seeds.begin(), seeds.end(), j) != seeds.end()) continue;
              float dj = INFINITY;
              for (size_t s : seeds) {
                const float d = simd::l2sq_scalar(vecs[j], vecs[s]);
                if (!std::isnan(d) && d < dj) dj = d;
              }
              if (best == SIZE_MAX || dj > bd) {
                best = j;
                bd = dj;
              }
            }
            seeds.push_back(best);
          }
          std::vector<Dense> cen;
          for (size_t s : seeds) cen.push_back(vecs[s]);
          std::vector<std::vector<size_t>> asg(cen.size());
          // Each member goes to its nearest seed, with ties to the lower index; a NaN distance
          // never beats centroid 0.
          for (size_t m = 0; m < vecs.size(); ++m) {
            size_t b = 0;
            float bd = simd::l2sq_scalar(vecs[m], cen[0]);
            for (size_t ci = 1; ci < cen.size(); ++ci) {
              const float d = simd::l2sq_scalar(vecs[m], cen[ci]);
              if (d < bd) {
                b = ci;
                bd = d;
              }
            }
            asg[b].push_back(m);
          }
          // One mean update; an empty cluster keeps its seed vector.
          for (size_t ci = 0; ci < cen.size(); ++ci) {
            if (asg[ci].empty()) continue;
            Dense sum(cen[ci].size(), 0.0f);
            for (size_t m : asg[ci]) {
              for (size_t i = 0; i < sum.size() && i < vecs[m].size(); ++i) sum[i] += vecs[m][i];
            }
            for (float& x : sum) x /= static_cast<float>(asg[ci].size());
            cen[ci] = sum;
          }
          bool done = false;
          // Members of the min(k, nprobe) nearest clusters are taken in order, stopping once the
          // window is full.
          for (const auto& [d, ci] : probes(cen, std::min<uint64_t>(k, nprobe))) {
            for (size_t m : asg[ci]) {
              if (done) break;
              candidates.push_back(members[m]);
              if (candidates.size() >= cap) done = true;
            }
          }
        }
      }
    }
    if (exact) {
      candidates = all_admitted();
    } else if (answered && filtered) {
      // A walk or probe that found fewer than topk admitted documents:
      // every admitted document, scored exactly.
      uint64_t found = 0;
      // Counts candidates that pass the full filter and have a vector; repeated candidates count
      // each time.
      for (const Doc* d : candidates) {
        if (query::scan::matches_filter(*d, q.filter, fs) && d->decode_dense_f32(q.field_name)) {
          ++found;
        }
      }
      if (found < topk) candidates = all_admitted();
    }
  }
  // With no road answering, the window starting at plan.skip is used; it is cut to plan.window
  // only for an explicit linear window. Only the allow-set applies at this step.
  if (!answered) {
    const bool explicit_window = plan.is_linear || plan.is_using_refiner || plan.prefetch;
    const uint64_t window = explicit_window ? plan.window : N;
    for (uint64_t p = plan.skip; p < N && p - plan.skip < window; ++p) {
      if (admits(docs[p].id)) candidates.push_back(&docs[p]);
    }
  }

  std::vector<Pair> pairs;
  for (const Doc* d : candidates) {
    // Every candidate is checked against the full filter, whichever road produced it.
    if (!query::scan::matches_filter(*d, q.filter, fs)) continue;
    if (dense) {
      const auto v = d->decode_dense_f32(q.field_name);
      if (!v) continue;
      const double s = ref_score(*dense, *v, metric);
      if (plan.radius) {
        if (std::isnan(s)) continue;
        // For metric 1 the score is a negated distance, so -s must be at most the radius; e.g. s =
        // -2.25 with radius 3 is kept. Other metrics need s at least the radius.
        if (metric == 1 ? !(-s <= *plan.radius) : !(s >= *plan.radius)) continue;
      }
      pairs.push_back({s, d});
    } else {
      const model::StoredVector* v = d->vector(q.field_name);
      const auto* sp = v ? std::get_if<model::Sparse>(v) : nullptr;
      if (!sp) continue;
      // The sparse score is the dot product over shared keys. Unlike full text, a score of 0 is
      // kept.
      double s = 0.0;
      for (const auto& [k, w] : *sparse) {
        auto it = sp->find(k);
        if (it != sp->end()) s += w * it->second;
      }
      if (plan.radius && (std::isnan(s) || !(s >= *plan.radius))) continue;
      pairs.push_back({s, d});
    }
  }
  return finish(pairs, topk);
}

}  // namespace tarn_core::engine::query::reference
