#include "engine/persistence/docs_file.h"

#include <gtest/gtest.h>

#include "engine/persistence/mem_fs.h"
#include "engine/persistence/persist_fixture.h"

namespace tarn_core::engine::persistence {
namespace {

using engine::testing::colored;

// The chunked writer against one Writer over the whole array.
TEST(DocsFile, ChunkedTextEqualsOneWriter) {
  for (size_t n : {0, 1, 2, 1023, 1024, 1025, 3000}) {
    std::vector<model::Doc> docs;
    for (size_t i = 0; i < n; ++i) docs.push_back(colored("id" + std::to_string(i), "c\n\"q\""));
    std::vector<const model::Doc*> ptrs;
    for (const auto& d : docs) ptrs.push_back(&d);

    std::string expected;
    json::Writer w(expected, json::Style::Pretty);
    w.begin_array();
    for (const auto& d : docs) model::write_doc(w, d);
    w.end_array();

    EXPECT_EQ(docs_to_json(ptrs), expected) << n;
    MemFs fs;
    ASSERT_TRUE(fs.create_dirs("/c"));
    ASSERT_TRUE(write_docs_file(fs, "/c/docs.json", ptrs));
    fs.crash();
    EXPECT_EQ(fs.contents("/c/docs.json"), expected) << n;
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence
