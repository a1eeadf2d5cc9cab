/*
 * Checks how a Collection turns its schema, documents and query telemetry into the
 * model::CollectionStats value that stats() returns. Index kinds come from the "type" key of each
 * column's index metadata through stats::index_kind_from_meta. Graph and IVF figures are counted
 * from that same metadata. Telemetry is written through the pointer from telemetry() or through
 * record_diskann_query, and a later stats() call reads it back field by field.
 */
#include "engine/stats/collection_stats.h"

#include <gtest/gtest.h>

#include "engine/collection.h"
#include "model/stats.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine {
namespace {

using model::JsonValue;
using testing::make_doc;
using testing::vector_column;

// Both names and integer codes select a kind: "hnsw" or 1 gives hnsw, "ivf" or 2 gives ivf, and
// "vamana", "diskann", 5, 6, 12 and 13 give diskann. Names match case-sensitively, and a float
// 1.0, a bool, null, a missing key or non-object metadata all give an empty kind.
TEST(IndexKindTest, FromTypeKey) {
  struct Case {
    JsonValue param;
    std::string_view kind;
  };
  const Case cases[] = {
      {{{"type", "hnsw"}}, "hnsw"},
      {{{"type", "ivf"}}, "ivf"},
      {{{"type", "vamana"}}, "diskann"},
      {{{"type", "diskann"}}, "diskann"},
      {{{"type", "hnsw_rabitq"}}, ""},
      {{{"type", "HNSW"}}, ""},
      {{{"type", 1}}, "hnsw"},
      {{{"type", 1u}}, "hnsw"},
      {{{"type", 2}}, "ivf"},
      {{{"type", 5}}, "diskann"},
      {{{"type", 6}}, "diskann"},
      {{{"type", 12}}, "diskann"},
      {{{"type", 13}}, "diskann"},
      {{{"type", 3}}, ""},
      {{{"type", 4}}, ""},
      {{{"type", -1}}, ""},
      {{{"type", 1.0}}, ""},
      {{{"type", true}}, ""},
      {{{"type", nullptr}}, ""},
      {JsonValue::object(), ""},
      {JsonValue::array({1}), ""},
  };
  for (const auto& c : cases) {
    // The dumped metadata names the failing row, since the table rows have no labels.
    EXPECT_EQ(stats::index_kind_from_meta(c.param), c.kind) << c.param.dump();
  }
}

// An empty collection must equal a default-constructed stats value apart from its name, so every
// figure starts at its default.
TEST(CollectionStatsTest, NewCollectionReportsZeros) {
  Collection coll(model::CollectionSchema{"people", {}, {}});
  model::CollectionStats expected;
  expected.collection_name = "people";
  EXPECT_EQ(coll.stats(), expected);
}

TEST(CollectionStatsTest, CountsDocumentsAndReadOnly) {
  Collection coll(model::CollectionSchema{"c", {}, {}},
                  {make_doc("a"), make_doc("b"), make_doc("a")}, {}, {});
  // read_only is a plain public member, and stats() reports whatever it holds at the time of the
  // call.
  coll.read_only = true;
  const auto s = coll.stats();
  EXPECT_EQ(s.doc_count, 3u);  // a repeated id counts each time
  EXPECT_TRUE(s.read_only);
}

// Worked kind counts: h, h2 and h3 are hnsw, i and i2 are ivf, v is diskann, and r's type 4
// matches no kind. Graph figures come only from h, whose object adjacency has nodes a, b and c and
// edges 2 + 1 + 0, because c's non-list value adds no edges.
TEST(CollectionStatsTest, IndexFiguresFromVectorColumns) {
  const auto json = [](const char* text) { return JsonValue::parse(text); };
  const JsonValue hnsw = json(R"({"type": 1, "graph": {"adj": {"a": ["b", "c"], "b": ["a"],
                                                             "c": "not a list"}}})");
  const JsonValue ivf = json(R"({"type": "ivf", "coarse_centroids": [[0, 1], [1, 0], [2, 2]],
                                 "postings": [["a", "b"], ["c"], 7, []]})");
  // Its centroids are a number rather than an array, so it adds no centroids, yet its single
  // posting list is still counted.
  const JsonValue bad_ivf = json(R"({"type": 2, "coarse_centroids": 3, "postings": [["x"]]})");
  const JsonValue vamana = json(R"({"type": "vamana", "graph": {"adj": {"a": ["b"]}}})");
  const JsonValue bare_hnsw = json(R"({"type": 1})");
  // An adjacency given as an array rather than an object adds no nodes or edges, though the column
  // still counts as hnsw.
  const JsonValue flat_adj = json(R"({"type": "hnsw", "graph": {"adj": [["a"]]}})");
  // Code 4 has no kind, so this column adds to none of the per-kind counts.
  const JsonValue rabitq = json(R"({"type": 4})");
  model::CollectionSchema schema{
      "c",
      {testing::field_column("title", DataType::String, JsonValue{{"type", 10}, {"built", true}})},
      {vector_column("h", DataType::VectorFp32, 2, hnsw),
       vector_column("i", DataType::VectorFp32, 2, ivf),
       vector_column("i2", DataType::VectorFp32, 2, bad_ivf),
       vector_column("v", DataType::VectorFp32, 2, vamana),
       vector_column("h2", DataType::VectorFp32, 2, bare_hnsw),
       vector_column("h3", DataType::VectorFp32, 2, flat_adj),
       vector_column("r", DataType::VectorFp32, 2, rabitq),
       vector_column("plain", DataType::VectorFp32, 2),
       vector_column("not_object", DataType::VectorFp32, 2, JsonValue::array({1}))}};
  Collection coll(std::move(schema));
  const auto s = coll.stats();
  EXPECT_EQ(s.indexed_field_count, 7u);
  EXPECT_EQ(s.hnsw_index_count, 3u);
  EXPECT_EQ(s.ivf_index_count, 2u);
  EXPECT_EQ(s.diskann_index_count, 1u);
  EXPECT_EQ(s.hnsw_graph_node_count, 3u);  // the vamana graph is not counted
  EXPECT_EQ(s.hnsw_graph_edge_count, 3u);
  EXPECT_EQ(s.ivf_centroid_count, 3u);
  EXPECT_EQ(s.ivf_posting_count, 4u);  // 2 + 1 (7 skipped) + 1 from the second
}

TEST(CollectionStatsTest, TelemetryFieldsMapOneToOne) {
  Collection coll(model::CollectionSchema{"c", {}, {}});
  // telemetry() hands out the collection's own QueryTelemetry, so the writes below are what
  // stats() later reads.
  stats::QueryTelemetry& t = *coll.telemetry();
  // A distinct value per counter and window shows any field read from the
  // wrong source.
  t.query_count = 1;
  t.fts_query_count = 2;
  t.ann_hnsw_query_count = 3;
  t.ann_ivf_query_count = 4;
  t.ann_linear_query_count = 5;
  t.ann_queries_with_filter_count = 6;
  t.ann_queries_with_radius_count = 7;
  t.ann_queries_with_refiner_count = 8;
  t.ann_prefetch_query_count = 9;
  t.ann_candidates_scanned_total = 10;
  t.ann_candidates_scanned_max = 11;
  t.ann_diskann_query_count = 12;
  // Both values go into one window with capacity 128, far above the two or three values pushed, so
  // nothing is evicted.
  const auto push_pair = [](stats::RecentWindow& w, uint64_t a, uint64_t b) {
    stats::push_recent(w, a, 128);
    stats::push_recent(w, b, 128);
  };
  push_pair(t.recent_all, 100, 102);  // mean 101, max 102, size 2
  push_pair(t.recent_hnsw, 200, 202);
  push_pair(t.recent_ivf, 300, 302);
  push_pair(t.recent_linear, 400, 402);
  push_pair(t.recent_diskann, 500, 502);
  // A third diskann value makes that window differ from the others: its mean is (500 + 502 + 503)
  // / 3 = 501 after rounding down, and its max is 503.
  stats::push_recent(t.recent_diskann, 503, 128);

  const auto s = coll.stats();
  EXPECT_EQ(s.query_count, 1u);
  EXPECT_EQ(s.fts_query_count, 2u);
  EXPECT_EQ(s.ann_hnsw_query_count, 3u);
  EXPECT_EQ(s.ann_ivf_query_count, 4u);
  EXPECT_EQ(s.ann_linear_query_count, 5u);
  EXPECT_EQ(s.ann_queries_with_filter_count, 6u);
  EXPECT_EQ(s.ann_queries_with_radius_count, 7u);
  EXPECT_EQ(s.ann_queries_with_refiner_count, 8u);
  EXPECT_EQ(s.ann_prefetch_query_count, 9u);
  EXPECT_EQ(s.ann_candidates_scanned_total, 10u);
  EXPECT_EQ(s.ann_candidates_scanned_max, 11u);
  EXPECT_EQ(s.ann_diskann_query_count, 12u);
  // The window size is read from recent_all, which holds two values, not from the three-value
  // diskann window.
  EXPECT_EQ(s.ann_recent_window_size, 2u);
  EXPECT_EQ(s.ann_recent_candidates_avg, 101u);
  EXPECT_EQ(s.ann_recent_candidates_max, 102u);
  EXPECT_EQ(s.ann_hnsw_recent_candidates_avg, 201u);
  EXPECT_EQ(s.ann_hnsw_recent_candidates_max, 202u);
  EXPECT_EQ(s.ann_ivf_recent_candidates_avg, 301u);
  EXPECT_EQ(s.ann_ivf_recent_candidates_max, 302u);
  EXPECT_EQ(s.ann_linear_recent_candidates_avg, 401u);
  EXPECT_EQ(s.ann_linear_recent_candidates_max, 402u);
  EXPECT_EQ(s.ann_diskann_recent_candidates_avg, 501u);
  EXPECT_EQ(s.ann_diskann_recent_candidates_max, 503u);
  // Nothing in this test touches the WAL, so the summed WAL figures must be zero.
  EXPECT_EQ(s.wal_active_seq + s.wal_checkpoint_seq + s.wal_ops_since_checkpoint +
                s.wal_bytes_since_checkpoint,
            0u);
}

TEST(CollectionStatsTest, DiskannQueriesAreRecorded) {
  Collection coll(model::CollectionSchema{"c", {}, {}});
  // 199 queries of 10 candidates, then one of 40: the total is 199 * 10 + 40 = 2030, and each call
  // also counts as a general query.
  for (int i = 0; i < 199; ++i) coll.record_diskann_query(10);
  coll.record_diskann_query(40);
  const auto s = coll.stats();
  EXPECT_EQ(s.query_count, 200u);
  EXPECT_EQ(s.ann_diskann_query_count, 200u);
  EXPECT_EQ(s.ann_candidates_scanned_total, 2030u);
  EXPECT_EQ(s.ann_candidates_scanned_max, 40u);
  // The window caps at 128, so only the last 127 tens and the 40 remain, and both the overall and
  // the diskann means are 1310 / 128 = 10.
  EXPECT_EQ(s.ann_recent_window_size, 128u);
  EXPECT_EQ(s.ann_recent_candidates_avg, (127u * 10 + 40) / 128);
  EXPECT_EQ(s.ann_diskann_recent_candidates_avg, (127u * 10 + 40) / 128);
  EXPECT_EQ(s.ann_diskann_recent_candidates_max, 40u);
  // Nothing else moves.
  EXPECT_EQ(s.ann_hnsw_query_count + s.ann_linear_query_count + s.ann_ivf_query_count +
                s.fts_query_count + s.ann_queries_with_filter_count +
                s.ann_queries_with_radius_count + s.ann_prefetch_query_count +
                s.ann_hnsw_recent_candidates_max + s.ann_linear_recent_candidates_max,
            0u);
}

}  // namespace
}  // namespace tarn_core::engine
