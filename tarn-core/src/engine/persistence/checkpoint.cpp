#include "engine/persistence/checkpoint.h"

#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "concurrency/cancel.h"
#include "concurrency/mutex.h"
#include "engine/collection_state.h"
#include "engine/persistence/changed_vectors.h"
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
  bool single = false;          // "docs.json" exists
  // The run of segment files present from `from` on: from, from + 1, ...
  // up to the first one missing. A load reads the run from 0 (none: it
  // reads "docs.json"); a file beyond a gap is read by nothing.
  uint64_t run_end(uint64_t from) const {
    uint64_t i = from;
    while (segments.contains(i)) ++i;
    return i;
  }
};

class Checkpointer {
 public:
  Checkpointer(Fs& fs, const CollectionState& s, uint32_t segment_num, const std::string& dir,
               WalWriter* log, const CheckpointProbe& probe, concurrency::Mutex& dir_mu)
      : fs_(fs),
        s_(s),
        segment_num_(segment_num),
        dir_(dir),
        log_(log),
        probe_(probe),
        dir_mu_(dir_mu) {}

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
    if (m->wal_active_seq == std::numeric_limits<uint64_t>::max()) {
      return TarnError::internal("save manifest failed: " + dir_ + ": no log sequence number left");
    }
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kManifestRead));

    std::string schema;
    json::Writer w(schema, json::Style::Pretty);
    model::write_collection_schema(w, s_.schema);

    auto live = live_pending_marker(fs_, dir_, *m);
    if (!live) return std::move(live).error();
    auto schema_changed = schema_file_differs(schema);
    if (!schema_changed) return std::move(schema_changed).error();
    // An earlier checkpoint's snapshot committed and not finished: the
    // writer of this process is held already, and stays so until one
    // completes.
    const bool unfinished = *live && (*live)->wal_active_seq == m->wal_active_seq;
    // While the directory does not hold this schema, or an earlier snapshot
    // is unfinished, a failure holds the log until a checkpoint completes.
    // Such a checkpoint is not cancelled, as a cancelled one must leave the
    // collection as it found it.
    std::optional<concurrency::CancelScope> not_cancelled;
    if (*schema_changed || unfinished) not_cancelled.emplace(nullptr);
    auto r = write_all(*m, schema, *live, *schema_changed);
    if (!r && !manifest_saved_ && (committed_ || *schema_changed || unfinished) &&
        log_ != nullptr) {
      log_->hold(dir_);
    }
    return r;
  }

  // True when "schema.json" does not hold `schema` (or does not exist).
  Result<bool> schema_file_differs(const std::string& schema) {
    auto on_disk = fs_.read_file(path(SCHEMA_FILE));
    if (!on_disk) {
      if (is_not_found(on_disk.error())) return true;
      return failed("read schema.json", on_disk.error());
    }
    return *on_disk != schema;
  }

  // The steps from 3 on.
  Result<void> write_all(const Manifest& m, const std::string& schema,
                         const std::optional<PendingMarker>& live, bool schema_changed)
      TARN_REQUIRES(dir_mu_) {
    PendingMarker marker{live ? live->number + 1 : 1, m.wal_active_seq, m.wal_checkpoint_seq,
                         std::vector<std::string>{}};
    std::vector<std::string>& files = *marker.files;
    if (schema_changed) TARN_RETURN_IF_ERROR(stage_text(marker.number, SCHEMA_FILE, schema, files));
    TARN_RETURN_IF_ERROR(stage_docs(marker.number, files));
    if (!s_.inverted_indexes.empty()) {
      TARN_RETURN_IF_ERROR(stage_text(marker.number, INVERTED_FILE,
                                      inverted_maps_to_json(s_.inverted_indexes, s_.store), files));
    }
    if (!s_.fts_indexes.empty()) {
      TARN_RETURN_IF_ERROR(
          stage_text(marker.number, FTS_FILE, fts_maps_to_json(s_.fts_indexes), files));
    }
    const ChangedVectors changed = changed_vectors_of(s_.store, s_.schema);
    if (!changed.empty()) {
      TARN_RETURN_IF_ERROR(
          stage_text(marker.number, CHANGED_VECTORS_FILE, changed_vectors_to_json(changed), files));
    }
    TARN_RETURN_IF_ERROR(sync_dir());
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kStaged));

    TARN_RETURN_IF_ERROR(replace_file(PENDING_FILE, pending_marker_to_json(marker)));
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kCommitted));

    for (const auto& name : files) {
      if (auto r = fs_.rename(path(staged_file(marker.number, name)), path(name)); !r) {
        return failed("rename staged file", r.error());
      }
    }
    TARN_RETURN_IF_ERROR(remove_other_layouts());
    if (s_.inverted_indexes.empty()) TARN_RETURN_IF_ERROR(remove_stale(INVERTED_FILE));
    if (s_.fts_indexes.empty()) TARN_RETURN_IF_ERROR(remove_stale(FTS_FILE));
    if (changed.empty()) TARN_RETURN_IF_ERROR(remove_stale(CHANGED_VECTORS_FILE));
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kReplaced));

    const Manifest next{m.wal_active_seq + 1, m.wal_active_seq, 0, 0};
    TARN_RETURN_IF_ERROR(replace_file(MANIFEST_FILE, manifest_to_json(next)));
    manifest_saved_ = true;
    // Appends after this checkpoint go to the new segment.
    if (log_ != nullptr) log_->move_to(dir_, next.wal_active_seq);
    TARN_RETURN_IF_ERROR(after(CheckpointStep::kManifestSaved));

    TARN_RETURN_IF_ERROR(prune_wal_segments(fs_, dir_, next));
    TARN_RETURN_IF_ERROR(remove_pending_files());
    return after(CheckpointStep::kPruned);
  }

  std::string path(std::string_view name) const { return join_path(dir_, name); }

  Result<void> after(CheckpointStep step) {
    if (probe_ && probe_(step)) {
      return TarnError::internal("checkpoint stopped after step " +
                                 std::to_string(static_cast<int>(step)));
    }
    // A cancelled checkpoint stops like one that failed here: every step
    // before the commit leaves a directory that loads as before and a log
    // that takes appends. (After the commit, stopping would hold the log.)
    if (step < CheckpointStep::kCommitted && concurrency::stop_requested()) {
      return error::cancelled_error();
    }
    return ok();
  }

  Result<void> sync_dir() {
    if (auto r = fs_.sync_dir(dir_); !r) return failed("sync directory", r.error());
    return ok();
  }

  // `text` written, synced and renamed to the staged name of `name`; the
  // name joins `files`.
  Result<void> stage_text(uint64_t number, std::string_view name, std::string_view text,
                          std::vector<std::string>& files) {
    auto f = AtomicFile::create(fs_, path(staged_file(number, name)), true);
    if (!f) return std::move(f).error();
    TARN_RETURN_IF_ERROR(f->write(text));
    TARN_RETURN_IF_ERROR(f->rename_into_place());
    files.emplace_back(name);
    return ok();
  }

  // The documents in the layout of `segment_num`: "docs.json" below 2,
  // else segment i of n in "docs-{i}.json", each keeping list order.
  Result<void> stage_docs(uint64_t number, std::vector<std::string>& files) {
    const uint64_t n = segment_num_;
    std::vector<std::vector<const model::Doc*>> parts(n < 2 ? 1 : n);
    for (auto& part : parts) part.reserve(s_.store.docs().size() / parts.size());
    for (const auto& d : s_.store.docs()) parts[n < 2 ? 0 : segment_of(d.id, n)].push_back(&d);
    for (uint64_t i = 0; i < parts.size(); ++i) {
      const std::string name = n < 2 ? std::string(DOCS_FILE) : docs_segment_file(i);
      TARN_RETURN_IF_ERROR(write_docs_file(fs_, path(staged_file(number, name)), parts[i]));
      files.push_back(name);
    }
    return ok();
  }

  // `text` written to the temporary sibling of `name`, synced, renamed into
  // place, and the directory synced: once this returns, every change made
  // before it is durable, and so is this file.
  Result<void> replace_file(std::string_view name, std::string_view text) {
    auto f = AtomicFile::create(fs_, path(name), true);
    if (!f) return std::move(f).error();
    TARN_RETURN_IF_ERROR(f->write(text));
    if (name == PENDING_FILE) committed_ = true;  // the rename may reach the disk from here on
    TARN_RETURN_IF_ERROR(f->rename_into_place());
    return sync_dir();
  }

  // A file that must not outlive this checkpoint: a load would trust it.
  Result<void> remove_stale(std::string_view name) {
    if (auto r = remove_if_present(fs_, path(name)); !r) {
      return failed("remove stale file", r.error());
    }
    return ok();
  }

  Result<DocsOnDisk> scan_docs() {
    auto listing = fs_.list_dir(dir_);
    if (!listing) return failed("read_dir", listing.error());
    if (listing->entry_error) return failed("read_dir", *listing->entry_error);
    DocsOnDisk out;
    for (const auto& name : listing->names) {
      if (auto i = parse_docs_segment_file(name)) out.segments.insert(*i);
      if (name == DOCS_FILE) out.single = true;
    }
    return out;
  }

  // The documents files a load would read once the marker is stale and that
  // the snapshot's layout does not hold: with one file, the segments from
  // "docs-0.json" up to the first one missing; with n segments, those from
  // "docs-{n}.json" on and "docs.json". A file beyond the gap is read by no
  // load and stays.
  Result<void> remove_other_layouts() {
    auto disk = scan_docs();
    if (!disk) return std::move(disk).error();
    const uint64_t n = segment_num_ < 2 ? 0 : segment_num_;
    for (uint64_t i = n, end = disk->run_end(n); i < end; ++i) {
      TARN_RETURN_IF_ERROR(remove_stale(docs_segment_file(i)));
    }
    if (n != 0 && disk->single) TARN_RETURN_IF_ERROR(remove_stale(DOCS_FILE));
    return ok();
  }

  // The marker, now stale, and any staged file an earlier failed checkpoint
  // left; then the directory is synced, so that the stale marker cannot
  // come back. (A manifest lost later and numbered anew could make it
  // live again.)
  Result<void> remove_pending_files() {
    auto listing = fs_.list_dir(dir_);
    if (!listing) return failed("read_dir", listing.error());
    if (listing->entry_error) return failed("read_dir", *listing->entry_error);
    for (const auto& name : listing->names) {
      if (!is_pending_file(name)) continue;
      if (auto r = remove_if_present(fs_, path(name)); !r) {
        return failed("remove pending file", r.error());
      }
    }
    return sync_dir();
  }

  Fs& fs_;
  const CollectionState& s_;
  const uint32_t segment_num_;
  const std::string& dir_;
  WalWriter* log_;
  const CheckpointProbe& probe_;
  concurrency::Mutex& dir_mu_;  // held for the whole run
  bool committed_ = false;      // the marker's rename was attempted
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

Result<void> checkpoint(Fs& fs, const CollectionState& s, uint32_t segment_num,
                        const std::string& dir, WalWriter* log, const CheckpointProbe& probe) {
  return Checkpointer(fs, s, segment_num, dir, log, probe, checkpoint_mutex(dir)).run_exclusive();
}

}  // namespace tarn_core::engine::persistence
