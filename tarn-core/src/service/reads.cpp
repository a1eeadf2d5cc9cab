/*
 * Read-only queries on a handle's shared engine collection. Each function runs its body through
 * with_read_lock on h.engine() and returns copies wrapped in Result, so a lock error reaches the
 * caller unchanged. fetch_docs drops repeated ids under the lock and projects its copies after the
 * lock is released. collect_stats merges the collection's statistics with the manifest on disk and
 * the handle's atomic counters.
 */
#include "service/reads.h"

#include <algorithm>
#include <unordered_set>

#include "engine/persistence/files.h"
#include "engine/persistence/manifest.h"

namespace tarn_core::service {

namespace p = engine::persistence;

Result<std::optional<model::Doc>> get_doc(const Handle& h, std::string_view id) {
  return with_read_lock(h.engine(), [&](const engine::Collection& c) {
    return Result<std::optional<model::Doc>>(c.get(id));
  });
}

void project_doc(model::Doc& doc, const std::optional<std::vector<std::string>>& output_fields,
                 bool include_vector) {
  if (output_fields) {
    model::FieldMap<model::JsonValue> kept;
    // Values are moved out of doc.fields during the walk, which works only because doc.fields is
    // replaced as a whole just below. Kept fields follow the order of doc.fields, not of
    // output_fields: fields a, b, c with output_fields [c, a] leave a then c.
    for (auto& [name, value] : doc.fields) {
      if (std::find(output_fields->begin(), output_fields->end(), name) != output_fields->end()) {
        kept.insert_or_assign(name, std::move(value));
      }
    }
    doc.fields = std::move(kept);
  }
  if (!include_vector) doc.vectors.clear();
}

Result<std::vector<model::Doc>> fetch_docs(const Handle& h, std::span<const std::string> ids,
                                           const std::optional<std::vector<std::string>>& fields,
                                           bool include_vector) {
  auto found = with_read_lock(h.engine(), [&](const engine::Collection& c) {
    std::vector<model::Doc> docs;
    // The views point into the caller's `ids`, which outlive the lambda. Ids [x, y, x] look up x
    // and y once each.
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
      if (!seen.insert(id).second) continue;  // the same document again
      if (auto doc = c.get(id)) docs.push_back(std::move(*doc));
    }
    return Result<std::vector<model::Doc>>(std::move(docs));
  });
  // Projection runs on the copies only, after the read lock is released.
  if (found) {
    for (model::Doc& doc : *found) project_doc(doc, fields, include_vector);
  }
  return found;
}

Result<uint64_t> count_docs(const Handle& h) {
  return with_read_lock(h.engine(), [](const engine::Collection& c) {
    return Result<uint64_t>(static_cast<uint64_t>(c.docs().size()));
  });
}

Result<CollectionFlags> collection_flags(const Handle& h) {
  return with_read_lock(h.engine(), [](const engine::Collection& c) {
    return Result<CollectionFlags>(CollectionFlags{c.read_only, c.enable_mmap, c.segment_num});
  });
}

Result<model::CollectionSchema> collection_schema(const Handle& h) {
  return with_read_lock(h.engine(), [](const engine::Collection& c) {
    return Result<model::CollectionSchema>(c.schema());
  });
}

Result<model::CollectionStats> collect_stats(const Handle& h) {
  return with_read_lock(h.engine(), [&](const engine::Collection& c) {
    model::CollectionStats s = c.stats();
    // Read without writing: statistics never create files.
    if (auto m = p::read_manifest_or_zero(p::posix_fs(), h.io_dir())) {
      s.wal_active_seq = m->wal_active_seq;
      s.wal_checkpoint_seq = m->wal_checkpoint_seq;
    }
    s.wal_ops_since_checkpoint = h.ops_counter.load(std::memory_order_relaxed);
    s.wal_bytes_since_checkpoint = h.wal_bytes_counter.load(std::memory_order_relaxed);
    return Result<model::CollectionStats>(std::move(s));
  });
}

}  // namespace tarn_core::service
