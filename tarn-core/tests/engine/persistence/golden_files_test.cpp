// The bytes of a collection directory written by a fixed history, compared
// file by file with the expected files under tests/data/persistence/golden/.
// Any change to what a checkpoint or a log append writes shows up here.
//
// After an intended change of the file forms, regenerate the expected files
// and review the diff (one line, from the source root):
//   TARN_REGENERATE_GOLDEN=1 build/release/tarn-core/tarn_core_tests --gtest_filter='GoldenFiles*'

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/collection.h"
#include "engine/persistence/wal_record.h"
#include "testing/doc_fixture.h"
#include "testing/persist_fixture.h"
#include "testing/temp_dir.h"

namespace tarn_core::engine::persistence {
namespace {

namespace fs = std::filesystem;
using engine::testing::field_column;
using engine::testing::make_doc;
using engine::testing::vector_column;
using model::JsonValue;

model::CollectionSchema golden_schema() {
  model::CollectionSchema s;
  s.name = "golden";
  s.fields.push_back(
      field_column("title", DataType::String,
                   JsonValue{{"type", 10}, {"built", true}, {"enable_range_optimization", false}}));
  s.fields.push_back(
      field_column("body", DataType::String,
                   JsonValue{{"type", 11}, {"built", true}, {"tokenizer_name", "whitespace"}}));
  s.fields.push_back(field_column("count", DataType::Uint64));
  s.fields.push_back(field_column("delta", DataType::Int64));
  s.fields.push_back(field_column("price", DataType::Double));
  s.fields.push_back(field_column("flag", DataType::Bool));
  s.fields.push_back(field_column("tags", DataType::ArrayString));
  s.fields.push_back(field_column("old", DataType::String));
  s.vectors.push_back(vector_column("dense", DataType::VectorFp32, 4));
  s.vectors.push_back(vector_column("q8", DataType::VectorFp32, 4));
  s.vectors.push_back(vector_column("sp", DataType::SparseVectorFp32, 0));
  return s;
}

// Every field kind and every stored vector form, with numbers across
// magnitudes and strings that need escapes. Sparse vectors hold one key:
// their member order is not defined.
model::Doc rich_doc(const std::string& id, float base) {
  return make_doc(id,
                  {{"title", "t-" + id},
                   {"body", "quick brown fox " + id},
                   {"count", uint64_t{18446744073709551615u}},
                   {"delta", int64_t{-9007199254740993}},
                   {"price", 0.1 + base},
                   {"flag", base > 1.0f},
                   {"tags", JsonValue::array({"a", "b\"c", "\\", "tab\there", "line\nbreak", "\x01",
                                              "caf\xc3\xa9", "\xf0\x9f\x90\x9f"})},
                   {"nothing", nullptr},
                   {"nested", JsonValue{{"z", JsonValue::array({1, -2, 2.5, nullptr, true})},
                                        {"a", JsonValue{{"deep", 1e300}, {"small", 1.5e-7}}}}},
                   {"old", "to be renamed"}},
                  {{"dense", model::Dense{0.1f + base, -1.0f, 123456789.0f, 1e15f}},
                   {"q8", model::Dense{base, -base, 0.25f, 3.0e-5f}},
                   {"sp", model::Sparse{{"k", 0.5 + base}}},
                   {"i8", model::DenseInt8{{-128, 0, 127}, 0.0125f}},
                   {"f16", model::DenseFp16{{0x3c00, 0xc000, 0x7bff}}},
                   {"i4", model::DenseInt4{{0x21, 0xf7}, 0.5f, 3}}});
}

// The history, logged and applied as the service does, with checkpoints in
// the middle; the last records stay in the log, unreplayed.
void write_history(Collection& c, const std::string& dir) {
  auto log = [&](WalRecord record) {
    auto n = c.append_wal_record(dir, record, false);
    ASSERT_TRUE(n) << n.error().message();
    // A live insert adds its documents even when the id is taken (replay
    // applies it as an upsert).
    if (record.op == WalRecord::Op::kInsert) {
      c.insert(std::move(record.docs));
    } else {
      c.apply_wal_record(std::move(record));
    }
  };
  ASSERT_TRUE(c.init_storage(dir));
  c.build_inverted_index("title", false);
  c.build_fts_index("body", "whitespace");

  log(WalRecord::insert({rich_doc("a", 0.0f), rich_doc("b", 1.5f)}));
  log(WalRecord::insert({rich_doc("a", 2.0f)}));  // a second document with id "a"
  log(WalRecord::upsert({rich_doc("c", 3.25f), rich_doc("b", 4.0f)}));
  log(WalRecord::update({make_doc("c", {{"price", -7.5}, {"title", "renamed c"}})}));
  log(WalRecord::insert({make_doc("d", {{"title", "plain"}, {"body", "fox"}},
                                  {{"dense", model::Dense{1, 2, 3, 4}}})}));
  log(WalRecord::remove({"d", "missing"}));
  ASSERT_TRUE(c.checkpoint(dir));

  ASSERT_TRUE(c.add_field_column(field_column("added", DataType::Int32)));
  c.backfill_field_column("added", int64_t{-1});
  ASSERT_TRUE(c.add_vector_column(vector_column("extra", DataType::VectorFp32, 2)));
  c.backfill_vector_column("extra", model::Dense{0.5f, -0.5f});
  ASSERT_TRUE(c.rename_field_column("old", "renamed"));
  ASSERT_TRUE(c.drop_column("flag"));
  c.quantize_field_int8("q8");
  ASSERT_TRUE(c.checkpoint(dir));

  log(WalRecord::upsert({rich_doc("e", 1e-3f)}));
  log(WalRecord::update({make_doc("a", {{"added", 42}})}));
  log(WalRecord::remove({"b"}));
}

std::map<std::string, std::string> read_dir(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[e.path().filename().string()] = bytes.str();
  }
  return out;
}

void write_dir(const fs::path& dir, const std::map<std::string, std::string>& files) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir / name, std::ios::binary);
    out << bytes;
  }
}

// Where two texts first differ, with some bytes of each from there; ""
// when they are equal.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const size_t from = i < 40 ? 0 : i - 40;
  return "at byte " + std::to_string(i) + "\nwritten:  " + got.substr(from, 80) +
         "\nexpected: " + want.substr(from, 80);
}

struct GoldenCase {
  const char* name;
  uint32_t segment_num;
};
const GoldenCase CASES[] = {{"one_file", 0}, {"four_segments", 4}};

TEST(GoldenFiles, DirectoryBytesMatchTheExpectedFiles) {
  const bool regenerate = std::getenv("TARN_REGENERATE_GOLDEN") != nullptr;
  for (const auto& k : CASES) {
    SCOPED_TRACE(k.name);
    tarn_core::testing::TempDir tmp;
    Collection c(golden_schema());
    c.segment_num = k.segment_num;
    write_history(c, tmp.path());
    if (HasFatalFailure()) return;
    const auto written = read_dir(tmp.path());
    // The files and the log left after them load back to the same documents.
    auto loaded = Collection::load_from_path(tmp.path());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(engine::testing::doc_texts(loaded->docs()), engine::testing::doc_texts(c.docs()));
    const fs::path expected_dir = fs::path(TARN_TEST_DATA_DIR) / "persistence/golden" / k.name;
    if (regenerate) {
      write_dir(expected_dir, written);
      continue;
    }
    const auto expected = read_dir(expected_dir);
    std::vector<std::string> written_names, expected_names;
    for (const auto& [name, _] : written) written_names.push_back(name);
    for (const auto& [name, _] : expected) expected_names.push_back(name);
    ASSERT_EQ(written_names, expected_names);
    for (const auto& [name, bytes] : expected) {
      EXPECT_EQ(first_difference(written.at(name), bytes), "") << name;
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence
