// The parameter objects as the engine receives them: exact keys, values and
// number kinds (compact JSON text shows 0 and 0.0 apart), and the records
// that Query and the schema classes hand over.
#include "params/index_params.h"
#include "params/query_params.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <string>

#include "embedded.h"
#include "glue/converters.h"
#include "glue/py_ref.h"
#include "json/writer.h"
#include "options.h"
#include "pymodels/doc.h"
#include "pymodels/query.h"
#include "pymodels/schema.h"

namespace tarn_native::params {
namespace {

using glue::PyRef;
using tarn_core::model::JsonValue;
using testing::take_error;

using Parser = bool (*)(PyObject*, std::optional<JsonValue>&);

// The Python repr of the text made of `lines` joined by newlines.
std::string repr_text(std::initializer_list<const char*> lines) {
  std::string text;
  // A separator goes in only once text is non-empty, so no newline comes before the first line:
  // {"{", "}"} becomes "{\n}".
  for (const char* line : lines) text += (text.empty() ? "" : "\n") + std::string(line);
  PyRef str(glue::new_str(text));
  // The expected text is the repr of the joined string, quotes and escaped newlines included, so
  // it compares directly with what outcome prints for "repr(made_doc)".
  return testing::repr_of(str.get());
}

// The compact text of the parsed object, "<none>" when absent, or "!" and
// the error.
std::string parsed(Parser parse, const std::string& expr) {
  // Evaluation failures get an "!eval " prefix, so they cannot be mistaken for a parser error,
  // which reads "!ValueError: ...".
  PyRef obj = testing::eval(expr);
  if (!obj) return "!eval " + take_error();
  std::optional<JsonValue> out;
  // A false return means the parser left a Python exception pending. take_error turns it into
  // "Type: message" text, matching the expected strings below.
  if (!parse(obj.get(), out)) return "!" + take_error();
  return out ? tarn_core::json::to_text(*out) : "<none>";
}

// Keys come out in sorted order. radius is always a float even when given as an int (-1 gives
// -1.0), while ef and nprobe stay integers. A NaN radius becomes null. The Fts operator is
// lowercased whatever its case.
TEST(QueryParamObjectTest, KeysAndKinds) {
  // DiskAnn, Vamana and HnswRabitq query params all produce the "hnsw" record: list_size and
  // ef_search both land in ef. Vamana ignores extra_params, so prefetch_lines stays 0.
  // HnswQueryParam reads only the prefetch keys from its dict and drops 'x'.
  const std::pair<const char*, const char*> cases[] = {
      {"None", "<none>"},
      {"HnswQueryParam()",
       R"({"ef":300,"is_linear":false,"is_using_refiner":false,"prefetch_lines":0,)"
       R"("prefetch_offset":0,"radius":0.0,"type":"hnsw"})"},
      {"HnswQueryParam(7, 0.5, True, True, {'prefetch_offset': 4, 'prefetch_lines': 2, 'x': 1})",
       R"({"ef":7,"is_linear":true,"is_using_refiner":true,"prefetch_lines":2,)"
       R"("prefetch_offset":4,"radius":0.5,"type":"hnsw"})"},
      {"HnswQueryParam(radius=float('nan'))",
       R"({"ef":300,"is_linear":false,"is_using_refiner":false,"prefetch_lines":0,)"
       R"("prefetch_offset":0,"radius":null,"type":"hnsw"})"},
      {"IVFQueryParam(5, True)",
       R"({"is_linear":false,"is_using_refiner":true,"nprobe":5,"radius":0.0,"type":"ivf"})"},
      {"IVFQueryParam(radius=-1, is_linear=True)",
       R"({"is_linear":true,"is_using_refiner":false,"nprobe":10,"radius":-1.0,"type":"ivf"})"},
      {"FtsQueryParam()", R"({"operator":"or","type":"fts"})"},
      {"FtsQueryParam('And')", R"({"operator":"and","type":"fts"})"},
      {"FtsQueryParam('OR')", R"({"operator":"or","type":"fts"})"},
      {"DiskAnnQueryParam(list_size=64)",
       R"({"ef":64,"is_linear":false,"is_using_refiner":false,"prefetch_lines":0,)"
       R"("prefetch_offset":0,"radius":0.0,"type":"hnsw"})"},
      {"VamanaQueryParam(ef_search=64, radius=2, is_using_refiner=True, "
       "extra_params={'prefetch_lines': 9})",
       R"({"ef":64,"is_linear":false,"is_using_refiner":true,"prefetch_lines":0,)"
       R"("prefetch_offset":0,"radius":2.0,"type":"hnsw"})"},
      {"HnswRabitqQueryParam(ef=5, is_linear=True)",
       R"({"ef":5,"is_linear":true,"is_using_refiner":false,"prefetch_lines":0,)"
       R"("prefetch_offset":0,"radius":0.0,"type":"hnsw"})"},
      {"5", "!ValueError: unsupported query param type"},
      {"{'ef': 10}", "!ValueError: unsupported query param type"},
      {"HnswIndexParam()", "!ValueError: unsupported query param type"},
  };
  // The expression is streamed on failure, so the failing case is named in the output.
  for (const auto& [expr, json] : cases) {
    EXPECT_EQ(parsed(parse_query_param, expr), json) << expr;
  }
}

// "type" is an integer code here, unlike the query records. Float fields keep their kind (alpha=2
// gives 2.0) and infinity becomes null. A tuple of filters becomes a JSON array.
TEST(IndexParamObjectTest, KeysAndKinds) {
  // A dict, a query param and an IndexOption are all rejected with the same ValueError, so only
  // the index param classes are accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"None", "<none>"},
      {"InvertIndexParam(True)",
       R"({"enable_extended_wildcard":false,"enable_range_optimization":true,"type":10})"},
      {"FlatIndexParam(metric_type=99)", R"({"metric_type":99,"quantize_type":0,"type":3})"},
      {"HnswIndexParam()",
       R"({"ef_construction":500,"m":50,"metric_type":2,"quantize_type":0,"type":1,)"
       R"("use_contiguous_memory":false})"},
      {"IVFIndexParam(1, 20, 5, True, 2)",
       R"({"metric_type":1,"n_iters":5,"n_list":20,"quantize_type":2,"type":2,"use_soar":true})"},
      {"FtsIndexParam()",
       R"({"extra_params":"","filters":["lowercase"],"tokenizer_name":"standard","type":11})"},
      {"FtsIndexParam('jieba', ('a', 'b'), '{}')",
       R"({"extra_params":"{}","filters":["a","b"],"tokenizer_name":"jieba","type":11})"},
      {"DiskAnnIndexParam(pq_chunk_num=8)",
       R"({"list_size":50,"max_degree":100,"metric_type":2,"pq_chunk_num":8,"quantize_type":0,)"
       R"("type":5})"},
      {"VamanaIndexParam()",
       R"({"alpha":1.2,"max_degree":64,"metric_type":2,"quantize_type":0,"saturate_graph":false,)"
       R"("search_list_size":100,"type":6,"use_contiguous_memory":false,"use_id_map":false})"},
      {"VamanaIndexParam(alpha=2)",
       R"({"alpha":2.0,"max_degree":64,"metric_type":2,"quantize_type":0,"saturate_graph":false,)"
       R"("search_list_size":100,"type":6,"use_contiguous_memory":false,"use_id_map":false})"},
      {"VamanaIndexParam(alpha=float('inf'))",
       R"({"alpha":null,"max_degree":64,"metric_type":2,"quantize_type":0,)"
       R"("saturate_graph":false,"search_list_size":100,"type":6,"use_contiguous_memory":false,)"
       R"("use_id_map":false})"},
      {"HnswRabitqIndexParam()",
       R"({"ef_construction":500,"m":50,"metric_type":2,"num_clusters":16,"quantize_type":4,)"
       R"("sample_count":0,"total_bits":7,"type":4})"},
      {"{'type': 10}", "!ValueError: unsupported index_param type"},
      {"HnswQueryParam()", "!ValueError: unsupported index_param type"},
      {"IndexOption()", "!ValueError: unsupported index_param type"},
  };
  // Same table-driven check as the query test, with the expression attached to any mismatch.
  for (const auto& [expr, json] : cases) {
    EXPECT_EQ(parsed(parse_index_param, expr), json) << expr;
  }
}

// The records read here are the native structs the engine consumes, not JSON text. The test checks
// that they come from subclasses too and that other objects give nullptr.
TEST(RecordsTest, QueryAndSchemaHandOverTheirRecords) {
  // Defines a subclass, so query_record is shown to accept instances of classes derived from
  // Query.
  ASSERT_TRUE(testing::exec("class MyQuery(Query):\n    pass\n"));
  PyRef q = testing::eval(
      "MyQuery('v', vector=[0.5], param=HnswQueryParam(ef=10), fts=Fts(match_string='m'), "
      "filter={'a': 1, 'b': [True]}, filter_expr=' a = 1 ')");
  ASSERT_TRUE(q) << take_error();
  const auto* query = pymodels::query_record(q.get());
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->field_name, "v");
  // The Python list of floats becomes a Dense vector of float, so 0.5 survives exactly.
  EXPECT_EQ(query->vector, tarn_core::model::Dense{0.5f});
  ASSERT_TRUE(query->param);
  // param holds the same JSON that parse_query_param produces, with ef as an unsigned integer.
  EXPECT_EQ((*query->param)["ef"], 10u);
  ASSERT_TRUE(query->fts);
  EXPECT_EQ(query->fts->match_string, "m");
  // Only match_string was given, so query_string stays absent rather than empty.
  EXPECT_FALSE(query->fts->query_string);
  ASSERT_TRUE(query->filter);
  EXPECT_EQ(query->filter->size(), 2u);
  // The Python int 1 in the filter stays an unsigned JSON number and is not widened to a float.
  EXPECT_TRUE(query->filter->at("a").is_number_unsigned());
  EXPECT_EQ(tarn_core::json::to_text(query->filter->at("b")), "[true]");
  ASSERT_TRUE(query->filter_expr);
  // The expression text is kept verbatim, including its leading and trailing spaces.
  EXPECT_EQ(query->filter_expr->text, " a = 1 ");
  EXPECT_NE(query->filter_expr->tree, nullptr);  // parsed once, here

  PyRef empty = testing::eval("Query('v', filter={})");
  ASSERT_TRUE(empty);
  // An empty dict filter is stored as no filter at all, not as an empty object.
  EXPECT_FALSE(pymodels::query_record(empty.get())->filter);
  PyRef vq = testing::eval("VectorQuery('v', 'i')");
  ASSERT_TRUE(vq) << take_error();
  ASSERT_NE(pymodels::query_record(vq.get()), nullptr);
  // The second positional argument of VectorQuery is read as the id.
  EXPECT_EQ(pymodels::query_record(vq.get())->id, "i");
  PyRef other = testing::eval("Doc('x')");
  // A non-query object yields nullptr rather than raising.
  EXPECT_EQ(pymodels::query_record(other.get()), nullptr);

  PyRef s = testing::eval(
      "CollectionSchema('c', [FieldSchema('f', 5, True, InvertIndexParam())], "
      "[VectorSchema('v', 23, 4)])");
  // Schema objects are checked the same way as queries: the record must exist before its fields
  // are read.
  ASSERT_TRUE(s) << take_error();
  const auto* schema = pymodels::collection_schema_record(s.get());
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->name, "c");
  ASSERT_EQ(schema->fields.size(), 1u);
  // The field's data type argument 5 is read as DataType::Int64.
  EXPECT_EQ(schema->fields[0].data_type, tarn_core::DataType::Int64);
  EXPECT_TRUE(schema->fields[0].nullable);
  // The field's index param is the parsed JSON; type 10 is the same code InvertIndexParam produced
  // above.
  EXPECT_EQ((*schema->fields[0].index_param)["type"], 10u);
  ASSERT_EQ(schema->vectors.size(), 1u);
  // Of VectorSchema('v', 23, 4), the third argument becomes dimension.
  EXPECT_EQ(schema->vectors[0].dimension, 4u);
  // A vector given no index param has an absent one, not an empty object.
  EXPECT_FALSE(schema->vectors[0].index_param);
}

TEST(RecordsTest, OptionValuesForTheService) {
  // The two positional flags land in read_only and enable_mmap, in that order.
  PyRef c = testing::eval("CollectionOption(True, False, segment_num=3)");
  ASSERT_TRUE(c) << take_error();
  const auto values = options::collection_option_values(c.get());
  ASSERT_TRUE(values);
  EXPECT_TRUE(values->read_only);
  EXPECT_FALSE(values->enable_mmap);
  EXPECT_EQ(values->segment_num, 3u);

  // Fields not passed keep their defaults: sort_by_id false and rebuild_ann_metadata true.
  PyRef o = testing::eval("OptimizeOption(2, compact_docs=True, checkpoint=False)");
  const auto optimize = options::optimize_option_values(o.get());
  ASSERT_TRUE(optimize);
  EXPECT_EQ(optimize->concurrency, 2u);
  EXPECT_TRUE(optimize->compact_docs);
  EXPECT_FALSE(optimize->sort_by_id);
  EXPECT_TRUE(optimize->rebuild_ann_metadata);
  EXPECT_FALSE(optimize->checkpoint);

  PyRef i = testing::eval("IndexOption(4)");
  PyRef a = testing::eval("AddColumnOption(5)");
  PyRef t = testing::eval("AlterColumnOption(6)");
  // Each concurrency reader returns the first positional argument of its option class.
  EXPECT_EQ(options::index_option_concurrency(i.get()), 4u);
  EXPECT_EQ(options::add_column_option_concurrency(a.get()), 5u);
  EXPECT_EQ(options::alter_column_option_concurrency(t.get()), 6u);
  // Each reads its own class only.
  EXPECT_FALSE(options::index_option_concurrency(a.get()));
  // A wrong class, or None, gives an empty optional and no exception.
  EXPECT_FALSE(options::collection_option_values(o.get()));
  EXPECT_FALSE(options::optimize_option_values(Py_None));
}

// The reverse direction: engine structs wrapped as Python objects, with extreme integers and
// encoded vectors.
TEST(RecordsTest, ObjectsMadeFromEngineRecords) {
  namespace model = tarn_core::model;
  model::CollectionStats stats;
  stats.collection_name = "c";
  stats.doc_count = 7;
  stats.read_only = true;
  // UINT64_MAX checks that the full unsigned 64-bit range reaches Python as an exact int.
  stats.ann_diskann_recent_candidates_max = UINT64_MAX;
  PyRef s(options::wrap_collection_stats(stats));
  ASSERT_TRUE(s) << take_error();
  // The object goes into the globals so that outcome expressions can refer to it by name.
  PyDict_SetItemString(testing::globals(), "made_stats", s.get());
  EXPECT_EQ(testing::outcome("(made_stats.collection_name, made_stats.doc_count, "
                             "made_stats.read_only, made_stats.ann_diskann_recent_candidates_max)"),
            "('c', 7, True, 18446744073709551615)");

  // A document as the engine may hold it: encoded vectors and a score.
  model::Doc doc;
  doc.id = "e";
  doc.score = 0.5;
  // vector('q') decodes int8 codes by multiplying each by the scale: -127 * 0.5 = -63.5 and 127 *
  // 0.5 = 63.5.
  doc.vectors.insert_or_assign("q", model::DenseInt8{{-127, 127}, 0.5f});
  // The raw half-precision bits 0x3c00 decode to 1.0 through vector('h'). The repr shows them
  // undecoded as 15360, which is 0x3c00 in decimal.
  doc.vectors.insert_or_assign("h", model::DenseFp16{{0x3c00}});
  // field('n') returns this value as a Python float, 1.8446744073709552e+19. The repr below keeps
  // the exact integer text.
  doc.fields.insert_or_assign("n", JsonValue(std::numeric_limits<uint64_t>::max()));
  PyRef d(pymodels::wrap_doc(doc));
  ASSERT_TRUE(d) << take_error();
  PyDict_SetItemString(testing::globals(), "made_doc", d.get());
  EXPECT_EQ(testing::outcome("(made_doc.score, made_doc.vector('q'), made_doc.vector('h'), "
                             "made_doc.field('n'))"),
            "(0.5, [-63.5, 63.5], [1.0], 1.8446744073709552e+19)");
  // The repr is indented JSON with sorted keys, showing the stored encodings rather than the
  // decoded floats.
  EXPECT_EQ(testing::outcome("repr(made_doc)"), repr_text({"{",
                                                           "  \"fields\": {",
                                                           "    \"n\": 18446744073709551615",
                                                           "  },",
                                                           "  \"id\": \"e\",",
                                                           "  \"score\": 0.5,",
                                                           "  \"vectors\": {",
                                                           "    \"h\": {",
                                                           "      \"data\": [",
                                                           "        15360",
                                                           "      ]",
                                                           "    },",
                                                           "    \"q\": {",
                                                           "      \"codes\": [",
                                                           "        -127,",
                                                           "        127",
                                                           "      ],",
                                                           "      \"scale\": 0.5",
                                                           "    }",
                                                           "  }",
                                                           "}"}));
}

}  // namespace
}  // namespace tarn_native::params
