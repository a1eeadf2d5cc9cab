#include "engine/persistence/checkpoint.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "concurrency/cancel.h"
#include "concurrency/mutex.h"
#include "engine/collection.h"
#include "engine/persistence/docs_file.h"
#include "engine/persistence/index_maps.h"
#include "engine/persistence/layout.h"
#include "engine/persistence/manifest.h"
#include "engine/persistence/pending.h"
#include "engine/persistence/wal.h"
#include "json/writer.h"
#include "model/schema_json.h"

namespace tarn_core::engine::persistence {
namespace {

// The document segment files present in a directory.
struct DocsOnDisk {
  std::set<uint64_t> segments;  // i of every "docs-{i}.json"
  // The run of segment files present from `from` on: from, from + 1, ...
  // up to the first one missing. A load reads the run from 0 (none: it
  // reads "docs.json"); a file beyond a gap is read by nothing.
  uint64_t run_end(uint64_t from) const {
    uint64_t i = from;
    while (segments.contains(i)) ++i;
    return i;
  }
  uint64_t read_count() const { return run_end(0); }
};

class Checkpointer {
 public:
  Checkpointer(Fs& fs, const Collection& c, const std::string& dir, WalWriter* log,
               const CheckpointProbe& probe, concurrency::Mutex& dir_mu)
      : fs_(fs), c_(c), dir_(dir), log_(log), probe_(probe), dir_mu_(dir_mu) {}

  // Runs the steps holding the directory's mutex.
  Result<void> run_exclusive() TARN_EXCLUDES(dir_mu_) {
    concurrency::MutexLock lock(dir_mu_);
    return run();
  }

 private:
  Result<void> run() TARN_REQUIRES(dir_mu_) {
    if (auto r = fs_.create_dirs(dir_); !r) return failed("create_dir_all", r.error());
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kDirReady));

    auto m = load_or_init_manifest(fs_, dir_);
    if (!m) return std::move(m).error();
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kManifestRead));

    std::string schema;
    json::Writer w(schema, json::Style::Pretty);
    model::write_collection_schema(w, c_.schema());

    auto live = live_pending_marker(fs_, dir_, *m);
    if (!live) return std::move(live).error();
    auto differs = schema_differs(schema, *live);
    if (!differs) return std::move(differs).error();
    // While the directory does not hold this schema, nothing may be logged
    // against it: a failure before the manifest is saved holds the log
    // until a checkpoint completes. Such a checkpoint is not cancelled, as
    // a cancelled one must leave the collection as it found it.
    std::optional<concurrency::CancelScope> not_cancelled;
    if (*differs || live->has_value()) not_cancelled.emplace(nullptr);
    auto r = write_all(*m, schema, *live, *differs);
    if (!r && !manifest_saved_ && (*differs || live->has_value()) && log_ != nullptr) {
      log_->hold(dir_);
    }
    return r;
  }

  // The schema of the collection differs from the one a load of the
  // directory would read: that of a live pending snapshot, else
  // "schema.json" (a directory without one holds no documents to pair).
  Result<bool> schema_differs(const std::string& schema, const std::optional<PendingMarker>& live) {
    const std::string name = live ? pending_schema_file(live->number) : std::string(SCHEMA_FILE);
    auto on_disk = fs_.read_file(path(name));
    if (!on_disk) {
      if (is_not_found(on_disk.error())) return live.has_value();
      return failed("read " + name, on_disk.error());
    }
    return *on_disk != schema;
  }

  // The steps from 3 on (after the pending snapshot when `differs`).
  Result<void> write_all(const Manifest& m, const std::string& schema,
                         const std::optional<PendingMarker>& live, bool differs)
      TARN_REQUIRES(dir_mu_) {
    if (differs) {
      const PendingMarker marker{live ? live->number + 1 : 1, m.wal_active_seq,
                                 m.wal_checkpoint_seq};
      TARN_RETURN_IF_ERROR(commit_pending_snapshot(fs_, c_, dir_, schema, marker));
      TARN_RETURN_IF_ERROR(after(CheckpointStep::kPendingCommitted));
    }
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

    if (m.wal_active_seq == std::numeric_limits<uint64_t>::max()) {
      return TarnError::internal("save manifest failed: " + dir_ + ": no log sequence number left");
    }
    const Manifest next{m.wal_active_seq + 1, m.wal_active_seq, 0, 0};
    // The rename of the manifest must be durable before the prune removes
    // the segments it no longer covers.
    auto saved = save_manifest(fs_, dir_, next, true);
    if (saved) saved = sync_dir();
    if (log_ != nullptr) {
      // Appends after this checkpoint go to the new segment. After a failed
      // save the manifest on disk may be either one, and the writer must
      // read it again: a line appended to the old segment under the new
      // manifest would be covered, and never replayed.
      if (saved) {
        log_->move_to(dir_, next.wal_active_seq);
      } else {
        log_->close();
      }
    }
    TARN_RETURN_IF_ERROR(saved);
    manifest_saved_ = true;
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kManifestSaved));

    TARN_RETURN_IF_ERROR(prune_wal_segments(fs_, dir_, next));
    // The marker is stale now; its files go, so that no later manifest can
    // make it live again.
    TARN_RETURN_IF_ERROR(remove_pending_files(fs_, dir_));
    return after(CheckpointStep::kPruned);
  }

  std::string path(std::string_view name) const { return join_path(dir_, name); }

  Result<void> after(CheckpointStep step) {
    if (probe_ && probe_(step)) {
      return TarnError::internal("checkpoint stopped after step " +
                                 std::to_string(static_cast<int>(step)));
    }
    // A cancelled checkpoint stops like one that failed here: every step
    // before the manifest is saved leaves a directory that loads as before.
    if (step < CheckpointStep::kManifestSaved && concurrency::stop_requested()) {
      return error::cancelled_error();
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
      if (auto i = parse_docs_segment_file(name)) out.segments.insert(*i);
    }
    return out;
  }

  Result<void> write_single() {
    std::vector<const model::Doc*> all;
    all.reserve(c_.docs().size());
    for (const auto& d : c_.docs()) all.push_back(&d);
    return write_docs_file(fs_, path(DOCS_FILE), all);
  }

  // Removes the segment files from `from` up to the first one missing, in
  // that order: "docs-0.json" first, since its absence is what sends a load
  // to "docs.json", and its removal is made durable before any other: a
  // crash that kept a later removal without it would load the segments
  // before the gap alone. A file beyond the gap is read by no load and
  // stays.
  Result<void> remove_segments(DocsOnDisk& disk, uint64_t from) {
    const uint64_t end = disk.run_end(from);
    for (uint64_t i = from; i < end; ++i) {
      TARN_RETURN_IF_ERROR(remove_stale(path(docs_segment_file(i))));
      disk.segments.erase(i);
      if (i == 0 && end > 1) TARN_RETURN_IF_ERROR(sync_dir());
    }
    return ok();
  }

  // Step 5. A load reads docs-0.json, docs-1.json, ... while they exist,
  // else docs.json, so the writes keep that choice on one whole layout at
  // every crash point:
  // - to one file: write docs.json (a load still reads the old segments,
  //   if any), then remove docs-0.json (now it reads docs.json), then the
  //   other segment files.
  // - to n segments from docs.json: remove the segment files from n up to
  //   the first one missing, write docs-{n-1} down to docs-1, each unread while docs-0.json is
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
      TARN_RETURN_IF_ERROR(remove_segments(*disk, 0));
      if (n < 2) return ok();
    }

    // Documents by segment, each keeping list order.
    std::vector<std::vector<const model::Doc*>> parts(n);
    for (const auto& d : c_.docs()) parts[segment_of(d.id, n)].push_back(&d);

    if (disk->read_count() == n) {
      for (uint64_t i = 0; i < n; ++i) {
        TARN_RETURN_IF_ERROR(write_docs_file(fs_, path(docs_segment_file(i)), parts[i]));
      }
      TARN_RETURN_IF_ERROR(remove_segments(*disk, n));
    } else {
      TARN_RETURN_IF_ERROR(remove_segments(*disk, n));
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
  WalWriter* log_;
  const CheckpointProbe& probe_;
  concurrency::Mutex& dir_mu_;  // held for the whole run
  bool manifest_saved_ = false;
};

// Checkpoints of one directory must not overlap: `flush` checkpoints under
// the collection's shared lock, so two threads may flush at once, and two
// checkpoints writing the same temporary files would rename each other's
// half-written text into place. Directories are spread over a fixed set of
// mutexes by the hash of their path; two directories sharing one only wait
// for each other.
concurrency::Mutex& checkpoint_mutex(const std::string& dir) {
  static concurrency::Mutex* stripes = new concurrency::Mutex[64];  // never destroyed
  return stripes[std::hash<std::string>{}(dir) % 64];
}

}  // namespace

Result<void> checkpoint(Fs& fs, const Collection& c, const std::string& dir, WalWriter* log,
                        const CheckpointProbe& probe) {
  return Checkpointer(fs, c, dir, log, probe, checkpoint_mutex(dir)).run_exclusive();
}

}  // namespace tarn_core::engine::persistence
