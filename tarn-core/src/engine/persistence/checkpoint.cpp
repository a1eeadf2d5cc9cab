#include "engine/persistence/checkpoint.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/collection.h"
#include "engine/persistence/docs_file.h"
#include "engine/persistence/index_maps.h"
#include "engine/persistence/layout.h"
#include "engine/persistence/manifest.h"
#include "engine/persistence/wal.h"
#include "json/writer.h"
#include "model/schema_json.h"

namespace tarn_core::engine::persistence {
namespace {

// The document segment files present in a directory.
struct DocsOnDisk {
  std::vector<uint64_t> segments;  // every "docs-{i}.json", ascending
  // How many segment files a load reads: docs-0, docs-1, ... up to the
  // first one missing. 0 means a load reads "docs.json".
  uint64_t read_count() const {
    uint64_t n = 0;
    while (n < segments.size() && segments[n] == n) ++n;
    return n;
  }
};

class Checkpointer {
 public:
  Checkpointer(Fs& fs, const Collection& c, const std::string& dir, const CheckpointProbe& probe)
      : fs_(fs), c_(c), dir_(dir), probe_(probe) {}

  Result<void> run() {
    if (auto r = fs_.create_dirs(dir_); !r) return failed("create_dir_all", r.error());
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kDirReady));

    auto m = load_or_init_manifest(fs_, dir_);
    if (!m) return std::move(m).error();
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kManifestRead));

    std::string schema;
    json::Writer w(schema, json::Style::Pretty);
    model::write_collection_schema(w, c_.schema());
    TARN_RETURN_IF_ERROR(atomic_write(fs_, path(SCHEMA_FILE), schema, true));
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kSchemaWritten));

    TARN_RETURN_IF_ERROR(remove_stale(path(INVERTED_FILE)));
    TARN_RETURN_IF_ERROR(remove_stale(path(FTS_FILE)));
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kIndexMapsRemoved));

    TARN_RETURN_IF_ERROR(write_docs());
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kDocsWritten));

    TARN_RETURN_IF_ERROR(write_index_maps());
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kIndexMapsWritten));

    TARN_RETURN_IF_ERROR(sync_dir());
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kDirSynced));

    if (m->wal_active_seq == std::numeric_limits<uint64_t>::max()) {
      return TarnError::internal("save manifest failed: " + dir_ + ": no log sequence number left");
    }
    const Manifest next{m->wal_active_seq + 1, m->wal_active_seq, 0, 0};
    TARN_RETURN_IF_ERROR(save_manifest(fs_, dir_, next, true));
    // The rename of the manifest must be durable before the prune removes
    // the segments it no longer covers.
    TARN_RETURN_IF_ERROR(sync_dir());
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kManifestSaved));

    TARN_RETURN_IF_ERROR(prune_wal_segments(fs_, dir_, next));
    return after(CheckpointStep::kPruned);
  }

 private:
  std::string path(std::string_view name) const { return join_path(dir_, name); }

  Result<void> after(CheckpointStep step) {
    if (probe_ && probe_(step)) {
      return TarnError::internal("checkpoint stopped after step " +
                                 std::to_string(static_cast<int>(step)));
    }
    return ok();
  }

  Result<void> sync_dir() {
    if (auto r = fs_.sync_dir(dir_); !r) return failed("sync directory", r.error());
    return ok();
  }

  // A file that must not outlive this checkpoint: a load would trust it.
  Result<void> remove_stale(const std::string& file) {
    if (auto r = remove_if_present(fs_, file); !r) return failed("remove stale file", r.error());
    return ok();
  }

  Result<DocsOnDisk> scan_docs() {
    auto listing = fs_.list_dir(dir_);
    if (!listing) return failed("read_dir", listing.error());
    if (listing->entry_error) return failed("read_dir", *listing->entry_error);
    DocsOnDisk out;
    for (const auto& name : listing->names) {
      if (auto i = parse_docs_segment_file(name)) out.segments.push_back(*i);
    }
    std::sort(out.segments.begin(), out.segments.end());
    return out;
  }

  Result<void> write_single() {
    std::vector<const model::Doc*> all;
    all.reserve(c_.docs().size());
    for (const auto& d : c_.docs()) all.push_back(&d);
    return write_docs_file(fs_, path(DOCS_FILE), all);
  }

  // Removes segment files: "docs-0.json" first, since its absence is what
  // sends a load to "docs.json".
  Result<void> remove_segments(const std::vector<uint64_t>& segments, uint64_t from) {
    for (uint64_t i : segments) {
      if (i >= from) TARN_RETURN_IF_ERROR(remove_stale(path(docs_segment_file(i))));
    }
    return ok();
  }

  // Step 5. A load reads docs-0.json, docs-1.json, ... while they exist,
  // else docs.json, so the writes keep that choice on one whole layout at
  // every crash point:
  // - to one file: write docs.json (a load still reads the old segments,
  //   if any), then remove docs-0.json (now it reads docs.json), then the
  //   other segment files.
  // - to n segments from docs.json: remove the segment files numbered n and
  //   up, write docs-{n-1} down to docs-1, each unread while docs-0.json is
  //   missing, then docs-0.json, which switches a load to exactly these n
  //   files; then remove docs.json.
  // - to n segments from n segments: rewrite each file in place; every file
  //   holds the documents of its own ids, old or new.
  // - to n segments from m != n segments: first go to one file as above,
  //   then on from docs.json.
  Result<void> write_docs() {
    auto disk = scan_docs();
    if (!disk) return std::move(disk).error();
    const uint64_t n = c_.segment_num;
    const uint64_t current = disk->read_count();

    if (n < 2 || (current != 0 && current != n)) {
      TARN_RETURN_IF_ERROR(write_single());
      TARN_RETURN_IF_ERROR(remove_segments(disk->segments, 0));
      if (n < 2) return ok();
      disk->segments.clear();
    }

    // Documents by segment, each keeping list order.
    std::vector<std::vector<const model::Doc*>> parts(n);
    for (const auto& d : c_.docs()) parts[segment_of(d.id, n)].push_back(&d);

    if (disk->read_count() == n) {
      for (uint64_t i = 0; i < n; ++i) {
        TARN_RETURN_IF_ERROR(write_docs_file(fs_, path(docs_segment_file(i)), parts[i]));
      }
      TARN_RETURN_IF_ERROR(remove_segments(disk->segments, n));
    } else {
      TARN_RETURN_IF_ERROR(remove_segments(disk->segments, n));
      for (uint64_t i = n; i-- > 0;) {
        TARN_RETURN_IF_ERROR(write_docs_file(fs_, path(docs_segment_file(i)), parts[i]));
      }
    }
    return remove_stale(path(DOCS_FILE));
  }

  // Step 6: both temporary files written and synced, then renamed one
  // right after the other; step 7 makes both names durable at once.
  Result<void> write_index_maps() {
    // A temporary file written and synced, ready to be renamed.
    auto stage = [&](std::string_view name, const std::string& text) -> Result<AtomicFile> {
      auto f = AtomicFile::create(fs_, path(name), true);
      if (!f) return std::move(f).error();
      TARN_RETURN_IF_ERROR(f->write(text));
      TARN_RETURN_IF_ERROR(f->flush());
      return f;
    };
    std::vector<AtomicFile> staged;
    if (!c_.inverted_indexes().empty()) {
      auto f = stage(INVERTED_FILE, inverted_maps_to_json(c_.inverted_indexes(), c_.store()));
      if (!f) return std::move(f).error();
      staged.push_back(std::move(f).value());
    }
    if (!c_.fts_indexes().empty()) {
      auto f = stage(FTS_FILE, fts_maps_to_json(c_.fts_indexes()));
      if (!f) return std::move(f).error();
      staged.push_back(std::move(f).value());
    }
    for (auto& f : staged) TARN_RETURN_IF_ERROR(f.rename_into_place());
    return ok();
  }

  Fs& fs_;
  const Collection& c_;
  const std::string& dir_;
  const CheckpointProbe& probe_;
};

// Checkpoints of one directory must not overlap: `flush` checkpoints under
// the collection's shared lock, so two threads may flush at once, and two
// checkpoints writing the same temporary files would rename each other's
// half-written text into place. Directories are spread over a fixed set of
// mutexes by the hash of their path; two directories sharing one only wait
// for each other.
std::mutex& checkpoint_mutex(const std::string& dir) {
  static std::mutex* stripes = new std::mutex[64];  // never destroyed
  return stripes[std::hash<std::string>{}(dir) % 64];
}

}  // namespace

Result<void> checkpoint(Fs& fs, const Collection& c, const std::string& dir,
                        const CheckpointProbe& probe) {
  std::lock_guard lock(checkpoint_mutex(dir));
  return Checkpointer(fs, c, dir, probe).run();
}

}  // namespace tarn_core::engine::persistence
