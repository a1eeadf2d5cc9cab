// The memory budget of index builds: the resident size, the range of graph
// degrees, the memory each build plans to take, and the refusals of
// create_index before any memory is taken.

#include "service/build_budget.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/collection.h"
#include "json/writer.h"
#include "model/schema_json.h"
#include "service/config.h"
#include "service/index_ops.h"
#include "service/reads.h"
#include "service/service_fixture.h"

namespace tarn_core::service {
namespace {

using namespace testing;
using model::JsonValue;

// The saturation value that plans return instead of wrapping.
constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

// Serialised schema of the handle's collection, used to see that a refused create_index changed
// nothing.
std::string schema_text(const Handle& h) {
  std::string out;
  json::Writer w(out);
  model::write_collection_schema(w, *collection_schema(h));
  return out;
}

// The first VmRSS line's kB value, divided by 1024 and rounded down (2047 gives 1). A leading '+'
// is accepted; a missing, malformed, negative or overflowing number, or no VmRSS line at all,
// gives 0.
TEST(BuildBudgetTest, ResidentSizeFromStatusText) {
  const struct {
    const char* text;
    uint64_t mb;
  } cases[] = {
      {"Name:\tx\nVmRSS:\t  2048 kB\n", 2},
      {"VmRSS:\t2047 kB\r\n", 1},
      {"VmRSS: +3072 kB", 3},
      {"VmRSS:\n", 0},
      {"VmRSS: 12x kB\n", 0},
      {"VmRSS: -5 kB\n", 0},
      {"VmRSS: 99999999999999999999999 kB\n", 0},
      {"VmHWM: 4096 kB\n", 0},
      {"", 0},
      // The first VmRSS line counts.
      {"VmRSS: 1024 kB\nVmRSS: 4096 kB\n", 1},
  };
  for (const auto& k : cases) EXPECT_EQ(rss_mb_from_status(k.text), k.mb) << k.text;
  // Read from the running test process itself.
  EXPECT_GT(current_rss_mb(), 0u);
}

TEST(BuildBudgetTest, MemoryBudget) {
  // The first argument is the limit and the second the resident size, both in MiB. A limit of 0
  // means no limit, and a resident size equal to the limit still passes.
  EXPECT_TRUE(check_memory_budget(0, 1u << 30));
  EXPECT_TRUE(check_memory_budget(100, 100));
  auto r = check_memory_budget(100, 101);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(),
            "memory limit exceeded: RSS 101 MiB > limit 100 MiB; free memory or raise "
            "memory_limit_mb in tarn.init()");
}

// The bound is 1024 inclusive for every kind. A degree of 0 passes here and is left to the
// builder's own error.
TEST(BuildBudgetTest, GraphDegreesAboveTheBoundAreRefused) {
  const struct {
    const char* kind;
    const char* name;
    uint64_t degree;
    const char* message;  // none: accepted
  } cases[] = {
      {"hnsw", "m", 0, nullptr},  // the builder's own error
      {"hnsw", "m", 1024, nullptr},
      {"hnsw", "m", 1025, "hnsw m must be at most 1024"},
      {"vamana", "max_degree", 16777216, "vamana max_degree must be at most 1024"},
      {"diskann", "max_degree", MAX, "diskann max_degree must be at most 1024"},
  };
  for (const auto& k : cases) {
    auto r = check_graph_degree(k.kind, k.name, k.degree);
    if (k.message == nullptr) {
      EXPECT_TRUE(r) << k.kind << " " << k.degree;
      continue;
    }
    ASSERT_FALSE(r) << k.kind << " " << k.degree;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), k.message);
  }
}

// A budget holds the limit, the resident size and the machine's memory, in MiB, with 0 meaning no
// limit or an unknown machine. Planned bytes round up to whole MiB (10 MiB + 1 gives 11) and fit
// while RSS plus plan stays within each bound: 100 + 10 = 110 fits, and 100 + 3996 = 4096 fits the
// machine. MAX bytes show as 2^44 MiB. The limit message comes first when both bounds are
// exceeded.
TEST(BuildBudgetTest, PlannedMemoryAgainstTheLimitAndTheMachine) {
  constexpr uint64_t MIB = uint64_t{1} << 20;
  const struct {
    uint64_t planned;
    MemoryBudget budget;
    const char* message;  // none: it fits
  } cases[] = {
      {MAX, {0, 100, 0}, nullptr},  // no limit, machine unknown
      {10 * MIB, {110, 100, 0}, nullptr},
      {10 * MIB + 1,
       {110, 100, 0},
       "index build needs 11 MiB beside RSS 100 MiB, above the limit of 110 MiB; lower its "
       "parameters or raise memory_limit_mb in tarn.init()"},
      {MAX,
       {110, 100, 4096},
       "index build needs 17592186044416 MiB beside RSS 100 MiB, above the limit of 110 MiB; "
       "lower its parameters or raise memory_limit_mb in tarn.init()"},
      {3996 * MIB, {0, 100, 4096}, nullptr},
      {3997 * MIB,
       {0, 100, 4096},
       "index build needs 3997 MiB beside RSS 100 MiB, more than the machine's 4096 MiB of "
       "memory"},
      // A limit above the machine's memory does not hide the machine.
      {3997 * MIB,
       {8192, 100, 4096},
       "index build needs 3997 MiB beside RSS 100 MiB, more than the machine's 4096 MiB of "
       "memory"},
  };
  for (const auto& k : cases) {
    auto r = check_planned_memory(k.planned, k.budget);
    if (k.message == nullptr) {
      EXPECT_TRUE(r) << k.planned;
      continue;
    }
    ASSERT_FALSE(r) << k.planned;
    EXPECT_EQ(r.error().kind(), ErrorKind::ResourceExhausted);
    EXPECT_EQ(r.error().message(), k.message);
  }
  // The machine's memory is known on the host running the test.
  EXPECT_GT(current_memory_budget().machine_mb, 0u);
}

// Plans never wrap, and a degree or list count beyond the documents adds
// nothing to the lists (a DiskANN file still reserves every slot).
TEST(BuildBudgetTest, PlansSaturateAndCountLinksUpToTheDocuments) {
  const ColumnShape huge{uint64_t{1} << 40, uint64_t{1} << 40, uint64_t{1} << 30, 0, 0};
  // Counts of 2^40 overflow every plan, and each must saturate at MAX instead of wrapping.
  EXPECT_EQ(planned_hnsw_bytes(huge, 16), MAX);
  EXPECT_EQ(planned_vamana_bytes(huge, 64), MAX);
  EXPECT_EQ(planned_ivf_bytes(huge, 16), MAX);
  EXPECT_EQ(planned_diskann_bytes(huge, 64, 8), MAX);
  const ColumnShape small{10, 10, 4, 20, 0};
  EXPECT_EQ(planned_diskann_bytes(small, MAX, 2), MAX);
  // With 10 documents, a degree of 64 plans the same as 1024, and 16 lists the same as 2^40.
  EXPECT_EQ(planned_vamana_bytes(small, 64), planned_vamana_bytes(small, 1024));
  EXPECT_EQ(planned_ivf_bytes(small, 16), planned_ivf_bytes(small, uint64_t{1} << 40));
  // A DiskANN plan grows with the degree even past the document count, because the file reserves
  // every slot.
  EXPECT_LT(planned_diskann_bytes(small, 64, 2), planned_diskann_bytes(small, 1024, 2));
}

TEST(BuildBudgetTest, ColumnShapeCountsTheVectorsABuildReads) {
  using model::Dense;
  engine::Collection c(model::CollectionSchema{
      "c", {}, {engine::testing::vector_column("v", DataType::VectorFp32, 4)}});
  c.insert({make_doc("a", {}, {{"v", Dense{1, 2, 3, 4}}}),
            make_doc("a-long-id-of-twenty", {}, {{"v", Dense{1, 2}}}),
            make_doc("q", {}, {{"v", model::DenseInt8{{1, 2, 3, 4}, 0.5f}}}),
            make_doc("s", {}, {{"v", model::Sparse{{"k", 1.0}}}}), make_doc("none", {}, {})});
  // Rows are a, the long id and the int8 q; the sparse and missing vectors are not counted. Plain
  // rows are the two float vectors. id_bytes adds 1, 19 and 1 for the three ids, while
  // id_heap_bytes is 20 here.
  const ColumnShape s = column_shape(c, "v");
  EXPECT_EQ(s.rows, 3u);
  EXPECT_EQ(s.plain_rows, 2u);
  EXPECT_EQ(s.dim, 4u);
  EXPECT_EQ(s.id_bytes, 1u + 19u + 1u);
  EXPECT_EQ(s.id_heap_bytes, 20u);
}

// create_index refuses a degree out of range, and a build whose plan does
// not fit the limit, before it builds anything: the collection and its
// files stay as they were. Builds that fit still run.
TEST(BuildBudgetTest, CreateIndexRefusesBeforeItBuilds) {
  TempDir dir;
  const std::string path = dir.file("c");
  // 3000 documents, flushed so that the file listing taken next is the state on disk.
  auto h = create_with_docs(path, 3000);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(flush(*h));
  const auto files = files_of(path);
  const std::string schema_before = schema_text(*h);

  const struct {
    const char* param;
    bool limited;  // a limit 16 MiB above the resident size
    ErrorKind kind;
    const char* message;  // exact, or none for "index build needs {} MiB beside ..."
  } cases[] = {
      {R"({"type": 5, "max_degree": 16777216})", false, ErrorKind::InvalidArgument,
       "diskann max_degree must be at most 1024"},
      {R"({"type": 1, "m": 16777216})", false, ErrorKind::InvalidArgument,
       "hnsw m must be at most 1024"},
      {R"({"type": 1, "max_degree": 2000})", false, ErrorKind::InvalidArgument,
       "hnsw m must be at most 1024"},
      {R"({"type": 6, "max_degree": 1025})", false, ErrorKind::InvalidArgument,
       "vamana max_degree must be at most 1024"},
      {R"({"type": 5, "max_degree": 1024})", true, ErrorKind::ResourceExhausted, nullptr},
      {R"({"type": 1, "m": 1024})", true, ErrorKind::ResourceExhausted, nullptr},
  };
  for (const auto& k : cases) {
    uint64_t limit = 0;
    if (k.limited) {
      // A limit 16 MiB above the resident size: the largest-degree builds plan more than that,
      // while the default DiskANN build at the end fits.
      limit = current_rss_mb() + 16;
      ASSERT_TRUE(replace_config({{"memory_limit_mb", limit}}));
    }
    auto r = create_index(*h, "v", JsonValue::parse(k.param), {});
    // The limit is reset before any assertion, so a failed assertion that ends the test early
    // cannot leave later tests limited.
    ASSERT_TRUE(replace_config({{"memory_limit_mb", 0}}));
    ASSERT_FALSE(r) << k.param;
    EXPECT_EQ(r.error().kind(), k.kind) << k.param;
    if (k.message != nullptr) {
      EXPECT_EQ(r.error().message(), k.message) << k.param;
    } else {
      const std::string& m = r.error().message();
      // The planned MiB depends on the machine, so only the fixed prefix and the tail carrying the
      // limit are checked.
      const std::string tail = " MiB, above the limit of " + std::to_string(limit) +
                               " MiB; lower its parameters or raise memory_limit_mb in tarn.init()";
      EXPECT_TRUE(m.starts_with("index build needs ") && m.ends_with(tail)) << m;
    }
    EXPECT_EQ(schema_text(*h), schema_before) << k.param;
    // Together with the schema check above, this shows the refusal came before any file or schema
    // change.
    EXPECT_TRUE(files_of(path) == files) << k.param << ": the directory changed";
  }
  // Within the same limit, the default parameters build.
  ASSERT_TRUE(replace_config({{"memory_limit_mb", current_rss_mb() + 16}}));
  // Default DiskANN parameters on the same 3000 documents must fit under this limit and build.
  auto built = create_index(*h, "v", JsonValue::parse(R"({"type": 5})"), {});
  ASSERT_TRUE(replace_config({{"memory_limit_mb", 0}}));
  EXPECT_TRUE(built) << built.error().message();
}

}  // namespace
}  // namespace tarn_core::service
