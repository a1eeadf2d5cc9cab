/*
 * Checks that the chunked, multi-threaded document serialiser produces exactly the bytes a single
 * pretty json::Writer gives for the same array, both as a string and as a file. It also checks
 * that a failed write on the temporary file leaves the target file as it was. The file cases run
 * on MemFs, so a simulated crash shows what reached storage.
 */
#include "engine/persistence/docs_file.h"

#include <gtest/gtest.h>

#include <memory>

#include "concurrency/worker_pool.h"

#include "testing/mem_fs.h"
#include "testing/persist_fixture.h"

namespace tarn_core::engine::persistence {
namespace {

using engine::testing::colored;

// The chunked, threaded writer against one Writer over the whole array.
TEST(DocsFile, ChunkedTextEqualsOneWriter) {
  // Pools of 1, 3 and 8 workers, so the outcome cannot depend on how many threads actually run the
  // chunks.
  std::vector<std::unique_ptr<concurrency::WorkerPool>> pools;
  for (unsigned size : {1u, 3u, 8u})
    pools.push_back(std::make_unique<concurrency::WorkerPool>(size));
  // Zero gives the empty array's text; 511, 512 and 513 sit on each side of 512, and 9000 spans
  // many multiples of it.
  for (size_t n : {0, 1, 2, 511, 512, 513, 9000}) {
    std::vector<model::Doc> docs;
    // The color holds a newline and quotes, so every chunk must escape strings exactly as the
    // single writer does.
    for (size_t i = 0; i < n; ++i) docs.push_back(colored("id" + std::to_string(i), "c\n\"q\""));
    std::vector<const model::Doc*> ptrs;
    for (const auto& d : docs) ptrs.push_back(&d);

    std::string expected;
    json::Writer w(expected, json::Style::Pretty);
    w.begin_array();
    for (const auto& d : docs) model::write_doc(w, d);
    w.end_array();

    // Asked threads, on worker pools of several sizes: the same bytes.
    for (auto& pool : pools) {
      concurrency::ScopedPoolOverride use(*pool);
      for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::to_string(n) + " docs, pool " + std::to_string(pool->size()) +
                     ", threads " + std::to_string(threads));
        EXPECT_EQ(docs_to_json(ptrs, threads), expected);
        MemFs fs;
        ASSERT_TRUE(fs.create_dirs("/c"));
        ASSERT_TRUE(write_docs_file(fs, "/c/docs.json", ptrs, threads));
        ASSERT_TRUE(fs.sync_dir("/c"));  // the caller's, after its files
        // Only synced data survives crash(), so matching bytes after the crash show that
        // write_docs_file synced the file itself and left only the directory sync to the caller.
        fs.crash();
        EXPECT_EQ(fs.contents("/c/docs.json"), expected);
      }
    }
  }
}

// A failing write stops the serialising threads and reports the write.
TEST(DocsFile, WriteFailureStopsTheWork) {
  std::vector<model::Doc> docs;
  for (int i = 0; i < 20000; ++i) docs.push_back(colored("id" + std::to_string(i), "red"));
  std::vector<const model::Doc*> ptrs;
  for (const auto& d : docs) ptrs.push_back(&d);
  MemFs fs;
  fs.put("/c/docs.json", "[]");
  // With 20000 documents and 4 threads the text needs many writes, so the third one fails partway
  // through the output.
  fs.fail_nth(MemFs::Op::kWrite, 3, ENOSPC);
  auto r = write_docs_file(fs, "/c/docs.json", ptrs, 4);
  ASSERT_FALSE(r);
  // The error names the temporary path, the target's extension replaced by .tmp, not /c/docs.json.
  EXPECT_EQ(r.error().message(), "write temp file failed: /c/docs.tmp: No space left on device");
  EXPECT_EQ(fs.contents("/c/docs.json"), "[]");
}

}  // namespace
}  // namespace tarn_core::engine::persistence
