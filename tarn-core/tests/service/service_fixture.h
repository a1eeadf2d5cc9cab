#pragma once
// Collections in temporary directories for the service tests: a small
// schema, documents to write, and shorthands for the logged writes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/persistence/wal_record.h"
#include "service/lifecycle.h"
#include "service/reads.h"
#include "service/write_road.h"
#include "testing/doc_fixture.h"
#include "testing/temp_dir.h"

namespace tarn_core::service::testing {

using engine::persistence::WalRecord;
using engine::testing::make_doc;
using tarn_core::testing::TempDir;

// A field "n" and a four-dimensional dense vector "v".
inline model::CollectionSchema small_schema() {
  return model::CollectionSchema{"small",
                                 {engine::testing::field_column("n", DataType::Int64)},
                                 {engine::testing::vector_column("v", DataType::VectorFp32, 4)}};
}

inline model::Doc doc_n(const std::string& id, int64_t n) {
  return make_doc(id, {{"n", n}}, {{"v", model::Dense{1, 2, 3, float(n)}}});
}

inline WriteSettings settings(const char* mode = "always", uint64_t interval = 100,
                              std::optional<uint64_t> max_ops = {},
                              std::optional<uint64_t> max_bytes = {}) {
  return WriteSettings{mode, interval, max_ops, max_bytes};
}

inline std::shared_ptr<Handle> create(const std::string& path, WriteSettings w = settings(),
                                      uint32_t segment_num = 0) {
  CreateOptions o;
  o.segment_num = segment_num;
  o.write = std::move(w);
  auto h = create_and_open(path, small_schema(), o);
  EXPECT_TRUE(h) << h.error().message();
  return h ? *h : nullptr;
}

inline Result<std::shared_ptr<Handle>> open_with(const std::string& path, bool read_only = false,
                                                 bool reload = false,
                                                 WriteSettings w = settings()) {
  OpenOptions o;
  o.read_only = read_only;
  o.reload = reload;
  o.write = std::move(w);
  return open_collection(path, o);
}

inline Result<void> upsert(Handle& h, std::vector<model::Doc> docs) {
  return write_logged(h, WalRecord::upsert(std::move(docs)));
}

inline uint64_t count(const Handle& h) {
  auto n = count_docs(h);
  EXPECT_TRUE(n);
  return n ? *n : 0;
}

inline std::optional<int64_t> n_of(const Handle& h, const std::string& id) {
  auto doc = get_doc(h, id);
  if (!doc || !*doc) return std::nullopt;
  const model::JsonValue* n = (*doc)->field("n");
  return n ? std::optional<int64_t>(n->get<int64_t>()) : std::nullopt;
}

}  // namespace tarn_core::service::testing
