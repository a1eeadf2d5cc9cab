/*
 * Builds random inputs for checking the query pipeline against the reference: random_world fills a
 * collection from random_doc documents whose ids come from a pool smaller than the document count,
 * so ids repeat. It then attaches a vector index parameter chosen by `variant` and builds inverted
 * and full-text indexes. random_query draws one query against a world's pool, and random_write
 * changes the collection between queries. Every choice reads the same `Rng`, so the order of calls
 * decides which numbers each draw consumes. describe_results and same_results print and compare
 * the outputs.
 */
#pragma once
// Random collections, queries and writes for comparing the pipeline with
// the literal reference (reference_query.h): repeated ids, every stored
// vector form, odd lengths, numbers of every JSON kind in filtered fields,
// stored graphs, IVF lists (some stale, some missing) and full-text fields.
// `Rng` is any generator whose call gives an unsigned number, such as
// std::mt19937, or a fuzz target's reader of its input bytes.

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "codec/encoding.h"
#include "engine/collection.h"
#include "model/query.h"
#include "service/ann_metadata.h"
#include "types.h"

namespace tarn_core::engine::query::testing {

using model::JsonValue;

// Query results as "id=score ..." for failure messages.
inline std::string describe_results(const std::vector<model::Doc>& docs) {
  std::string s;
  // A document without a score prints as std::to_string of the fallback, "-999.000000".
  for (const auto& d : docs) s += d.id + "=" + std::to_string(d.score.value_or(-999)) + " ";
  return s;
}

// The same ids in the same order with the same scores (bit for bit; NaN
// matches NaN), fields and vectors.
inline bool same_results(const std::vector<model::Doc>& a, const std::vector<model::Doc>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // A missing score on either side is a mismatch, even when both sides lack one.
    if (a[i].id != b[i].id || !a[i].score || !b[i].score) return false;
    const double x = *a[i].score, y = *b[i].score;
    // NaN is checked apart because NaN never compares equal and its bit patterns may differ; any
    // two NaNs pass.
    if (std::isnan(x) != std::isnan(y)) return false;
    // Bit comparison also tells 0.0 from -0.0, which == would treat as equal.
    if (!std::isnan(x) && std::bit_cast<uint64_t>(x) != std::bit_cast<uint64_t>(y)) return false;
    if (!(a[i].fields == b[i].fields) || !(a[i].vectors == b[i].vectors)) return false;
  }
  return true;
}

template <class Rng>
float grid(Rng& rng) {
  // Few distinct values, so equal scores (ties) are common.
  return static_cast<float>(static_cast<int>(rng() % 9) - 4) * 0.5f;
}

template <class Rng>
std::vector<float> random_vec(Rng& rng, size_t dim) {
  std::vector<float> v(dim);
  for (auto& x : v) x = grid(rng);
  return v;
}

template <class Rng>
std::string pool_id(Rng& rng, size_t pool) {
  // Ids run "d0" to "d{pool-1}"; the max with 1 keeps a zero pool from dividing by zero and yields
  // "d0".
  return "d" + std::to_string(rng() % std::max<size_t>(pool, 1));
}

inline const char* const WORDS[] = {"red", "fruit", "apple", "pie", "green", "tea"};

template <class Rng>
std::string random_text(Rng& rng) {
  std::string t;
  // Zero to five words; zero gives the empty string.
  const size_t n = rng() % 6;
  for (size_t i = 0; i < n; ++i) {
    // One separator in four is ", ", the rest single spaces.
    if (i) t += rng() % 4 ? " " : ", ";
    t += WORDS[rng() % 6];
  }
  return t;
}

template <class Rng>
JsonValue random_graph(Rng& rng, size_t pool, bool with_entry_ids) {
  JsonValue adj = JsonValue::object();
  // Nodes run to d{pool+1}, so the graph names ids no document can have, since random_doc draws
  // below `pool`.
  for (size_t i = 0; i < pool + 2; ++i) {
    // About three nodes in ten get no adjacency entry.
    if (rng() % 10 < 3) continue;
    JsonValue list = JsonValue::array();
    const size_t deg = rng() % 7;
    for (size_t k = 0; k < deg; ++k) {
      // About one neighbour in fifteen is the number 123, not an id string.
      if (rng() % 15 == 0) {
        list.push_back(123);
      } else {
        list.push_back(pool_id(rng, pool + 2));
      }
    }
    adj["d" + std::to_string(i)] = list;
  }
  JsonValue g = {{"adj", adj}};
  // Entry ids are drawn from pool+3 ids, so they may name ids that are absent from both the graph
  // and the documents.
  if (with_entry_ids) g["entry_ids"] = {pool_id(rng, pool + 3), pool_id(rng, pool + 3)};
  // A single entry_id is added half the time, alongside or instead of entry_ids.
  if (rng() % 2) g["entry_id"] = pool_id(rng, pool + 3);
  return g;
}

// `pool` is the id range the world's documents were drawn from, kept so queries and writes draw
// ids from the same range.
struct RandomWorld {
  std::unique_ptr<Collection> c;
  size_t pool = 0;
};

// A document with an id from the pool, a vector "v" in one of the stored
// forms (or none), and fields "cat", "tag" and "text".
template <class Rng>
model::Doc random_doc(Rng& rng, size_t pool) {
  model::Doc d;
  d.id = pool_id(rng, pool);
  // Of 20 forms: 0-12 a dense 8-element vector, 13 a 5-element dense vector (not the column's 8),
  // 14 int8, 15 fp16, 16 int4 with 8 elements, 17 sparse, and 18-19 no vector.
  const int form = static_cast<int>(rng() % 20);
  // Drawn before the branch, so every form consumes these eight draws.
  const auto v = random_vec(rng, 8);
  if (form < 13) {
    d.vectors["v"] = model::Dense(v.begin(), v.end());
  } else if (form == 13) {
    const auto odd = random_vec(rng, 5);
    d.vectors["v"] = model::Dense(odd.begin(), odd.end());
  } else if (form == 14) {
    auto q = codec::quantize_i8(v);
    d.vectors["v"] = model::DenseInt8{q.codes, q.scale};
  } else if (form == 15) {
    d.vectors["v"] = model::DenseFp16{codec::encode_fp16(v)};
  } else if (form == 16) {
    auto q = codec::quantize_i4(v);
    d.vectors["v"] = model::DenseInt4{q.nibbles, q.scale, 8};
  } else if (form == 17) {
    model::Sparse sp;
    // Three draws over keys 'a'..'e'; a repeated key overwrites, leaving one to three entries.
    for (int k = 0; k < 3; ++k) sp[std::string(1, char('a' + rng() % 5))] = grid(rng);
    d.vectors["v"] = sp;
  }
  // Cases 0-2 store the number 1 as int64, uint64 and double; 3 stores 2, 4 stores null and 5
  // leaves "cat" absent.
  const int cat = static_cast<int>(rng() % 6);
  if (cat == 0) d.fields["cat"] = JsonValue(int64_t{1});
  if (cat == 1) d.fields["cat"] = JsonValue(uint64_t{1});
  if (cat == 2) d.fields["cat"] = JsonValue(1.0);
  if (cat == 3) d.fields["cat"] = JsonValue(int64_t{2});
  if (cat == 4) d.fields["cat"] = nullptr;
  d.fields["tag"] = std::string(1, char('a' + rng() % 3));
  // "text" is absent about one time in eight.
  if (rng() % 8) d.fields["text"] = random_text(rng);
  return d;
}

template <class Rng>
RandomWorld random_world(Rng& rng, int variant, size_t max_docs = 120) {
  RandomWorld w;
  // n is below max_docs, and the pool is four fifths of it with a minimum of 1. For example, n =
  // 100 gives 100 documents over 80 ids, and n = 0 gives an empty collection with pool 1.
  const size_t n = rng() % max_docs;
  w.pool = std::max<size_t>(1, n * 4 / 5);
  std::vector<model::Doc> docs;
  for (size_t i = 0; i < n; ++i) docs.push_back(random_doc(rng, w.pool));
  std::optional<JsonValue> vparam;
  // Variant 1 stores a graph with entry_ids under type code 1. Variant 2 stores IVF lists under
  // code 2. Variant 3 names IVF with no centroids or lists. Variant 4 stores a vamana graph
  // without entry_ids. Any other variant stores no parameter.
  if (variant == 1) {
    vparam =
        JsonValue{{"type", 1}, {"ef_construction", 20}, {"graph", random_graph(rng, w.pool, true)}};
  } else if (variant == 2) {
    JsonValue cents = JsonValue::array();
    for (int k = 0; k < 4; ++k) cents.push_back(random_vec(rng, 8));
    // A fifth centroid of length 5 beside four of length 8, while n_list is 4.
    cents.push_back(random_vec(rng, 5));
    JsonValue posts = JsonValue::array();
    for (int k = 0; k < 4; ++k) {
      JsonValue list = JsonValue::array();
      // Each list holds 0 to 11 ids from pool+2, so some ids name no document.
      for (size_t j = rng() % 12; j > 0; --j) list.push_back(pool_id(rng, w.pool + 2));
      posts.push_back(list);
    }
    vparam =
        JsonValue{{"type", 2}, {"n_list", 4}, {"coarse_centroids", cents}, {"postings", posts}};
  } else if (variant == 3) {
    vparam = JsonValue{{"type", "ivf"}, {"n_list", 3}};
  } else if (variant == 4) {
    vparam = JsonValue{{"type", "vamana"}, {"graph", random_graph(rng, w.pool, false)}};
  }
  model::CollectionSchema schema;
  schema.name = "c";
  schema.fields = {{"cat", DataType::Int64, true, std::nullopt},
                   {"tag", DataType::String, true, std::nullopt},
                   {"text", DataType::String, true, std::nullopt}};
  schema.vectors = {{"v", DataType::VectorFp32, 8, vparam}};
  // Starts with empty index maps; the indexes are built below.
  w.c = std::make_unique<Collection>(schema, std::move(docs), InvertedIndexMap{}, FtsIndexMap{});
  // "tag" is always indexed, and "cat" only for even variants. Full text is indexed on all
  // variants except 3, with the whitespace tokenizer for variant 4 and "standard" otherwise.
  w.c->build_inverted_index("tag", false);
  if (variant % 2 == 0) w.c->build_inverted_index("cat", false);
  if (variant != 3) w.c->build_fts_index("text", variant == 4 ? "whitespace" : "standard");
  return w;
}

template <class Rng>
model::Query random_query(Rng& rng, const RandomWorld& w) {
  model::Query q;
  q.field_name = "v";
  // Of 40 kinds: 0-29 an 8-element vector, 30 a 5-element vector, 31 an empty vector, 32 a vector
  // with one NaN, 33-35 a query by id, 36-37 a sparse vector, and 38-39 a full-text query.
  const int kind = static_cast<int>(rng() % 40);
  if (kind < 30) {
    q.vector.emplace();
    for (float x : random_vec(rng, 8)) q.vector->push_back(x);
  } else if (kind == 30) {
    q.vector.emplace();
    for (float x : random_vec(rng, 5)) q.vector->push_back(x);
  } else if (kind == 31) {
    q.vector.emplace();
  } else if (kind == 32) {
    q.vector = model::Dense(8, 0.5f);
    (*q.vector)[rng() % 8] = std::nan("");
  } else if (kind < 36) {
    // The pool+1 range lets the id name no document.
    q.id = pool_id(rng, w.pool + 1);
  } else if (kind < 38) {
    q.sparse_vector.emplace();
    for (int k = 0; k < 3; ++k)
      (*q.sparse_vector)[std::string(1, char('a' + rng() % 5))] = grid(rng);
  } else {
    q.field_name = "text";
    q.fts.emplace();
    const char* const QS[] = {"red apple",      "+red -pie",         "\"red fruit\" tea",
                              "+\"apple pie\"", "-green tea fruit",  "+tea +red",
                              "\"apple pie\"",  "tea -\"red fruit\""};
    // Two times in three a fixed query string; otherwise a random match string, half the time with
    // the "and" operator.
    if (rng() % 3) {
      q.fts->query_string = QS[rng() % std::size(QS)];
    } else {
      q.fts->match_string = random_text(rng);
      // The param switch below can replace this parameter.
      if (rng() % 2) q.param = JsonValue{{"operator", "and"}};
    }
  }
  // Cases 0-5 set query parameters; four draws in ten leave q.param as it is.
  switch (rng() % 10) {
    case 0:
      q.param = JsonValue{{"type", "hnsw"}, {"ef", static_cast<int>(rng() % 30)}};
      break;
    case 1:
      q.param = JsonValue{{"is_linear", true}, {"prefetch_offset", static_cast<int>(rng() % 5)}};
      break;
    case 2:
      // grid times 3 gives radii from -6 to 6 in steps of 1.5.
      q.param = JsonValue{{"radius", grid(rng) * 3}};
      break;
    case 3:
      q.param = JsonValue{{"prefetch_lines", 1}};
      break;
    case 4:
      q.param = JsonValue{{"type", "ivf"}, {"n_list", 3}, {"nprobe", 1}};
      break;
    case 5:
      q.param = JsonValue{{"is_using_refiner", true}, {"ef", 2}};
      break;
    default:
      break;
  }
  // The exact-match filters give the number 1 as int64, uint64 and double, matching the three
  // stored kinds of "cat"; four draws in eight set no filter.
  switch (rng() % 8) {
    case 0:
      q.filter.emplace();
      (*q.filter)["tag"] = "a";
      break;
    case 1:
      q.filter.emplace();
      (*q.filter)["cat"] = int64_t{1};
      break;
    case 2:
      q.filter.emplace();
      (*q.filter)["cat"] = uint64_t{1};
      (*q.filter)["tag"] = "b";
      break;
    case 3:
      q.filter.emplace();
      (*q.filter)["cat"] = 1.0;
      break;
    default:
      break;
  }
  // A valid expression, an empty one and an unbalanced one; seven draws in ten set none.
  switch (rng() % 10) {
    case 0:
      q.filter_expr = model::FilterText{"tag = 'b'"};
      break;
    case 1:
      q.filter_expr = model::FilterText{""};
      break;
    case 2:
      q.filter_expr = model::FilterText{"(("};
      break;
    default:
      break;
  }
  return q;
}

// Every kind of change a query cache must notice, applied at random between
// queries through the collection's own facade.
template <class Rng>
void random_write(Rng& rng, Collection& c, size_t pool) {
  auto some_docs = [&] {
    std::vector<model::Doc> docs;
    // Each insert or upsert carries one to three documents.
    for (size_t n = 1 + rng() % 3; n > 0; --n) docs.push_back(random_doc(rng, pool));
    return docs;
  };
  switch (rng() % 12) {
    case 0:
      c.insert(some_docs());
      break;
    case 1:
      c.upsert(some_docs());
      break;
    case 2: {
      // A patch changes the filtered field or the vector of one document.
      model::Doc patch = random_doc(rng, pool);
      if (rng() % 2) patch.vectors = {};
      if (rng() % 2) patch.fields = {};
      c.update({std::move(patch)});
      break;
    }
    case 3: {
      std::vector<std::string> ids;
      // One to four ids, which may repeat or name no document.
      for (size_t n = 1 + rng() % 4; n > 0; --n) ids.push_back(pool_id(rng, pool));
      c.delete_docs(ids);
      break;
    }
    case 4:
      c.quantize_field_int8("v");
      break;
    case 5:
      c.quantize_field_fp16("v");
      break;
    case 6:
      c.build_inverted_index("cat", false);
      break;
    case 7:
      c.compact_keep_latest_by_id();
      break;
    case 8:
      c.sort_docs_by_id();
      break;
    case 9:
      (void)c.drop_index("v");
      break;
    case 10:
      // The segmenter keeps the comma of ", " as a token of its own.
      c.build_fts_index("text", rng() % 2 ? "standard" : "jieba");
      break;
    default: {
      // An index of the builders over the current vectors, stored as the
      // service stores it (a failed build, on a column without vectors,
      // stores nothing). Metric 0 is refused.
      constexpr IndexType KINDS[] = {IndexType::HNSW, IndexType::VAMANA, IndexType::IVF};
      JsonValue param = {{"type", index_type_code(KINDS[rng() % 3])},
                         {"m", 1 + rng() % 6},
                         {"max_degree", 1 + rng() % 6},
                         {"search_list_size", rng() % 20},
                         {"n_list", rng() % 6},
                         {"n_iters", rng() % 3},
                         {"metric_type", rng() % 5}};
      if (service::populate_ann_metadata(c, "v", param)) (void)c.store_index_param("v", param);
      break;
    }
  }
}

}  // namespace tarn_core::engine::query::testing
